// output.proto, input.proto and ml_service.proto: the prediction result, the
// record sent to a remote model server, and the service between them.
#include "input.pb.h"
#include "ml_service.grpc.pb.h"
#include "ml_service.pb.h"
#include "output.pb.h"
#include "schemas_test_util.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace schema_test;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;

// One row of a wire table: fill sets fields on an empty message, and hex is what that message must
// serialise to. The hex may hold spaces, since expect_wire sends it through from_hex before
// comparing.
template <class T>
struct WireCase {
  const char* what;
  std::function<void(T&)> fill;
  const char* hex;
};

// Serialising gives exactly the bytes, and parsing the bytes gives back an
// equal message (presence included).
template <class T>
void expect_wire(const WireCase<T>& c) {
  SCOPED_TRACE(c.what);
  T m;
  c.fill(m);
  EXPECT_EQ(to_hex(m.SerializeAsString()), to_hex(from_hex(c.hex)));
  T back;
  // A failed ASSERT returns from this helper only; the caller's loop still runs the remaining
  // cases.
  ASSERT_TRUE(back.ParseFromString(from_hex(c.hex)));
  EXPECT_TRUE(MessageDifferencer::Equals(back, m));
}

// ---- output::Output ---------------------------------------------------------

TEST(SchemasRecords, OutputWireVectors) {
  // Each field opens with a tag, field number times 8 plus wire type: 0x15 is 2 x 8 + 5, field 2
  // as four little-endian bytes, and 0x28 is 5 x 8 + 0, field 5 as a varint. A negative varint is
  // sign-extended to 64 bits and sent seven bits to a byte, hence ten bytes for -1.
  const WireCase<output::Output> cases[] = {
      {"empty", [](output::Output&) {}, ""},
      {"score 0.0 is present and written", [](output::Output& o) { o.set_score(0.0f); }, "1500000000"},
      {"class probabilities and predicted class",
       [](output::Output& o) {
         // 0.25f is 0x3e800000, so its bytes run 00 00 80 3e. Each entry repeats the tag 0x25: the
         // list is written unpacked.
         o.add_class_probabilities(0.25f);
         o.add_class_probabilities(0.75f);
         o.set_predicted_class(1);
       },
       "250000803e 250000403f 2801"},
      {"negative predicted class takes a ten-byte varint", [](output::Output& o) { o.set_predicted_class(-1); },
       "28 ffffffffffffffffff01"},
      {"feature scores in list order",
       [](output::Output& o) {
         for (float v : {1.0f, 2.0f, 3.0f}) o.add_feature_score(v);
       },
       "1d0000803f 1d00000040 1d00004040"},
      {"all seven fields in number order",
       [](output::Output& o) {
         // The setters run from field 7 down to field 1, so the ascending order in the expected
         // bytes can only come from the serialiser.
         o.set_text_output("hi");
         o.add_embeddings(2.0f);
         o.set_predicted_class(0);
         o.add_class_probabilities(1.0f);
         o.add_feature_score(0.25f);
         o.set_score(1.0f);
         o.set_key("k");
       },
       "0a016b 150000803f 1d0000803e 250000803f 2800 3500000040 3a026869"},
  };
  for (const auto& c : cases) expect_wire(c);
}

TEST(SchemasRecords, OutputReadsPackedFloatsAndWritesThemUnpacked) {
  output::Output o;
  // 0x32 is 6 x 8 + 2, field 6 as a length-delimited block; its length 8 covers two four-byte
  // floats. The parser takes this packed form although the field is written unpacked, with one
  // 0x35 tag per entry.
  ASSERT_TRUE(o.ParseFromString(from_hex("3208 0000803f 00000040")));
  ASSERT_EQ(o.embeddings_size(), 2);
  EXPECT_EQ(o.embeddings(0), 1.0f);
  EXPECT_EQ(o.embeddings(1), 2.0f);
  EXPECT_EQ(to_hex(o.SerializeAsString()), "350000803f3500000040");

  output::Output mixed;  // packed and unpacked entries of one field concatenate
  ASSERT_TRUE(mixed.ParseFromString(from_hex("1d0000803f 1a04 00000040")));
  ASSERT_EQ(mixed.feature_score_size(), 2);
  EXPECT_EQ(mixed.feature_score(1), 2.0f);
}

