// The schemas the engine carries for the wider platform without reading them:
// metrics.proto, sources.proto (the only proto3 file) and flink.proto (the
// only one with required fields, maps and file options).
#include "config.pb.h"
#include "flink.pb.h"
#include "metrics.pb.h"
#include "ml_service.pb.h"
#include "sources.pb.h"
#include "schemas_test_util.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace schema_test;
using google::protobuf::util::MessageDifferencer;

// ---- metrics ------------------------------------------------------------------

TEST(SchemasPeriphery, MetricsWireVectors) {
  // Presence is tracked for metric, so a field set to zero is still written: tag 15 is field 2
  // with a four-byte value, followed by four zero bytes. A message with nothing set gives no bytes
  // at all.
  metrics::Metrics m;
  EXPECT_EQ(m.SerializeAsString(), "");
  m.set_metric(0.0f);
  EXPECT_EQ(to_hex(m.SerializeAsString()), "1500000000");

  // A negative index is sign-extended to 64 bits before it is written as a varint. That makes ten
  // bytes for -3 plus one for the tag, hence 11.
  metrics::Metrics negative;
  negative.set_index(-3);
  EXPECT_EQ(negative.SerializeAsString().size(), 11u);

  // The setters run in reverse, yet the bytes come out by field number: 08 01 is index = 1, then
  // 15 and 00 00 80 3f, which is 1.0f (0x3f800000) in little-endian order.
  metrics::Metrics both;
  both.set_metric(1.0f);
  both.set_index(1);
  EXPECT_EQ(to_hex(both.SerializeAsString()), "0801150000803f");
  metrics::Metrics back;
  ASSERT_TRUE(back.ParseFromString(both.SerializeAsString()));
  EXPECT_TRUE(back.has_index());
  EXPECT_TRUE(back.has_metric());
}

// ---- sources (proto3) -------------------------------------------------------

TEST(SchemasPeriphery, EmptyDataSourceReadsAsDefaults) {
  // An empty buffer is a valid encoding, so the parse succeeds and the getters fall back to
  // defaults. The enum reads as its zero value, STATIC, which can't be told apart from a STATIC
  // that was set; the watermark and the oneof do report that they are absent.
  EXPECT_EQ(sources::DataSource().SerializeAsString(), "");
  sources::DataSource s;
  ASSERT_TRUE(s.ParseFromString(""));
  EXPECT_EQ(s.name(), "");
  EXPECT_EQ(s.key_fields_size(), 0);
  EXPECT_EQ(s.delivery_mode(), sources::STATIC);
  EXPECT_FALSE(s.has_watermark());
  EXPECT_EQ(s.type_case(), sources::DataSource::TYPE_NOT_SET);
}

// A plain proto3 scalar equal to its default leaves no trace on the wire, while one marked
// optional, a message field or a oneof member is written once it has been set. Moving a field
// between the two kinds changes the bytes and whether a reader can see that it was set.
TEST(SchemasPeriphery, ImplicitPresenceSkipsDefaultsExplicitPresenceWritesThem) {
  sources::S3Config s3;
  s3.set_region("");
  EXPECT_EQ(s3.SerializeAsString(), "");
  // Field 2 tracks presence, so the empty string is written as tag 12 and length 00. The empty
  // region set above adds nothing.
  s3.set_access_key_id("");
  EXPECT_EQ(to_hex(s3.SerializeAsString()), "1200");
  // Presence survives the round trip: the access key is empty but set, while the untouched
  // endpoint stays unset.
  sources::S3Config s3_back;
  ASSERT_TRUE(s3_back.ParseFromString(s3.SerializeAsString()));
  EXPECT_TRUE(s3_back.has_access_key_id());
  EXPECT_FALSE(s3_back.has_endpoint());

  // Zero vanishes here because schema_version has no presence. The value 3 gives 18 03, tag of
  // field 3 and then the number.
  sources::KafkaSource kafka;
  kafka.set_schema_version(0);
  EXPECT_EQ(kafka.SerializeAsString(), "");
  kafka.set_schema_version(3);
  EXPECT_EQ(to_hex(kafka.SerializeAsString()), "1803");

  // An int32 of -1 is widened to 64 bits, so after tag 10 come nine ff bytes and a closing 01, not
  // the five bytes that 32 bits would need.
  sources::PostgresSource pg;
  pg.set_port(-1);
  EXPECT_EQ(to_hex(pg.SerializeAsString()), "10ffffffffffffffffff01");

  // Calling the mutable accessor is enough to make a submessage present, even if nothing is set in
  // it: 1a is field 3 and 00 its length.
  sources::Watermark wm;
  wm.mutable_time_col_config();
  EXPECT_EQ(to_hex(wm.SerializeAsString()), "1a00");

  // The path is the sole output, 0a 01 70. The format enum is at its zero value and so is skipped,
  // and no storage member has been chosen.
  sources::FileSource file;
  file.set_path("p");
  EXPECT_EQ(file.storage_config_case(), sources::FileSource::STORAGE_CONFIG_NOT_SET);
  EXPECT_EQ(to_hex(file.SerializeAsString()), "0a0170");
}

