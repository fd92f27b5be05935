/*
 * Builds protobuf rows at run time from a schema in text form and checks how single fields are
 * converted to and from C++ values and database text. A row is parsed from text format, a field is
 * looked up by name, and the function returned for that field's descriptor is called with the
 * message, the field and its reflection. Readers are compared with a table of expected text, int,
 * long and float values. Writers receive a real query result, so their tests share one private
 * server and connection, and what they store is read back through the text reader. Snapshots of
 * the row's debug text, taken before a call and compared after it, show that reads, refused calls
 * and failed writes leave the row unchanged.
 */
#include "common/field_access.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "common/string_hash.hpp"
#include "google/type/decimal.pb.h"
#include "throwaway_postgres.hpp"

namespace {

namespace pb = google::protobuf;

// One field of every kind, in proto2 so that every singular field has explicit
// presence.
constexpr const char* kRowSchema = R"pb(
  name: "field_access_test.proto"
  package: "kolvane.test"
  syntax: "proto2"
  dependency: "google/protobuf/timestamp.proto"
  dependency: "google/type/decimal.proto"
  message_type {
    name: "Row"
    field { name: "f_float" number: 1 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "f_double" number: 2 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "f_int32" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "f_sint32" number: 4 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "f_int64" number: 5 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "f_sfixed64" number: 6 label: LABEL_OPTIONAL type: TYPE_SFIXED64 }
    field { name: "f_uint32" number: 7 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field { name: "f_fixed32" number: 8 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
    field { name: "f_uint64" number: 9 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "f_bool" number: 10 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "f_string" number: 11 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "f_bytes" number: 12 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "f_enum" number: 13 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".kolvane.test.Color" }
    field { name: "f_timestamp" number: 14 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" }
    field { name: "f_decimal" number: 15 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.type.Decimal" }
    field { name: "f_other" number: 16 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".kolvane.test.Other" }
    field { name: "f_repeated" number: 17 label: LABEL_REPEATED type: TYPE_INT32 }
  }
  message_type {
    name: "Other"
    field { name: "x" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
  }
  enum_type {
    name: "Color"
    value { name: "RED" number: 0 }
    value { name: "BLUE" number: 1 }
  }
)pb";

// The Row type, built at run time on top of the generated pool. With
// generated_sub_messages its Timestamp and Decimal fields hold the generated
// classes, as in a compiled message; without, they are dynamic messages.
class RowType {
public:
    explicit RowType(bool generated_sub_messages) {
        google::type::Decimal::descriptor();  // make sure its file is registered
        pb::FileDescriptorProto file;
        // BuildFile resolves both dependencies through the generated pool underneath and returns
        // null if one is not there, so the Decimal file has to be registered before this point.
        if (!pb::TextFormat::ParseFromString(kRowSchema, &file) || pool_.BuildFile(file) == nullptr)
            throw std::logic_error("bad test schema");
        // Set before make() asks for the first prototype, because the factory keeps the prototypes
        // it has built along with the sub-message classes they use.
        factory_.SetDelegateToGeneratedFactory(generated_sub_messages);
    }

    // A new Row holding `content` (text format).
    std::unique_ptr<pb::Message> make(const std::string& content = "") {
        // The prototype stays with the factory and New() hands the caller a separate message. That
        // message still relies on the factory's type data, so a row must be destroyed before the
        // RowType that made it.
        std::unique_ptr<pb::Message> row(
            factory_.GetPrototype(pool_.FindMessageTypeByName("kolvane.test.Row"))->New());
        if (!pb::TextFormat::ParseFromString(content, row.get()))
            throw std::logic_error("bad test row: " + content);
        return row;
    }

    const pb::Descriptor* other() const { return pool_.FindMessageTypeByName("kolvane.test.Other"); }

private:
    // The order of these two members matters: the factory holds a pointer to the pool, so the pool
    // is built first and destroyed last. The generated pool as underlay makes the Timestamp and
    // Decimal descriptors the generated ones, which is what lets the factory delegate to the
    // generated classes.
    pb::DescriptorPool pool_{pb::DescriptorPool::generated_pool()};
    pb::DynamicMessageFactory factory_{&pool_};
};

// One instance serves the tests that want generated sub-messages. Descriptors from it are
// therefore the same pointers from test to test, and other() can be compared by address.
RowType& rows() {
    static RowType type(true);
    return type;
}

const pb::FieldDescriptor* field_of(const pb::Message& m, const std::string& name) {
    const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    // A misspelt name ends in a plain logic_error, which is not an invalid_argument, so it cannot
    // satisfy the tests that expect that narrower type.
    if (f == nullptr) throw std::logic_error("no field " + name);
    return f;
}

// T selects the conversion and the descriptor selects the field kind; the extractor is then called
// with the same descriptor it was picked for. The message is not const because reading as
// pb::Message* can create the sub-message.
template <typename T>
T read(pb::Message& m, const std::string& name) {
    const pb::FieldDescriptor* f = field_of(m, name);
    return getFieldExtractorsFromProto<T>(f)(&m, f, m.GetReflection());
}

// Boost 1.84's published hashes of two strings.
constexpr uint64_t kHashEmpty = 2060355526954642342ULL;
constexpr uint64_t kHashAbc = 2539195663733406973ULL;

TEST(StringHash, MatchesPublishedBoostValues) {
    EXPECT_EQ(string_hash(""), kHashEmpty);
    EXPECT_EQ(string_hash("abc"), kHashAbc);
}

TEST(StringHash, EveryByteAndTheLengthCount) {
    // Each tail length (1..7) and block path reads its bytes differently; a
    // byte that is skipped, or a length that is not mixed in, shows as equal
    // hashes of different inputs.
    const std::string base = "0123456789abcdefXYZ";
    // Runs over lengths 1 to 19, so inputs shorter than, equal to and longer than 16 bytes are
    // covered; at length 1 the shorter string is the empty one.
    for (size_t n = 1; n <= base.size(); ++n) {
        const std::string s = base.substr(0, n);
        EXPECT_NE(string_hash(s), string_hash(s.substr(0, n - 1))) << n;
        // An appended zero byte leaves the non-zero content the same, so a hash that pads its tail
        // with zeros can tell the two apart only by the length.
        EXPECT_NE(string_hash(s), string_hash(s + std::string(1, '\0'))) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string changed = s;
            // Flips one bit of one byte, for example '0' (0x30) to 'p' (0x70), so the length and
            // all other bytes stay equal and only this position can change the hash.
            changed[i] ^= 0x40;
            EXPECT_NE(string_hash(s), string_hash(changed)) << "length " << n << ", byte " << i;
        }
    }
}

// One row content with the four results expected when the same field is read as text, int, long
// and float.
struct ReaderCase {
    const char* field;
    const char* content;  // text format of the row
    std::string text;
    int as_int;
    long as_long;
    float as_float;
};

// Integers too wide for the target keep their low bits: 4294967303 is 2^32 + 7 and reads as int 7,
// and the largest uint64 reads as -1. Fractions are cut towards zero, so -2.7 gives -2. Strings
// and bytes read as numbers give their hash, narrowed the same way. An enum reads as empty text
// and 0 even when set to BLUE, which is 1. A timestamp gives its seconds and drops the nanos. A
// decimal gives its text untouched, while the numeric readers take the leading number: ' -3.9kg'
// becomes -3 or -3.9.
const ReaderCase kReaderCases[] = {
    {"f_float", "f_float: 1.5", "1.500000", 1, 1, 1.5f},
    {"f_float", "f_float: -0.75", "-0.750000", 0, 0, -0.75f},
    {"f_float", "", "0.000000", 0, 0, 0.0f},
    {"f_double", "f_double: -2.7", "-2.700000", -2, -2, -2.7f},
    {"f_int32", "f_int32: -5", "-5", -5, -5, -5.0f},
    {"f_sint32", "f_sint32: -7", "-7", -7, -7, -7.0f},
    {"f_int64", "f_int64: 4294967303", "4294967303", 7, 4294967303L, 4294967303.0f},
    {"f_int64", "f_int64: -1", "-1", -1, -1, -1.0f},
    {"f_sfixed64", "f_sfixed64: -9", "-9", -9, -9, -9.0f},
    {"f_uint32", "f_uint32: 4294967295", "4294967295", -1, 4294967295L, 4294967295.0f},
    {"f_fixed32", "f_fixed32: 2147483648", "2147483648", INT_MIN, 2147483648L, 2147483648.0f},
    {"f_uint64", "f_uint64: 18446744073709551615", "18446744073709551615", -1, -1,
     18446744073709551615.0f},
    {"f_bool", "f_bool: true", "1", 1, 1, 1.0f},
    {"f_bool", "", "0", 0, 0, 0.0f},
    {"f_string", "f_string: 'abc'", "abc", static_cast<int32_t>(kHashAbc),
     static_cast<long>(kHashAbc), static_cast<float>(kHashAbc)},
    {"f_string", "", "", static_cast<int32_t>(kHashEmpty), static_cast<long>(kHashEmpty),
     static_cast<float>(kHashEmpty)},
    {"f_bytes", "f_bytes: 'abc'", "abc", static_cast<int32_t>(kHashAbc),
     static_cast<long>(kHashAbc), static_cast<float>(kHashAbc)},
    {"f_enum", "f_enum: BLUE", "", 0, 0, 0.0f},
    {"f_timestamp", "f_timestamp { seconds: 90 nanos: 500 }", "90", 90, 90, 90.0f},
    {"f_timestamp", "f_timestamp { seconds: 4294967301 }", "4294967301", 5, 4294967301L,
     4294967301.0f},
    {"f_timestamp", "", "0", 0, 0, 0.0f},
    {"f_decimal", "f_decimal { value: '12.5' }", "12.5", 12, 12, 12.5f},
    {"f_decimal", "f_decimal { value: ' -3.9kg' }", " -3.9kg", -3, -3, -3.9f},
};

TEST(FieldReaders, ConvertEveryKindOfField) {
    for (const auto& c : kReaderCases) {
        SCOPED_TRACE(std::string(c.field) + " holding {" + c.content + "}");
        auto row = rows().make(c.content);
        const std::string before = row->DebugString();
        EXPECT_EQ(read<std::string>(*row, c.field), c.text);
        EXPECT_EQ(read<int>(*row, c.field), c.as_int);
        EXPECT_EQ(read<long>(*row, c.field), c.as_long);
        // Exact equality works here because converting the double -2.7 to float rounds to the same
        // value as the literal -2.7f, and the largest uint64 rounds to 2^64 on both sides.
        EXPECT_EQ(read<float>(*row, c.field), c.as_float);
        EXPECT_EQ(row->DebugString(), before);  // reading never marks a field present
    }
}

TEST(FieldReaders, WorkOnGeneratedMessages) {
    google::type::Decimal decimal;
    decimal.set_value("7.25");
    EXPECT_EQ(read<std::string>(decimal, "value"), "7.25");

    google::protobuf::Timestamp timestamp;
    timestamp.set_seconds(-86400);
    EXPECT_EQ(read<long>(timestamp, "seconds"), -86400);
}

TEST(FieldReaders, OtherMessageTypesReadAsZeroWithAWarning) {
    auto row = rows().make("f_other { x: 3 }");
    // Everything written to stderr until GetCapturedStderr is collected, so the reads in between
    // must produce exactly one warning line each: four reads, four lines.
    testing::internal::CaptureStderr();
    EXPECT_EQ(read<std::string>(*row, "f_other"), "");
    EXPECT_EQ(read<int>(*row, "f_other"), 0);
    EXPECT_EQ(read<long>(*row, "f_other"), 0);
    EXPECT_EQ(read<float>(*row, "f_other"), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unknown message type in protobuf\nUnknown message type in protobuf\n"
              "Unknown message type in protobuf\nUnknown message type in protobuf\n");
}

// The text reader returns the decimal's string without parsing it and so accepts all three rows.
// The numeric readers parse it: empty text and 'twelve' hold no number and give invalid_argument,
// while 1e999 is a number beyond the range of double and gives out_of_range.
TEST(FieldReaders, DecimalWithoutANumberThrowsStod) {
    const struct {
        const char* content;
        bool out_of_range;
    } cases[] = {
        {"", false},  // unset: empty text
        {"f_decimal { value: 'twelve' }", false},
        {"f_decimal { value: '1e999' }", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto row = rows().make(c.content);
        EXPECT_NO_THROW(read<std::string>(*row, "f_decimal"));
        // The unary plus turns each lambda into a plain function pointer, giving the list a single
        // element type to loop over.
        for (auto call : {+[](pb::Message& m) { read<int>(m, "f_decimal"); },
                          +[](pb::Message& m) { read<long>(m, "f_decimal"); },
                          +[](pb::Message& m) { read<float>(m, "f_decimal"); }}) {
            try {
                call(*row);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                // The handler that runs shows which exception type was thrown, and the flag says
                // whether that was the expected one.
                EXPECT_TRUE(c.out_of_range);
                EXPECT_STREQ(e.what(), "stod");
            } catch (const std::invalid_argument& e) {
                EXPECT_FALSE(c.out_of_range);
                EXPECT_STREQ(e.what(), "stod");
            }
        }
    }
}

// Without delegation the sub-messages have the well-known type names but are dynamic message
// objects, so they cannot be cast to the generated Decimal or Timestamp class. Even the text
// reader fails, since it too needs the generated object.
TEST(FieldReaders, DynamicWellKnownSubMessagesAreABadCast) {
    RowType dynamic_rows(false);
    const struct {
        const char* field;
        const char* content;
    } cases[] = {
        {"f_decimal", "f_decimal { value: '12.5' }"},
        {"f_timestamp", "f_timestamp { seconds: 90 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto row = dynamic_rows.make(c.content);
        EXPECT_THROW(read<std::string>(*row, c.field), std::bad_cast);
        EXPECT_THROW(read<int>(*row, c.field), std::bad_cast);
        EXPECT_THROW(read<long>(*row, c.field), std::bad_cast);
        EXPECT_THROW(read<float>(*row, c.field), std::bad_cast);
    }
}

TEST(FieldReaders, SubMessageReaderCreatesTheSubMessage) {
    auto row = rows().make();
    const pb::FieldDescriptor* f = field_of(*row, "f_other");
    ASSERT_FALSE(row->GetReflection()->HasField(*row, f));

    // Unlike the value readers, this one changes the row: the absent field becomes present with an
    // empty message. The pointer refers to the message inside the row, so a second read returns
    // the same address and nothing here deletes it.
    pb::Message* sub = read<pb::Message*>(*row, "f_other");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->GetDescriptor(), rows().other());
    EXPECT_EQ(sub->ByteSizeLong(), 0u);
    EXPECT_TRUE(row->GetReflection()->HasField(*row, f));
    EXPECT_EQ(read<pb::Message*>(*row, "f_other"), sub);

    // a generated sub-message comes back as its generated class
    auto* timestamp = dynamic_cast<google::protobuf::Timestamp*>(read<pb::Message*>(*row, "f_timestamp"));
    ASSERT_NE(timestamp, nullptr);
    // Setting the seconds through the pointer changes the row itself, which the next read through
    // the row confirms.
    timestamp->set_seconds(12);
    EXPECT_EQ(read<long>(*row, "f_timestamp"), 12);
}

TEST(FieldReaders, MisuseIsAnInvalidArgument) {
    auto row = rows().make("f_repeated: 1 f_int32: 2");
    const std::string before = row->DebugString();
    // read() both picks the extractor and calls it, so these three checks hold whichever step
    // refuses. The null descriptor further down is the case that must be refused when picking.
    EXPECT_THROW(read<int>(*row, "f_repeated"), std::invalid_argument);
    EXPECT_THROW(read<std::string>(*row, "f_repeated"), std::invalid_argument);
    EXPECT_THROW(read<pb::Message*>(*row, "f_int32"), std::invalid_argument);

    // a field of another message type
    const pb::FieldDescriptor* foreign = rows().other()->FindFieldByName("x");
    // The field x belongs to Other while the message and reflection belong to Row; the mismatch
    // has to be caught before the field is read.
    EXPECT_THROW(getFieldExtractorsFromProto<int>(foreign)(row.get(), foreign, row->GetReflection()),
                 std::invalid_argument);
    // the reflection of another message type
    google::protobuf::Timestamp timestamp;
    const pb::FieldDescriptor* f = field_of(*row, "f_int32");
    EXPECT_THROW(getFieldExtractorsFromProto<int>(f)(row.get(), f, timestamp.GetReflection()),
                 std::invalid_argument);
    EXPECT_THROW(getFieldExtractorsFromProto<int>(nullptr), std::invalid_argument);
    EXPECT_EQ(row->DebugString(), before);
}

// ---- writers: they take a real database value, so a private server runs for
// this suite.

class FieldWriters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An exception here is kept as text instead of escaping, and SetUp reports it for each
        // test. If the server starts but the connection fails, server_ is set and connection_
        // stays null, which is why SetUp tests the connection.
        try {
            server_ = new ThrowawayPostgres();
            connection_ = new pqxx::connection(server_->conninfo());
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }

    static void TearDownTestSuite() {
        // The connection is closed while its server is still running. Either pointer may be null
        // after a failed start, and deleting null does nothing.
        delete connection_;
        delete server_;
        connection_ = nullptr;
        server_ = nullptr;
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so write() can dereference
        // connection_ without a check.
        if (connection_ == nullptr) GTEST_FAIL() << "no database for the writer tests: " << start_error_;
    }

    // Writes the database text (nullopt: NULL) to the named field of m.
    static void write(pb::Message& m, const std::string& name, const std::optional<std::string>& text) {
        // A connection takes one transaction object at a time. This one ends with the function,
        // also when the setter throws, so the next write can open its own.
        pqxx::nontransaction tx(*connection_);
        // Quoting lets the value hold any punctuation, and the cast to text makes the column
        // arrive as the characters given. NULL takes its own query because it differs from the
        // empty string.
        const pqxx::result result =
            tx.exec(text ? "SELECT " + tx.quote(*text) + "::text" : "SELECT NULL::text");
        const pb::FieldDescriptor* f = field_of(m, name);
        getFieldSettersFromProto(f)(&m, f, m.GetReflection(), result[0][0]);
    }

    static inline ThrowawayPostgres* server_ = nullptr;
    static inline pqxx::connection* connection_ = nullptr;
    static inline std::string start_error_;
};

// Numbers are taken from the start of the text: leading blanks are skipped and trailing characters
// ignored, so ' 42abc' stores 42. For uint32, 4294967297 is 2^32 + 1 and stores 1. Of the bool
// texts listed, 't' and '1' store true, while 'true' and 'T' store false. NULL stores zero, false
// or the empty string.
TEST_F(FieldWriters, SetScalarFieldsFromDatabaseText) {
    const struct {
        const char* field;
        std::optional<std::string> value;
        std::string text_after;  // as the text reader gives it back
    } cases[] = {
        {"f_float", " 1.5e0x", "1.500000"},
        {"f_float", std::nullopt, "0.000000"},
        {"f_double", "-2.25", "-2.250000"},
        {"f_int32", " 42abc", "42"},
        {"f_int32", "-2147483648", "-2147483648"},
        {"f_int32", std::nullopt, "0"},
        {"f_sint32", "-7", "-7"},
        {"f_int64", "9223372036854775807", "9223372036854775807"},
        {"f_sfixed64", "-9", "-9"},
        {"f_uint32", "3000000000", "3000000000"},
        {"f_uint32", "4294967297", "1"},  // low 32 bits
        {"f_fixed32", "4294967295", "4294967295"},
        {"f_uint64", "18446744073709551615", "18446744073709551615"},
        {"f_uint64", std::nullopt, "0"},
        {"f_bool", "t", "1"},
        {"f_bool", "1", "1"},
        {"f_bool", "true", "0"},
        {"f_bool", "f", "0"},
        {"f_bool", "T", "0"},
        {"f_bool", std::nullopt, "0"},
        {"f_string", "hello, world", "hello, world"},
        {"f_string", std::nullopt, ""},
        {"f_bytes", "a\tb", "a\tb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + (c.value ? "'" + *c.value + "'" : "NULL"));
        auto row = rows().make();
        write(*row, c.field, c.value);
        EXPECT_EQ(read<std::string>(*row, c.field), c.text_after);
        // Presence is checked for the NULL rows too: NULL writes the default value explicitly
        // instead of leaving the field unset.
        EXPECT_TRUE(row->GetReflection()->HasField(*row, field_of(*row, c.field)));
    }
}

// The empty row shows that a write does not create these fields, and the filled one that neither a
// value nor NULL overwrites or clears them.
TEST_F(FieldWriters, LeaveEnumAndMessageFieldsAlone) {
    for (const char* content : {"", "f_enum: BLUE f_timestamp { seconds: 3 } f_other { x: 1 }"}) {
        auto row = rows().make(content);
        const std::string before = row->DebugString();
        for (const char* field : {"f_enum", "f_timestamp", "f_decimal", "f_other"}) {
            write(*row, field, "1");
            write(*row, field, std::nullopt);
        }
        EXPECT_EQ(row->DebugString(), before);
    }
}

// Empty text is an error for a double, whereas NULL stores zero. The ranges are those of the named
// conversion functions: int32 fails at 3000000000 and at one below its minimum, but uint32 goes
// through stoul and fails only at 2^64, not at 2^32.
TEST_F(FieldWriters, TextThatIsNoNumberThrowsAndWritesNothing) {
    const struct {
        const char* field;
        const char* value;
        bool out_of_range;
        const char* what;
    } cases[] = {
        {"f_float", "abc", false, "stof"},
        {"f_float", "1e99", true, "stof"},
        {"f_double", "", false, "stod"},
        {"f_double", "1e999", true, "stod"},
        {"f_int32", "x1", false, "stoi"},
        {"f_int32", "3000000000", true, "stoi"},
        {"f_sint32", "-2147483649", true, "stoi"},
        {"f_int64", "--1", false, "stol"},
        {"f_int64", "9223372036854775808", true, "stol"},
        {"f_uint32", "z", false, "stoul"},
        {"f_uint32", "18446744073709551616", true, "stoul"},
        {"f_uint64", ".", false, "stoul"},
        {"f_uint64", "99999999999999999999", true, "stoul"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- '" + c.value + "'");
        // The fields start at 9 rather than 0, so a writer that stored a zero before throwing
        // would show up in the comparison with the snapshot.
        auto row = rows().make(
            "f_float: 9 f_double: 9 f_int32: 9 f_sint32: 9 f_int64: 9 f_uint32: 9 f_uint64: 9");
        const std::string before = row->DebugString();
        try {
            write(*row, c.field, c.value);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.what);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.what);
        }
        EXPECT_EQ(row->DebugString(), before);
    }
}

TEST_F(FieldWriters, WorkOnGeneratedMessagesAndRejectMisuse) {
    google::protobuf::Timestamp timestamp;
    write(timestamp, "seconds", "1700000000");
    EXPECT_EQ(timestamp.seconds(), 1700000000);

    auto row = rows().make();
    EXPECT_THROW(write(*row, "f_repeated", "1"), std::invalid_argument);
    // The row began empty, so a size of zero shows that the refused write added no element to the
    // repeated field.
    EXPECT_EQ(row->ByteSizeLong(), 0u);
    EXPECT_THROW(getFieldSettersFromProto(nullptr), std::invalid_argument);
}

}  // namespace