TEST(SchemasRecords, RegressorResultHasNoClassFields) {
  output::Output o;
  o.set_score(3.5f);
  output::Output back;
  ASSERT_TRUE(back.ParseFromString(o.SerializeAsString()));
  EXPECT_TRUE(back.has_score());
  // The getter of an unset field returns the default 0, which is also a real class, so only
  // has_predicted_class tells a regressor's result from a classifier's class 0.
  EXPECT_FALSE(back.has_predicted_class());
  EXPECT_EQ(back.predicted_class(), 0);
  EXPECT_EQ(back.class_probabilities_size(), 0);
  EXPECT_FALSE(back.has_text_output());
}

TEST(SchemasRecords, OutputJsonNames) {
  // The helper fails if any field of the message is left unset, so a field added to Output must be
  // added to this text too.
  expect_full_json_round_trip(
      {&output::Output::default_instance(),
       R"({"key": "k", "score": 0.5, "featureScore": [0.1, 0.2], "classProbabilities": [0.25, 0.75],
           "predictedClass": 1, "embeddings": [1.0, 2.0], "textOutput": "hello"})"});

  output::Output o;
  o.add_feature_score(1.0f);
  o.add_class_probabilities(1.0f);
  // An explicit 0 is a set value: the printer must still name it, and the snake_case message below
  // has to set it as well to compare equal.
  o.set_predicted_class(0);
  o.set_text_output("t");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(o, &json).ok());
  // The printer writes lowerCamelCase names, while the parser takes both those and the names as
  // declared in the .proto, which the next message uses.
  for (const char* name : {"\"featureScore\"", "\"classProbabilities\"", "\"predictedClass\"", "\"textOutput\""})
    EXPECT_NE(json.find(name), std::string::npos) << name << " in " << json;

  output::Output snake;
  ASSERT_TRUE(JsonStringToMessage(R"({"predicted_class": 0, "text_output": "t", "feature_score": [1],
                                      "class_probabilities": [1]})",
                                  &snake)
                  .ok());
  EXPECT_TRUE(MessageDifferencer::Equals(snake, o));
}

// A remote server's reply may carry members of its own; the reply parse
// ignores them, while the default parse refuses them.
TEST(SchemasRecords, ReplyWithUnknownMemberParsesWhenUnknownsAreIgnored) {
  const char* reply = R"({"score": 0.5, "modelVersion": "v7", "predictedClass": 1})";
  output::Output strict;
  EXPECT_FALSE(JsonStringToMessage(reply, &strict).ok());

  JsonParseOptions options;
  options.ignore_unknown_fields = true;
  output::Output o;
  ASSERT_TRUE(JsonStringToMessage(reply, &o, options).ok());
  EXPECT_EQ(o.score(), 0.5f);
  EXPECT_EQ(o.predicted_class(), 1);
  // The ignored member is dropped, not kept as an unknown field, so it cannot reappear when the
  // message is serialised: 15 0000003f is the score 0.5 and 28 01 the class.
  EXPECT_EQ(o.GetReflection()->GetUnknownFields(o).field_count(), 0);
  EXPECT_EQ(to_hex(o.SerializeAsString()), "150000003f2801");
}

// ---- input::Input -------------------------------------------------------------