// The compiler models a proto3 optional field as a one-member oneof named after the field with a
// leading underscore. Looking that name up shows that the field was declared optional; dropping
// the keyword would make the lookup return null.
TEST(SchemasPeriphery, OptionalProto3FieldsHaveSyntheticOneofs) {
  const std::vector<std::pair<const pb::Descriptor*, const char*>> expected = {
      {sources::S3Config::descriptor(), "_access_key_id"},
      {sources::S3Config::descriptor(), "_secret_access_key"},
      {sources::S3Config::descriptor(), "_endpoint"},
      {sources::TimestampFormatConfig::descriptor(), "_format_string"},
      {sources::TimestampFormatConfig::descriptor(), "_time_zone"},
      {sources::Watermark::descriptor(), "_time_col_config"},
      {sources::DataSource::descriptor(), "_environment"},
      {sources::DataSource::descriptor(), "_encoded_schema"},
      {sources::DataSource::descriptor(), "_watermark"},
  };
  for (const auto& [d, name] : expected) {
    // The lookup gives null for an unknown name, so the assertion has to stop the test before the
    // pointer is used.
    const pb::OneofDescriptor* o = d->FindOneofByName(name);
    ASSERT_NE(o, nullptr) << name;
    EXPECT_TRUE(o->is_synthetic()) << name;
  }
  // Oneofs written out in the schema are real ones, so the same flag must be false for them.
  EXPECT_FALSE(sources::DataSource::descriptor()->FindOneofByName("type")->is_synthetic());
  EXPECT_FALSE(sources::FileSource::descriptor()->FindOneofByName("storage_config")->is_synthetic());
}

// Choosing a oneof member discards the one held before, both through the setters and while
// parsing.
TEST(SchemasPeriphery, DataSourceOneofKeepsTheLastMember) {
  sources::DataSource s;
  s.mutable_file_source()->set_path("p");
  s.mutable_kafka_source();
  EXPECT_EQ(s.type_case(), sources::DataSource::kKafkaSource);
  EXPECT_FALSE(s.has_file_source());
  // 52 is the tag of field 10 with a length of 00. The file source and its path are gone, so no
  // bytes of field 8 precede it.
  EXPECT_EQ(to_hex(s.SerializeAsString()), "5200");

  sources::DataSource parsed;
  // The input holds both members: 42 03 0a 01 70 is field 8 with path "p", then 52 00 is an empty
  // field 10. The later one on the wire wins, and the case value equals its field number, 10.
  ASSERT_TRUE(parsed.ParseFromString(from_hex("4203 0a0170 5200")));
  EXPECT_EQ(parsed.type_case(), 10);

  s.clear_type();
  EXPECT_EQ(s.type_case(), sources::DataSource::TYPE_NOT_SET);
}

