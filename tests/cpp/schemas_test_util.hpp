// Helpers shared by the schema tests: hex views of wire bytes and a JSON
// round trip that also proves a JSON text names every field of its message.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hex_bytes.hpp"

namespace schema_test {

namespace pb = google::protobuf;

// Lower-case hex without separators, the form the expectations are written in.
inline std::string to_hex(std::string_view bytes) { return ko::testing::hex(bytes, ""); }

// Spaces are allowed between bytes for readability.
inline std::string from_hex(std::string_view hex) { return ko::testing::unhex(hex); }

inline std::string serialize_deterministic(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializePartialToCodedStream(&coded);
  }
  return out;
}

// Full names of the fields left unset anywhere in the message tree (a oneof
// with no member set is reported by its own name). Map entries are not
// descended into: their key and value are plain strings here.
inline void collect_unset(const pb::Message& m, std::vector<std::string>* out) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(m, o);
      if (set == nullptr && f == o->field(0)) out->push_back(o->full_name());
      if (set != f) continue;
    }
    const bool present = f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
    if (!present) {
      out->push_back(f->full_name());
      continue;
    }
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(m, f); ++k) collect_unset(r->GetRepeatedMessage(m, f, k), out);
    } else {
      collect_unset(r->GetMessage(m, f), out);
    }
  }
}

struct JsonCase {
  const pb::Message* prototype;  // default instance of the message type
  const char* json;              // should name every field of the tree
};

inline std::string case_name(const JsonCase& c) { return c.prototype->GetDescriptor()->full_name(); }

// Parses with default options (so a misspelt member fails), requires every
// field to come out set, then checks that the JSON printer's output and the
// binary form both read back to the same message.
inline void expect_full_json_round_trip(const JsonCase& c) {
  SCOPED_TRACE(case_name(c));
  std::unique_ptr<pb::Message> parsed(c.prototype->New());
  ASSERT_TRUE(pb::util::JsonStringToMessage(c.json, parsed.get()).ok()) << c.json;

  std::vector<std::string> unset;
  collect_unset(*parsed, &unset);
  EXPECT_TRUE(unset.empty()) << "first unset field: " << (unset.empty() ? "" : unset.front());

  std::string printed;
  ASSERT_TRUE(pb::util::MessageToJsonString(*parsed, &printed).ok());
  std::unique_ptr<pb::Message> reparsed(c.prototype->New());
  ASSERT_TRUE(pb::util::JsonStringToMessage(printed, reparsed.get()).ok()) << printed;
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, *reparsed)) << printed;

  std::unique_ptr<pb::Message> from_wire(c.prototype->New());
  ASSERT_TRUE(from_wire->ParseFromString(parsed->SerializeAsString()));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, *from_wire));
}

}  // namespace schema_test