TEST(SchemasRecords, InputWireVectors) {
  // 300 is ac 02 as a varint: the low seven bits, 44, with the continuation bit set, then 2 x 128.
  // Zeros set on time_tick and label are written, because those fields track presence.
  const WireCase<input::Input> cases[] = {
      {"empty", [](input::Input&) {}, ""},
      {"numeric unpacked",
       [](input::Input& in) {
         in.add_numeric(1.0f);
         in.add_numeric(2.0f);
       },
       "0d0000803f 0d00000040"},
      {"categ", [](input::Input& in) {
         in.add_categ(3);
         in.add_categ(300);
       },
       "1003 10ac02"},
      {"negative categ", [](input::Input& in) { in.add_categ(-1); }, "10 ffffffffffffffffff01"},
      {"zero time tick and label are present",
       [](input::Input& in) {
         in.set_label(0.0f);
         in.set_time_tick(0);
       },
       "2800 3500000000"},
      {"text and an empty image", [](input::Input& in) {
         // Images are added first, but text, field 3, is written before images, field 4. The empty
         // image still takes a tag and a zero length, so the entry count survives parsing.
         in.add_images("");
         in.add_text("ab");
       },
       "1a026162 2200"},
      {"key written last",
       [](input::Input& in) {
         in.set_key("k");
         in.set_label(1.0f);
         in.set_time_tick(-1);
         in.add_numeric(1.0f);
       },
       "0d0000803f 28ffffffffffffffffff01 350000803f 3a016b"},
  };
  for (const auto& c : cases) expect_wire(c);
}

TEST(SchemasRecords, InputPresenceSurvivesParsing) {
  input::Input in;
  ASSERT_TRUE(in.ParseFromString(from_hex("2800 3500000000")));
  EXPECT_TRUE(in.has_time_tick());
  EXPECT_TRUE(in.has_label());
  EXPECT_FALSE(in.has_key());
}

TEST(SchemasRecords, InputReadsPackedLists) {
  input::Input in;
  // The length in front of a packed list counts bytes, not entries: 12 03 announces three bytes
  // that hold two values, 3 and the two-byte 300.
  ASSERT_TRUE(in.ParseFromString(from_hex("0a08 0000803f 00000040 1203 03ac02")));
  ASSERT_EQ(in.numeric_size(), 2);
  EXPECT_EQ(in.numeric(0), 1.0f);
  EXPECT_EQ(in.numeric(1), 2.0f);
  ASSERT_EQ(in.categ_size(), 2);
  EXPECT_EQ(in.categ(1), 300);
  EXPECT_EQ(to_hex(in.SerializeAsString()), to_hex(from_hex("0d0000803f 0d00000040 1003 10ac02")));
}

TEST(SchemasRecords, InputStringsAreNotHeldToUtf8) {
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one, so a field that enforced
  // UTF-8 would fail on this value.
  const std::string bad = "\xc3\x28";
  input::Input in;
  in.add_text(bad);
  in.set_key(bad);
  in.add_images("\xff\x00\xfe");
  input::Input back;
  ASSERT_TRUE(back.ParseFromString(in.SerializeAsString()));
  EXPECT_EQ(back.text(0), bad);
  EXPECT_EQ(back.key(), bad);
  EXPECT_EQ(back.images(0), in.images(0));
}

TEST(SchemasRecords, InputJsonNames) {
  expect_full_json_round_trip(
      {&input::Input::default_instance(),
       R"({"numeric": [1.5, -2.0], "categ": [3, -7], "text": ["hello"], "images": ["iVBORw=="],
           "timeTick": 12, "label": 1.0, "key": "r1"})"});
}

// ---- ml_service -------------------------------------------------------------

TEST(SchemasRecords, ServiceShape) {
  EXPECT_EQ(ml_service::Empty().SerializeAsString(), "");
  EXPECT_EQ(ml_service::Empty::descriptor()->field_count(), 0);

  const pb::ServiceDescriptor* s = ml_service::Empty::descriptor()->file()->FindServiceByName("MLService");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->full_name(), "ml_service.MLService");
  ASSERT_EQ(s->method_count(), 2);
  struct Method {
    const char* name;
    const char* request;
    const char* response;
  };
  const Method methods[] = {{"Learn", "input.Input", "ml_service.Empty"},
                            {"Predict", "input.Input", "output.Output"}};
  for (int i = 0; i < 2; ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(m->name(), methods[i].name);
    EXPECT_EQ(m->input_type()->full_name(), methods[i].request);
    EXPECT_EQ(m->output_type()->full_name(), methods[i].response);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
  const pb::FileDescriptor* f = s->file();
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "input.proto");
  EXPECT_EQ(f->dependency(1)->name(), "output.proto");
}