// A proto3 enum field stores numbers it has no name for. Here 30 07 puts 7 into field 6, where it
// can be read back and is written out unchanged, although the IsValid function rejects it. Code
// that switches on such a field needs a branch for unnamed values.
TEST(SchemasPeriphery, EnumsAreOpen) {
  sources::DataSource s;
  ASSERT_TRUE(s.ParseFromString(from_hex("3007")));
  EXPECT_EQ(static_cast<int>(s.delivery_mode()), 7);
  EXPECT_EQ(to_hex(s.SerializeAsString()), "3007");
  EXPECT_FALSE(sources::DataDeliveryMode_IsValid(7));

  // Pairs a validity function with the number of values the enum has, which are taken to run from
  // 0 without gaps.
  struct Range {
    bool (*valid)(int);
    int count;
  };
  const Range ranges[] = {{sources::DataDeliveryMode_IsValid, 2},
                          {sources::FileSource_Format_IsValid, 5},
                          {sources::TimestampFormatConfig_FormatType_IsValid, 3}};
  // For a count of 2 this accepts 0 and 1 and rejects 2 and -1. A value appended to an enum
  // therefore fails the test until its count is raised.
  for (const Range& r : ranges) {
    for (int v = 0; v < r.count; ++v) EXPECT_TRUE(r.valid(v)) << v;
    EXPECT_FALSE(r.valid(r.count));
    EXPECT_FALSE(r.valid(-1));
  }
  // The range check can't notice two names swapping numbers, so one name per enum is pinned to its
  // number.
  EXPECT_EQ(sources::FileSource_Format_descriptor()->FindValueByName("PARQUET")->number(), 3);
  EXPECT_EQ(sources::TimestampFormatConfig_FormatType_descriptor()->FindValueByName("StringTimestamp")->number(), 2);
  EXPECT_EQ(sources::DataDeliveryMode_descriptor()->FindValueByName("DYNAMIC")->number(), 1);
}

// Strings in proto3 messages are checked for UTF-8 when parsed, and a bad one fails the whole
// parse; proto2 strings let the same bytes through. The byte ff can't occur in valid UTF-8.
TEST(SchemasPeriphery, InvalidUtf8FailsTheParseOfProto3StringsOnly) {
  const std::string bad = "\xff";
  sources::DataSource s;
  s.add_key_fields("ok");
  // The bad element comes second, after a good one, so the check has to reach beyond the first
  // entry of the repeated field.
  s.add_key_fields(bad);
  const std::string wire = s.SerializeAsString();  // written all the same
  ASSERT_FALSE(wire.empty());
  sources::DataSource back;
  EXPECT_FALSE(back.ParseFromString(wire));

  // the same bytes in a proto2 field
  config::KafkaConsumerConfig consumer;
  // The bytes are built by hand: 0a is the tag of field 1, 01 the length, then the bad byte.
  ASSERT_TRUE(consumer.ParseFromString("\x0a\x01" + bad));
  EXPECT_EQ(consumer.read_topic(), bad);

  // checked in nested messages too, so a flink request carrying it fails
  flink::DeploymentRequest request;
  // The fields required on this path are filled in, so a missing one can't be the cause of the
  // failure. What remains is the bad topic inside the nested proto3 message.
  request.set_deployment_name("d");
  auto* sql = request.mutable_sql_deployment();
  sql->set_query("q");
  sql->set_sink_topic("t");
  sql->set_sink_topic_message_name("m");
  sql->add_data_sources()->mutable_kafka_source()->set_topic(bad);
  flink::DeploymentRequest request_back;
  EXPECT_FALSE(request_back.ParseFromString(request.SerializeAsString()));

  // while flink's own strings are lenient
  request.clear_sql_deployment();
  // With the SQL deployment cleared above, the bad topic is gone and the bad bytes sit in proto2
  // strings alone: the name, and both key and value of a map entry.
  request.set_deployment_name(bad);
  request.mutable_env_vars()->insert({bad, bad});
  ASSERT_TRUE(request_back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(request_back.deployment_name(), bad);
  EXPECT_EQ(request_back.env_vars().at(bad), bad);
}

// DataSource declares no field 3. The input puts it first (1a 01 78) and name second (0a 01 6e);
// the output swaps them, since unknown fields are held apart from the known ones and appended at
// the end. Data from a schema that uses that number thus survives a pass through this one.
TEST(SchemasPeriphery, UnknownFieldThreeIsKeptAndWrittenAfterKnownFields) {
  sources::DataSource s;
  ASSERT_TRUE(s.ParseFromString(from_hex("1a0178 0a016e")));
  EXPECT_EQ(s.name(), "n");
  EXPECT_EQ(s.GetReflection()->GetUnknownFields(s).field_count(), 1);
  EXPECT_EQ(to_hex(s.SerializeAsString()), "0a016e1a0178");
}

// ---- flink (proto2 with required fields) ------------------------------------

flink::DeploymentRequest sql_request() {
  // Builds a request that passes the required-field check, with no udfs or data sources. Tests
  // start from it and remove or add a single part, so that a changed outcome has one cause.
  flink::DeploymentRequest r;
  r.set_deployment_name("d");
  auto* sql = r.mutable_sql_deployment();
  sql->set_query("SELECT 1");
  sql->set_sink_topic("t");
  sql->set_sink_topic_message_name("m");
  return r;
}

// The check asks whether required fields are present, not whether they have content, and it
// descends only into submessages that are present. Each case fills a fresh request and states the
// expected verdict, which is then compared with IsInitialized and with a checking parse.
TEST(SchemasPeriphery, RequiredFieldCheck) {
  struct Case {
    const char* what;
    std::function<void(flink::DeploymentRequest&)> fill;
    bool initialized;
  };
  const Case cases[] = {
      {"nothing set", [](flink::DeploymentRequest&) {}, false},
      {"only deployment_name", [](flink::DeploymentRequest& r) { r.set_deployment_name("d"); }, true},
      {"empty required string counts as present", [](flink::DeploymentRequest& r) { r.set_deployment_name(""); },
       true},
      {"complete SQL deployment", [](flink::DeploymentRequest& r) { r = sql_request(); }, true},
      {"SQL deployment without sink_topic",
       [](flink::DeploymentRequest& r) {
         // Starting from a complete request leaves sink_topic as the one thing missing.
         r = sql_request();
         r.mutable_sql_deployment()->clear_sink_topic();
       },
       false},
      {"second udf lacks code",
       [](flink::DeploymentRequest& r) {
         // The first udf is complete and the second lacks code, which shows that the check goes
         // through the elements of a repeated field and does not stop at the first.
         r = sql_request();
         auto* u1 = r.mutable_sql_deployment()->add_udfs();
         u1->set_name("f");
         u1->set_code("x");
         r.mutable_sql_deployment()->add_udfs()->set_name("g");
       },
       false},
      {"data source with nothing set",
       [](flink::DeploymentRequest& r) {
         // Proto3 has no required fields, so an empty data source can't make the request
         // incomplete.
         r = sql_request();
         r.mutable_sql_deployment()->add_data_sources();
       },
       true},
      {"empty job manager config",
       [](flink::DeploymentRequest& r) {
         // The config is present but its limits are not, and an absent submessage is not examined.
         r.set_deployment_name("d");
         r.mutable_job_manager_config();
       },
       true},
      {"job manager limits without memory_limit",
       [](flink::DeploymentRequest& r) {
         r.set_deployment_name("d");
         // The chained mutable calls create the limits message along the way. Once it exists, its
         // own required fields count, so a CPU limit without a memory limit fails.
         r.mutable_job_manager_config()->mutable_job_manager_resources_limits()->set_cpu_limit("1");
       },
       false},
      {"task manager limits without cpu_limit",
       [](flink::DeploymentRequest& r) {
         r.set_deployment_name("d");
         r.mutable_task_manager_config()->mutable_task_manager_resources_limits()->set_memory_limit("1Gi");
       },
       false},
      {"artifact with base path and no job",
       [](flink::DeploymentRequest& r) {
         // A oneof can't be required, so leaving the job type unset passes the check; code that
         // needs a job must test job_type_case itself.
         r.set_deployment_name("d");
         r.mutable_artifact_deployment()->set_files_base_path("/jobs");
       },
       true},
      {"artifact without base path",
       [](flink::DeploymentRequest& r) {
         r.set_deployment_name("d");
         // The bare call selects the artifact member and makes it present, which brings its
         // required base path into force.
         r.mutable_artifact_deployment();
       },
       false},
      {"python job without file_name",
       [](flink::DeploymentRequest& r) {
         r.set_deployment_name("d");
         r.mutable_artifact_deployment()->set_files_base_path("/jobs");
         r.mutable_artifact_deployment()->mutable_python_job();
       },
       false},
      {"java job without class_name",
       [](flink::DeploymentRequest& r) {
         r.set_deployment_name("d");
         r.mutable_artifact_deployment()->set_files_base_path("/jobs");
         r.mutable_artifact_deployment()->mutable_java_job()->set_jar_name("job.jar");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    flink::DeploymentRequest r;
    c.fill(r);
    EXPECT_EQ(r.IsInitialized(), c.initialized);

    // the serialiser ignores the check; the checking parse enforces it
    const std::string wire = r.SerializePartialAsString();
    // The two parses read the same bytes. The checking one must agree with the expected verdict,
    // while the partial one accepts them all and must equal the original, which proves that
    // incomplete messages lose nothing on the wire.
    flink::DeploymentRequest checked, partial;
    EXPECT_EQ(checked.ParseFromString(wire), c.initialized);
    ASSERT_TRUE(partial.ParsePartialFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(partial, r));
  }
}

TEST(SchemasPeriphery, FlinkWireVectors) {
  flink::DeploymentRequest only_name;
  only_name.set_deployment_name("d");
  EXPECT_EQ(to_hex(only_name.SerializeAsString()), "0a0164");

  // An empty required string still counts as set, so it is written as tag 0a with length 00.
  flink::FlinkDeploymentResource resource;
  resource.set_name("");
  EXPECT_TRUE(resource.IsInitialized());
  EXPECT_EQ(to_hex(resource.SerializeAsString()), "0a00");

  EXPECT_EQ(flink::Response().SerializeAsString(), "");

  // a map entry carries key and value even when both are empty
  flink::DeploymentRequest env;
  env.mutable_env_vars()->insert({"", ""});
  // The partial serialiser is used because deployment_name is not set. 42 is field 8 with length
  // 04, and the entry inside is 0a 00 for the key and 12 00 for the value.
  EXPECT_EQ(to_hex(env.SerializePartialAsString()), "42040a001200");

  // deterministic output writes map entries in key order
  flink::DeploymentRequest props;
  (*props.mutable_flink_properties())["b"] = "2";
  (*props.mutable_flink_properties())["a"] = "1";
  // Key "b" went in first but "a" comes out first. Each entry is 2a (field 5), length 06, then key
  // and value; passing the expected text through from_hex and to_hex drops the space used for
  // legibility.
  EXPECT_EQ(to_hex(serialize_deterministic(props)), to_hex(from_hex("2a060a0161120131 2a060a0162120132")));

  // the oneof member is written at its own number, between fields 1 and 5
  flink::DeploymentRequest mixed;
  // The fields are set out of order on purpose. The output runs 1, 3, 5, 14: 1a 03 is the artifact
  // with its base path as inner field 3, and 70 04 is parallelism. With a single map entry, plain
  // serialisation has no entry order to vary.
  mixed.set_parallelism(4);
  (*mixed.mutable_flink_properties())["k"] = "v";
  mixed.mutable_artifact_deployment()->set_files_base_path("p");
  mixed.set_deployment_name("d");
  EXPECT_EQ(to_hex(mixed.SerializeAsString()), to_hex(from_hex("0a0164 1a031a0170 2a060a016b120176 7004")));
}

TEST(SchemasPeriphery, FlinkOneofsKeepTheLastMember) {
  // Selecting the artifact destroys the SQL deployment. Reading the lost member is still allowed
  // and gives the default instance, hence the empty query; has_sql_deployment or the case value
  // tells the difference.
  flink::DeploymentRequest r = sql_request();
  r.mutable_artifact_deployment()->set_files_base_path("p");
  EXPECT_EQ(r.deployment_config_case(), flink::DeploymentRequest::kArtifactDeployment);
  EXPECT_FALSE(r.has_sql_deployment());
  EXPECT_EQ(r.sql_deployment().query(), "");

  auto* artifact = r.mutable_artifact_deployment();
  artifact->mutable_java_job()->set_jar_name("j");
  artifact->mutable_python_job()->set_file_name("f.py");
  EXPECT_EQ(artifact->job_type_case(), flink::DeploymentRequest::ArtifactDeployment::kPythonJob);
  EXPECT_FALSE(artifact->has_java_job());

  // The inner oneof is cleared first, since clearing the outer one destroys the artifact message
  // and leaves this pointer dangling.
  artifact->clear_job_type();
  r.clear_deployment_config();
  EXPECT_EQ(r.deployment_config_case(), flink::DeploymentRequest::DEPLOYMENT_CONFIG_NOT_SET);
}

TEST(SchemasPeriphery, FlinkFileShape) {
  const pb::FileDescriptor* f = flink::DeploymentRequest::descriptor()->file();
  EXPECT_EQ(f->options().java_package(), "com.kolvane.flink");
  EXPECT_EQ(f->options().java_outer_classname(), "FlinkServer");
  EXPECT_TRUE(f->options().java_multiple_files());
  EXPECT_FALSE(f->options().cc_generic_services());
  // The count is asserted because dependency(0) below is valid only if there is at least one.
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "sources.proto");

  // declaration order fixes the message indexes of the descriptor
  auto names = [](const pb::Descriptor* d) {
    std::vector<std::string> out;
    for (int i = 0; i < d->nested_type_count(); ++i) out.push_back(d->nested_type(i)->name());
    return out;
  };
  ASSERT_EQ(f->message_type_count(), 3);
  EXPECT_EQ(f->message_type(0)->name(), "FlinkDeploymentResource");
  EXPECT_EQ(f->message_type(1)->name(), "DeploymentRequest");
  EXPECT_EQ(f->message_type(2)->name(), "Response");
  // A map field makes the compiler add a nested entry type, so the two map fields show up here as
  // FlinkPropertiesEntry and EnvVarsEntry after the declared messages.
  EXPECT_EQ(names(flink::DeploymentRequest::descriptor()),
            (std::vector<std::string>{"SqlDeployment", "ArtifactDeployment", "ContainerResourceLimits",
                                      "JobManagerConfig", "TaskManagerConfig", "Savepoint",
                                      "FlinkPropertiesEntry", "EnvVarsEntry"}));
  EXPECT_EQ(names(flink::DeploymentRequest::ArtifactDeployment::descriptor()),
            (std::vector<std::string>{"JavaJob", "PythonJob", "FlinkPropertiesEntry"}));
  // Number 4 is a gap in the schema that is not declared reserved, so the compiler would accept a
  // new field there.
  EXPECT_EQ(flink::DeploymentRequest::descriptor()->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(flink::DeploymentRequest::descriptor()->reserved_range_count(), 0);

  // thirteen required fields across the file's messages
  int required = 0;
  // The lambda is held in a std::function so that it can call itself for nested types. Each
  // is_required result adds 0 or 1; the key and value of map entries are optional and add nothing.
  std::function<void(const pb::Descriptor*)> count = [&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) required += d->field(i)->is_required();
    for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
  };
  for (int i = 0; i < f->message_type_count(); ++i) count(f->message_type(i));
  EXPECT_EQ(required, 13);

  // the service exists only as a descriptor; its methods carry empty options,
  // unlike those of MLService
  const pb::ServiceDescriptor* s = f->FindServiceByName("Flink");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), 2);
  // Each row gives the method name, its input type and its output type, in declaration order.
  const char* methods[][3] = {{"SubmitDeploymentRequest", "flink.DeploymentRequest", "flink.Response"},
                              {"DeleteDeployment", "flink.FlinkDeploymentResource", "flink.Response"}};
  for (int i = 0; i < 2; ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    EXPECT_EQ(m->name(), methods[i][0]);
    EXPECT_EQ(m->input_type()->full_name(), methods[i][1]);
    EXPECT_EQ(m->output_type()->full_name(), methods[i][2]);
    pb::MethodDescriptorProto proto;
    // Copying to a proto reveals whether an options block was declared: it is present even though
    // it holds nothing, so its size is 0.
    m->CopyTo(&proto);
    EXPECT_TRUE(proto.has_options()) << m->name();
    EXPECT_EQ(proto.options().ByteSizeLong(), 0u);
  }
  pb::MethodDescriptorProto predict;
  // The method is picked by position, so reordering the methods of MLService would change which
  // one is examined.
  ml_service::Empty::descriptor()->file()->FindServiceByName("MLService")->method(1)->CopyTo(&predict);
  EXPECT_FALSE(predict.has_options());
}