// An in-process server and the generated stub: no port, no network.
class InProcessServer {
 public:
  // The service is only borrowed: it must outlive this object, so the tests declare it first and
  // it is destroyed last. No listening port is added; the channel is taken from the server itself,
  // which is why the server has to be built before the stub.
  explicit InProcessServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    stub_ = ml_service::MLService::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Shutdown waits for calls in progress, so no handler is still using the service when this
  // returns.
  ~InProcessServer() { server_->Shutdown(); }

  ml_service::MLService::Stub& stub() { return *stub_; }

  // Generous deadline so that a broken server fails the test instead of hanging it.
  static void arm(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<ml_service::MLService::Stub> stub_;
};

TEST(SchemasRecords, ServiceBaseAnswersUnimplemented) {
  // Nothing is overridden here, so both calls end in the generated base methods, which return
  // UNIMPLEMENTED with no message.
  ml_service::MLService::Service base;
  InProcessServer server(&base);

  input::Input request;
  request.set_label(1.0f);
  output::Output reply;
  // A ClientContext serves one call only, so Learn below gets its own, armed with a fresh
  // deadline.
  grpc::ClientContext predict_ctx;
  InProcessServer::arm(predict_ctx);
  grpc::Status s = server.stub().Predict(&predict_ctx, request, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "");

  ml_service::Empty empty;
  grpc::ClientContext learn_ctx;
  InProcessServer::arm(learn_ctx);
  EXPECT_EQ(server.stub().Learn(&learn_ctx, request, &empty).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Learn stores what arrived, and Predict derives its reply from the request, so a test can check
// both directions of the trip. The key is copied only when present, which carries its absence over
// to the reply.
class EchoService final : public ml_service::MLService::Service {
 public:
  grpc::Status Learn(grpc::ServerContext*, const input::Input* request, ml_service::Empty*) override {
    learned = *request;
    return grpc::Status::OK;
  }
  grpc::Status Predict(grpc::ServerContext*, const input::Input* request, output::Output* reply) override {
    reply->set_score(request->label() * 2.0f);
    reply->set_predicted_class(request->categ_size());
    if (request->has_key()) reply->set_key(request->key());
    return grpc::Status::OK;
  }
  // Written by the handler; the test reads it only after the stub's Learn has returned.
  input::Input learned;
};

TEST(SchemasRecords, StubCallsReachOverriddenOperations) {
  EchoService service;
  InProcessServer server(&service);

  input::Input request;
  request.add_numeric(1.0f);
  request.add_categ(-5);
  request.add_categ(7);
  request.set_time_tick(0);
  request.set_label(1.5f);

  ml_service::Empty empty;
  grpc::ClientContext learn_ctx;
  InProcessServer::arm(learn_ctx);
  ASSERT_TRUE(server.stub().Learn(&learn_ctx, request, &empty).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(service.learned, request));
  EXPECT_TRUE(service.learned.has_time_tick());
  EXPECT_FALSE(service.learned.has_key());

  // the reply replaces the whole response: what it does not carry is unset after
  output::Output reply;
  reply.set_text_output("stale");
  reply.add_embeddings(9.0f);
  grpc::ClientContext predict_ctx;
  InProcessServer::arm(predict_ctx);
  ASSERT_TRUE(server.stub().Predict(&predict_ctx, request, &reply).ok());
  // 1.5 x 2 gives 3.0, and the two categ entries give class 2.
  EXPECT_EQ(reply.score(), 3.0f);
  EXPECT_EQ(reply.predicted_class(), 2);
  EXPECT_FALSE(reply.has_key());
  EXPECT_FALSE(reply.has_text_output());
  EXPECT_EQ(reply.embeddings_size(), 0);
}

}  // namespace