// ---- JSON: one round trip per message, naming every field -------------------

constexpr const char* kFullDataSource =
    R"({"name": "clicks", "keyFields": ["user_id"], "environment": "prod", "encodedSchema": "c2NoZW1h",
        "deliveryMode": "DYNAMIC",
        "watermark": {"timeCol": "ts", "allowedDelaySeconds": "30",
                      "timeColConfig": {"formatType": "StringTimestamp", "formatString": "yyyy-MM-dd",
                                        "timeZone": "UTC"}},
        "fileSource": {"path": "s3://b/k.csv", "format": "PARQUET",
                       "s3Config": {"bucket": "b", "accessKeyId": "id", "secretAccessKey": "secret",
                                    "region": "eu-west-1", "endpoint": "http://minio:9000"}}})";

TEST(SchemasPeriphery, EveryMessageRoundTripsThroughJsonNamingEveryField) {
  // Kept in a named string because the table below stores only its c_str() pointer, which must
  // stay valid until the loop has finished.
  const std::string request_sql =
      std::string(R"({"deploymentName": "d",
          "sqlDeployment": {"query": "SELECT 1", "dataSources": [)") +
      kFullDataSource + R"(],
                            "udfs": [{"name": "f", "code": "def f(): pass"}],
                            "sinkTopic": "out", "sinkTopicMessageName": "output.Output"},
          "flinkProperties": {"state.backend": "rocksdb"},
          "jobManagerConfig": {"jobManagerResourcesLimits": {"cpuLimit": "1", "memoryLimit": "1Gi"},
                               "numOfReplicas": 1},
          "taskManagerConfig": {"taskManagerResourcesLimits": {"cpuLimit": "2", "memoryLimit": "2Gi"},
                                "numOfReplicas": 2},
          "envVars": {"K": "V"}, "fromSavepoint": "s3://sp/1", "recreateOnUpdate": true,
          "savepoint": {"autoSavepointSeconds": 600, "savepointsDir": "s3://sp"},
          "allowNonRestoredState": true, "takeSavepointOnUpdate": true, "parallelism": 4,
          "restartPolicy": "Never", "cleanupPolicy": "Always", "savepointGeneration": "3",
          "cancelRequested": false, "localTimeZone": "UTC"})";
  // A oneof can hold one member at a time, so ArtifactDeployment appears twice, once with a Java
  // job and once with a Python job. The Postgres, Kafka and feature group sources have rows of
  // their own because the full data source uses its file member.
  const JsonCase cases[] = {
      {&metrics::Metrics::default_instance(), R"({"index": 3, "metric": 0.5})"},
      {&sources::DataSource::default_instance(), kFullDataSource},
      {&sources::PostgresSource::default_instance(),
       R"({"host": "db", "port": 5432, "username": "u", "password": "p", "table": "t", "database": "d",
           "incrementingColumn": "id", "timestampColumn": "ts"})"},
      {&sources::KafkaSource::default_instance(),
       R"({"topic": "t", "protoMessageName": "input.Input", "schemaVersion": 3})"},
      {&sources::FeatureGroupSource::default_instance(), R"({"name": "fg"})"},
      {&flink::FlinkDeploymentResource::default_instance(), R"({"name": "d"})"},
      {&flink::DeploymentRequest::default_instance(), request_sql.c_str()},
      {&flink::DeploymentRequest::ArtifactDeployment::default_instance(),
       R"({"javaJob": {"jarName": "job.jar", "className": "com.x.Main"}, "filesBasePath": "s3://jobs",
           "flinkProperties": {"a": "b"}})"},
      {&flink::DeploymentRequest::ArtifactDeployment::default_instance(),
       R"({"pythonJob": {"fileName": "job.py"}, "filesBasePath": "s3://jobs", "flinkProperties": {"a": "b"}})"},
      {&flink::Response::default_instance(), "{}"},
  };
  for (const JsonCase& c : cases) expect_full_json_round_trip(c);

  // The full request above takes the SQL branch of the oneof, so the artifact branch is parsed
  // here.
  flink::DeploymentRequest artifact;
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"deploymentName": "d", "artifactDeployment": {"filesBasePath": "p"}})", &artifact)
                  .ok());
  EXPECT_EQ(artifact.artifact_deployment().files_base_path(), "p");

  // 64-bit integers print as strings, enums by name
  sources::Watermark wm;
  // Quoting the number keeps its precision in readers that hold JSON numbers as doubles. The other
  // fields are unset and don't appear in the output.
  wm.set_allowed_delay_seconds(30);
  sources::DataSource ds;
  ds.set_delivery_mode(sources::DYNAMIC);
  std::string wm_json, ds_json;
  ASSERT_TRUE(pb::util::MessageToJsonString(wm, &wm_json).ok());
  EXPECT_EQ(wm_json, R"({"allowedDelaySeconds":"30"})");
  ASSERT_TRUE(pb::util::MessageToJsonString(ds, &ds_json).ok());
  EXPECT_EQ(ds_json, R"({"deliveryMode":"DYNAMIC"})");
}

}  // namespace
