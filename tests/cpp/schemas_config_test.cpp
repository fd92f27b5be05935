// config.proto: model tree configuration, record layout, per-algorithm
// settings and the platform job messages; plus the encoding and JSON rules
// that every proto2 schema of the library shares.
#include "config.pb.h"
#include "sources.pb.h"
#include "schemas_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

namespace {

using namespace schema_test;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;

// ---- explicit presence ------------------------------------------------------

struct ZeroCase {
  // The default instance is the library's shared, read-only object; the tests use it as a handle
  // for the type and call New() for a message they may change.
  const pb::Message* prototype;
  const char* field;
  const char* hex;  // the field set to its zero value
};

// Assigns the zero through reflection, which marks the field as set just as a generated setter
// does. CPPTYPE_STRING covers both string and bytes, so model_data needs no case of its own. FAIL
// returns from the function it stands in and needs a void one, so the caller goes on after a
// failure here and its own check of the bytes reports the case too.
void set_zero(pb::Message* m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, 0); break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, f, 0.0f); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, false); break;
    case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, ""); break;
    default: FAIL() << "no zero for " << f->full_name();
  }
}

TEST(SchemasConfig, FieldSetToZeroIsWrittenAndStaysPresent) {
  // In the hex texts the key comes first, field number times 8 plus wire type, then the zero.
  // num_children is field 38: 38 * 8 + 0 = 304, which as a varint is b0 02, followed by 00. factor
  // is field 3 with wire type 5, so 1d and four zero bytes.
  const ZeroCase cases[] = {
      {&config::ModelConfig::default_instance(), "num_children", "b00200"},
      {&config::ModelConfig::default_instance(), "algorithm", "0a00"},
      {&config::MStreamConfig::default_instance(), "factor", "1d00000000"},
      {&config::NeuralNetworkConfig::default_instance(), "learning_rate", "2d00000000"},
      {&config::NeuralNetworkConfig_NeuralNetworkLayer::default_instance(), "use_bias", "3000"},
      {&config::ONNConfig::default_instance(), "b", "2500000000"},
      {&config::ONNXConfig::default_instance(), "model_data", "1200"},
      {&config::LearnerConfig::default_instance(), "predict_workers", "0800"},
  };
  for (const ZeroCase& c : cases) {
    SCOPED_TRACE(c.prototype->GetDescriptor()->full_name() + "." + c.field);
    const pb::FieldDescriptor* f = c.prototype->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);

    std::unique_ptr<pb::Message> m(c.prototype->New());
    // A new message writes nothing, so the bytes checked after set_zero come from that one field.
    // Without explicit presence the zero would be left out and the text would stay empty.
    EXPECT_EQ(m->SerializeAsString(), "");
    set_zero(m.get(), f);
    EXPECT_EQ(to_hex(m->SerializeAsString()), c.hex);

    std::unique_ptr<pb::Message> back(c.prototype->New());
    ASSERT_TRUE(back->ParseFromString(from_hex(c.hex)));
    EXPECT_TRUE(back->GetReflection()->HasField(*back, f));
  }
}

TEST(SchemasConfig, JsonMemberWithZeroMarksFieldPresent) {
  config::ModelConfig m;
  // The JSON member is there with value 0, and the parser must keep that apart from a member left
  // out; the same field set in code gives the same three bytes.
  ASSERT_TRUE(JsonStringToMessage(R"({"numChildren": 0})", &m).ok());
  EXPECT_TRUE(m.has_num_children());
  EXPECT_FALSE(m.has_algorithm());
  EXPECT_EQ(to_hex(m.SerializeAsString()), "b00200");

  config::NeuralNetworkConfig nn;
  // Covers two other kinds of zero, a float and an empty string, next to fields the text does not
  // name, which must stay absent.
  ASSERT_TRUE(JsonStringToMessage(R"({"learningRate": 0.0, "lossFunction": ""})", &nn).ok());
  EXPECT_TRUE(nn.has_learning_rate());
  EXPECT_TRUE(nn.has_loss_function());
  EXPECT_FALSE(nn.has_optimizer());
  EXPECT_FALSE(nn.has_batch_size());
}

TEST(SchemasConfig, NegativeInt32TakesTenByteVarint) {
  config::KafkaProducerConfig p;
  // A negative int32 is widened to 64 bits with its sign before it becomes a varint. -1 is then 64
  // one bits: nine bytes of ff carry 63 of them and the last byte, 01, the remaining one. The key
  // 20 is field 4, and 18 in the next case is field 3.
  p.set_schema_id(-1);
  EXPECT_EQ(to_hex(p.SerializeAsString()), "20ffffffffffffffffff01");

  config::RCFConfig rcf;
  rcf.set_output_after(-1);
  EXPECT_EQ(to_hex(rcf.SerializeAsString()), "18ffffffffffffffffff01");
  ASSERT_TRUE(rcf.ParseFromString(from_hex("18ffffffffffffffffff01")));
  EXPECT_EQ(rcf.output_after(), -1);
}

// ---- model configuration envelope ------------------------------------------

TEST(SchemasConfig, ModelConfigWireVectors) {
  // The message is held by value, so a row carries its own filled copy. Blanks in the hex text
  // separate fields for the reader; passing the expected text through from_hex and to_hex removes
  // them before the comparison.
  struct Case {
    const char* what;
    config::ModelConfig msg;
    const char* hex;
  };
  auto make = [](auto fill) {
    config::ModelConfig m;
    fill(m);
    return m;
  };
  const Case cases[] = {
      {"empty", config::ModelConfig(), ""},
      {"OVR with num_children 0",
       make([](config::ModelConfig& m) {
         m.set_algorithm("OVR");
         m.set_num_children(0);
       }),
       "0a034f5652b00200"},
      // the oneof member sits at its own number, before num_children (38)
      {"HST with hst_config",
       make([](config::ModelConfig& m) {
         // The order of the setters does not reach the wire: fields are written by number,
         // algorithm (0a), then hst_config (22), then num_children (b0 02). After 22 comes 02, the
         // length of the two bytes 08 03, which are n_trees = 3.
         m.set_num_children(2);
         m.mutable_hst_config()->set_n_trees(3);
         m.set_algorithm("HST");
       }),
       "0a03485354220208 03b00202"},
      // ... and members 39 and 40 come after it
      {"GRPCClient with grpc_client_config",
       make([](config::ModelConfig& m) {
         // Calling the mutable accessor marks the submessage as set even when nothing is filled
         // in. Field 40 with wire type 2 gives 40 * 8 + 2 = 322, the varint c2 02, and then a
         // length of 00.
         m.mutable_grpc_client_config();
         m.set_num_children(1);
       }),
       "b00201c20200"},
      {"mstream_config", make([](config::ModelConfig& m) { m.mutable_mstream_config(); }), "1200"},
      {"onn_config", make([](config::ModelConfig& m) { m.mutable_onn_config(); }), "7a00"},
      {"leveraging_bagging_classifier_config",
       make([](config::ModelConfig& m) { m.mutable_leveraging_bagging_classifier_config(); }), "820100"},
      {"clip_embedding_config", make([](config::ModelConfig& m) { m.mutable_clip_embedding_config(); }),
       "aa0200"},
      {"python_ensemble_config", make([](config::ModelConfig& m) { m.mutable_python_ensemble_config(); }),
       "ba0200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_hex(c.msg.SerializeAsString()), to_hex(from_hex(c.hex)));
    config::ModelConfig back;
    ASSERT_TRUE(back.ParseFromString(from_hex(c.hex)));
    EXPECT_TRUE(MessageDifferencer::Equals(back, c.msg));
  }
}

// Every member of model_config under both JSON spellings: the names are
// irregular (ovr_model_selection_config holds an OVRConfig), so each one is
// pinned with its number and message type.
TEST(SchemasConfig, EveryOneofMemberParsesFromJsonUnderBothNames) {
  // Rows are tied to field numbers. 5 is absent because it is reserved, and 38 because
  // num_children uses it outside the oneof. A new member needs a row here, or the count check
  // below fails.
  struct Member {
    const char* camel;
    const char* snake;
    int number;
    const char* type;
  };
  const Member members[] = {
      {"mstreamConfig", "mstream_config", 2, "config.MStreamConfig"},
      {"rcfConfig", "rcf_config", 3, "config.RCFConfig"},
      {"hstConfig", "hst_config", 4, "config.HSTConfig"},
      {"onnxConfig", "onnx_config", 6, "config.ONNXConfig"},
      {"hoeffdingClassifierConfig", "hoeffding_classifier_config", 7, "config.HoeffdingClassifierConfig"},
      {"hoeffdingRegressorConfig", "hoeffding_regressor_config", 8, "config.HoeffdingRegressorConfig"},
      {"amfClassifierConfig", "amf_classifier_config", 9, "config.AMFClassifierConfig"},
      {"amfRegressorConfig", "amf_regressor_config", 10, "config.AMFRegressorConfig"},
      {"ffmClassifierConfig", "ffm_classifier_config", 11, "config.FFMClassifierConfig"},
      {"ffmRegressorConfig", "ffm_regressor_config", 12, "config.FFMRegressorConfig"},
      {"snarimaxConfig", "snarimax_config", 13, "config.SNARIMAXConfig"},
      {"nnConfig", "nn_config", 14, "config.NeuralNetworkConfig"},
      {"onnConfig", "onn_config", 15, "config.ONNConfig"},
      {"leveragingBaggingClassifierConfig", "leveraging_bagging_classifier_config", 16,
       "config.LeveragingBaggingClassifierConfig"},
      {"adaboostClassifierConfig", "adaboost_classifier_config", 17, "config.AdaBoostClassifierConfig"},
      {"randomSamplerConfig", "random_sampler_config", 18, "config.RandomSamplerConfig"},
      {"banditModelSelectionConfig", "bandit_model_selection_config", 19, "config.BanditModelSelectionConfig"},
      {"contextualBanditModelSelectionConfig", "contextual_bandit_model_selection_config", 20,
       "config.ContextualBanditModelSelectionConfig"},
      {"pythonConfig", "python_config", 21, "config.PythonConfig"},
      {"preprocessorConfig", "preprocessor_config", 22, "config.PreProcessorConfig"},
      {"ovrModelSelectionConfig", "ovr_model_selection_config", 23, "config.OVRConfig"},
      {"randomProjectionConfig", "random_projection_config", 24, "config.RandomProjectionEmbeddingConfig"},
      {"embeddingModelConfig", "embedding_model_config", 25, "config.EmbeddingModelConfig"},
      {"heteroLeveragingBaggingClassifierConfig", "hetero_leveraging_bagging_classifier_config", 26,
       "config.HeteroLeveragingBaggingClassifierConfig"},
      {"heteroAdaboostClassifierConfig", "hetero_adaboost_classifier_config", 27,
       "config.HeteroAdaBoostClassifierConfig"},
      {"sgtClassifierConfig", "sgt_classifier_config", 28, "config.SGTClassifierConfig"},
      {"sgtRegressorConfig", "sgt_regressor_config", 29, "config.SGTRegressorConfig"},
      {"multinomialConfig", "multinomial_config", 30, "config.MultinomialConfig"},
      {"gaussianConfig", "gaussian_config", 31, "config.GaussianConfig"},
      {"adaptiveXgboostConfig", "adaptive_xgboost_config", 32, "config.AdaptiveXGBoostConfig"},
      {"adaptiveLgbmConfig", "adaptive_lgbm_config", 33, "config.AdaptiveLGBMConfig"},
      {"llamaEmbeddingConfig", "llama_embedding_config", 34, "config.LLAMAEmbeddingModelConfig"},
      {"restApiClientConfig", "rest_api_client_config", 35, "config.RestAPIClientConfig"},
      {"llamaTextConfig", "llama_text_config", 36, "config.LlamaTextConfig"},
      {"clipEmbeddingConfig", "clip_embedding_config", 37, "config.ClipEmbeddingConfig"},
      {"pythonEnsembleConfig", "python_ensemble_config", 39, "config.PythonEnsembleConfig"},
      {"grpcClientConfig", "grpc_client_config", 40, "config.GRPCClientConfig"},
  };
  const pb::OneofDescriptor* oneof = config::ModelConfig::descriptor()->FindOneofByName("model_config");
  ASSERT_NE(oneof, nullptr);
  EXPECT_EQ(oneof->field_count(), static_cast<int>(std::size(members)));

  for (const Member& mem : members) {
    SCOPED_TRACE(mem.snake);
    // The parser must take the camelCase and the snake_case key alike. An empty object is enough
    // to select a member, since a present submessage counts even with no field in it, so the case
    // value tells which member the name reached.
    for (const char* name : {mem.camel, mem.snake}) {
      config::ModelConfig m;
      ASSERT_TRUE(JsonStringToMessage(std::string("{\"") + name + "\": {}}", &m).ok()) << name;
      EXPECT_EQ(static_cast<int>(m.model_config_case()), mem.number);
    }
    // Looks the member up by number, independent of the names above, and ties it to the oneof and
    // its message type. Descriptors exist once per pool, so comparing pointers is enough. The
    // ASSERT protects the two uses of f after it.
    const pb::FieldDescriptor* f = oneof->containing_type()->FindFieldByNumber(mem.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->containing_oneof(), oneof);
    EXPECT_EQ(f->message_type()->full_name(), mem.type);
  }
}

TEST(SchemasConfig, OneofHoldsOneMemberAndOthersReadAsDefaults) {
  config::ModelConfig m;
  m.mutable_hst_config()->set_n_trees(25);
  // Setting a second member clears the first, and its data is lost: the 25 trees do not come back
  // when rcf_config is cleared later.
  m.mutable_rcf_config()->set_number_of_trees(7);
  EXPECT_EQ(m.model_config_case(), config::ModelConfig::kRcfConfig);
  EXPECT_FALSE(m.has_hst_config());
  // Reading a member that is not set gives the shared default instance, without selecting the
  // member. Code that needs to know whether it is set has to ask has_hst_config or the case value,
  // since an n_trees of 0 could also be a stored value.
  EXPECT_EQ(&m.hst_config(), &config::HSTConfig::default_instance());
  EXPECT_EQ(m.hst_config().n_trees(), 0);
  // 1a is field 3 with a length, 02 counts the two bytes that follow, and 10 07 is
  // number_of_trees, field 2, holding 7. Nothing of field 4 is left.
  EXPECT_EQ(to_hex(m.SerializeAsString()), "1a021007");

  m.clear_model_config();
  EXPECT_EQ(m.model_config_case(), config::ModelConfig::MODEL_CONFIG_NOT_SET);
  EXPECT_EQ(m.SerializeAsString(), "");
}

TEST(SchemasConfig, ReservedNumberFiveIsKeptAsUnknownField) {
  const pb::Descriptor* d = config::ModelConfig::descriptor();
  // Reserving keeps number 5 from being given to a new field, which would give bytes written under
  // that number a new meaning.
  ASSERT_EQ(d->reserved_range_count(), 1);
  EXPECT_EQ(d->reserved_range(0)->start, 5);
  EXPECT_EQ(d->reserved_range(0)->end, 6);  // exclusive
  EXPECT_EQ(d->FindFieldByNumber(5), nullptr);

  // algorithm "A", then field 5 as a varint 1
  const std::string wire = from_hex("0a0141 2801");
  config::ModelConfig m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.algorithm(), "A");
  // 28 is 5 * 8 + 0, a varint under field 5. The number lies between members of the oneof but
  // selects none of them.
  EXPECT_EQ(m.model_config_case(), config::ModelConfig::MODEL_CONFIG_NOT_SET);
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
  // The unknown field is kept and written back after the known ones, so a program that reads such
  // a message and stores it again does not lose it. Here that order equals the input's, which lets
  // the bytes be compared directly.
  EXPECT_EQ(to_hex(m.SerializeAsString()), to_hex(wire));
}

TEST(SchemasConfig, ModelConfigListWritesEntriesInOrder) {
  config::ModelConfigList list;
  list.add_model_configs()->set_algorithm("A");
  list.add_model_configs()->set_algorithm("B");
  // An entry is its key 0a, its length 03 and the three bytes of the inner message: 0a, 01 and the
  // letter. No index is stored, so the position of an entry in the bytes is all that records its
  // place in the list.
  EXPECT_EQ(to_hex(list.SerializeAsString()), "0a030a01410a030a0142");

  // a preprocessor in front of a Hoeffding tree, as users write it
  config::ModelConfigList parsed;
  ASSERT_TRUE(JsonStringToMessage(R"({"modelConfigs": [
      {"algorithm": "PreProcessor", "preprocessorConfig": {"preprocessorName": "MinMax"}},
      {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {"nClasses": 2}}]})",
                                  &parsed)
                  .ok());
  ASSERT_EQ(parsed.model_configs_size(), 2);
  EXPECT_EQ(parsed.model_configs(0).model_config_case(), config::ModelConfig::kPreprocessorConfig);
  EXPECT_EQ(parsed.model_configs(0).preprocessor_config().preprocessor_name(), "MinMax");
  EXPECT_EQ(parsed.model_configs(1).model_config_case(), config::ModelConfig::kHoeffdingClassifierConfig);
  EXPECT_EQ(parsed.model_configs(1).hoeffding_classifier_config().n_classes(), 2);
}

TEST(SchemasConfig, InputConfigWireOrder) {
  config::InputConfig in;
  // The setters are called in mixed order while the output goes by field number: key_field 1,
  // label_field 2, numerical 3, categorical 4, time_tick 5, textual 6, imaginal 7. The two
  // numerical entries share key 1a and keep the order in which they were added.
  in.set_time_tick("t");
  in.add_imaginal("i");
  in.add_textual("x");
  in.add_categorical("c");
  in.add_numerical("a");
  in.add_numerical("b");
  in.set_label_field("l");
  in.set_key_field("k");
  EXPECT_EQ(to_hex(in.SerializeAsString()),
            to_hex(from_hex("0a016b 12016c 1a0161 1a0162 220163 2a0174 320178 3a0169")));
}

// Field names and their lowerCamelCase JSON names are accepted alike.
TEST(SchemasConfig, JsonAcceptsFieldNamesAndCamelCaseAlike) {
  struct Pair {
    const pb::Message* prototype;
    const char* snake;
    const char* camel;
  };
  const Pair pairs[] = {
      {&config::ModelConfig::default_instance(), R"({"num_children": 0, "hst_config": {"n_trees": 5}})",
       R"({"numChildren": 0, "hstConfig": {"nTrees": 5}})"},
      {&config::ModelConfigList::default_instance(), R"({"model_configs": [{"algorithm": "HST"}]})",
       R"({"modelConfigs": [{"algorithm": "HST"}]})"},
      {&config::InputConfig::default_instance(), R"({"key_field": "id", "time_tick": "t"})",
       R"({"keyField": "id", "timeTick": "t"})"},
      {&config::MStreamConfig::default_instance(), R"({"num_rows": 4})", R"({"numRows": 4})"},
      {&config::FFMClassifierConfig::default_instance(), R"({"l1_weight": 0.5})", R"({"l1Weight": 0.5})"},
      {&config::HoeffdingClassifierConfig::default_instance(), R"({"leaf_pred_method": "mc"})",
       R"({"leafPredMethod": "mc"})"},
      {&config::BanditModelSelectionConfig::default_instance(), R"({"metric_name": "WindowedMAE"})",
       R"({"metricName": "WindowedMAE"})"},
      {&config::RandomSamplerConfig::default_instance(), R"({"desired_dist": [0.5, 0.5]})",
       R"({"desiredDist": [0.5, 0.5]})"},
      {&config::NeuralNetworkConfig::default_instance(), R"({"loss_function": "l1"})",
       R"({"lossFunction": "l1"})"},
      {&config::LLAMAEmbeddingModelConfig::default_instance(), R"({"gguf_model_id": "m.gguf"})",
       R"({"ggufModelId": "m.gguf"})"},
      {&config::KafkaProducerConfig::default_instance(), R"({"write_topic": "out"})",
       R"({"writeTopic": "out"})"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.snake);
    std::unique_ptr<pb::Message> a(p.prototype->New()), b(p.prototype->New());
    ASSERT_TRUE(JsonStringToMessage(p.snake, a.get()).ok());
    ASSERT_TRUE(JsonStringToMessage(p.camel, b.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*a, *b));
    // Two empty messages would also compare equal, so this makes sure that the JSON text set
    // something.
    EXPECT_NE(a->SerializeAsString(), "");
  }
}

TEST(SchemasConfig, UnknownJsonMemberFailsUnlessIgnored) {
  const char* json = R"({"algorithm": "HST", "noSuchField": 1})";
  // By default a key that matches no field makes the whole parse fail, which turns a misspelt
  // setting into an error instead of a silent default.
  config::ModelConfig strict;
  EXPECT_FALSE(JsonStringToMessage(json, &strict).ok());

  // Lenient parsing drops the unknown member and goes on with the rest. A new message is used
  // below, so nothing left from the failed parse can satisfy the check.
  JsonParseOptions lenient;
  lenient.ignore_unknown_fields = true;
  config::ModelConfig m;
  ASSERT_TRUE(JsonStringToMessage(json, &m, lenient).ok());
  EXPECT_EQ(m.algorithm(), "HST");

  // a misspelt nested member is refused too
  config::ModelConfigList list;
  EXPECT_FALSE(JsonStringToMessage(R"({"modelConfigs": [{"hstConfig": {"trees": 3}}]})", &list).ok());
  // A number where a list is expected and a text that ends early fail as well, so a wrong shape
  // and wrong syntax are reported through the same status as a wrong name.
  EXPECT_FALSE(JsonStringToMessage(R"({"modelConfigs": 1})", &list).ok());
  EXPECT_FALSE(JsonStringToMessage("{", &list).ok());
}

// ---- repeated scalars: unpacked out, both forms in --------------------------

TEST(SchemasConfig, RepeatedScalarsAreWrittenUnpackedAndReadPacked) {
  // unpacked repeats the key before each element, as in 10 02 10 05 for field 2. packed has one
  // key with wire type 2, a byte length and then the elements: 12 02 02 05. proto2 writes the
  // first form unless the field asks for the second, and a parser has to take both.
  struct Case {
    const char* what;
    // fill gets the base type so that one table can hold several message types. The static_cast
    // inside is valid because m is made from the prototype in the same row; a row that mixed the
    // two up would have undefined behaviour.
    std::function<void(pb::Message*)> fill;
    const pb::Message* prototype;
    const char* unpacked;
    const char* packed;
  };
  const Case cases[] = {
      {"text_categories [2, 5]",
       [](pb::Message* m) {
         auto* p = static_cast<config::PreProcessorConfig*>(m);
         p->add_text_categories(2);
         p->add_text_categories(5);
       },
       &config::PreProcessorConfig::default_instance(), "1002 1005", "12020205"},
      {"image_sizes [32, 32, 3]",
       [](pb::Message* m) {
         auto* p = static_cast<config::PreProcessorConfig*>(m);
         for (int v : {32, 32, 3}) p->add_image_sizes(v);
       },
       &config::PreProcessorConfig::default_instance(), "3020 3020 3003", "3203202003"},
      {"desired_dist [0.25, 0.75]",
       [](pb::Message* m) {
         // 0.25 is 3e800000 as a 32-bit float and is written low byte first, 00 00 80 3e, after
         // the key 15, which is field 2 with wire type 5. Packed, the two floats make a length of
         // 08.
         auto* p = static_cast<config::RandomSamplerConfig*>(m);
         p->add_desired_dist(0.25f);
         p->add_desired_dist(0.75f);
       },
       &config::RandomSamplerConfig::default_instance(), "150000803e 150000403f", "12080000803e0000403f"},
      {"residual_connections [0, 1]",
       [](pb::Message* m) {
         auto* p = static_cast<config::NeuralNetworkConfig_NeuralNetworkLayer*>(m);
         // An element of 0 is written like the others, since presence concerns single fields and a
         // list must keep its length and positions.
         p->add_residual_connections(0);
         p->add_residual_connections(1);
       },
       &config::NeuralNetworkConfig_NeuralNetworkLayer::default_instance(), "2800 2801", "2a020001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<pb::Message> m(c.prototype->New());
    c.fill(m.get());
    EXPECT_EQ(to_hex(m->SerializeAsString()), to_hex(from_hex(c.unpacked)));

    std::unique_ptr<pb::Message> from_packed(c.prototype->New());
    ASSERT_TRUE(from_packed->ParseFromString(from_hex(c.packed)));
    EXPECT_TRUE(MessageDifferencer::Equals(*from_packed, *m));
    // Reading the packed form and writing it again gives the unpacked bytes, so a message does not
    // come back byte for byte when its sender packed the list. Compare parsed messages, not bytes,
    // in that case.
    EXPECT_EQ(to_hex(from_packed->SerializeAsString()), to_hex(from_hex(c.unpacked)));
  }
}

TEST(SchemasConfig, LayerSitsInsideNetworkConfig) {
  config::NeuralNetworkConfig nn;
  auto* layer = nn.add_layers();
  layer->add_residual_connections(0);
  layer->add_residual_connections(1);
  EXPECT_EQ(to_hex(nn.SerializeAsString()), "0a0428002801");
  // The layer type is nested, so its full name has the outer message in the middle. In C++ it is
  // reachable in this form and also as NeuralNetworkConfig_NeuralNetworkLayer, the name the tables
  // use.
  EXPECT_EQ(config::NeuralNetworkConfig::NeuralNetworkLayer::descriptor()->full_name(),
            "config.NeuralNetworkConfig.NeuralNetworkLayer");
}

TEST(SchemasConfig, BytesFieldIsBase64InJson) {
  config::ONNXConfig onnx;
  ASSERT_TRUE(JsonStringToMessage(R"({"modelSaveName": "m", "modelData": "AAH/"})", &onnx).ok());
  // AAH/ decodes to the three bytes 00 01 ff. The length has to be given, because the data starts
  // with a zero byte and a string built from the pointer alone would be empty.
  EXPECT_EQ(onnx.model_data(), std::string("\x00\x01\xff", 3));
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(onnx, &json).ok());
  EXPECT_NE(json.find("\"modelData\":\"AAH/\""), std::string::npos) << json;
}

// ---- UTF-8: proto2 lenient, proto3 strict ----------------------------------

TEST(SchemasConfig, Proto2StringsAcceptInvalidUtf8WhereProto3Refuses) {
  // The bytes ff and fe occur nowhere in valid UTF-8, so the text is wrong whatever stands around
  // it.
  const std::string bad = "\xff\xfe";
  // field 1, length 2, two bytes that are not UTF-8
  const std::string wire = "\x0a\x02" + bad;

  // One set of bytes serves the three message types. The proto2 parser stores the string as it is,
  // so code that needs valid UTF-8 from a config field has to check for it itself.
  config::ModelConfig model;
  ASSERT_TRUE(model.ParseFromString(wire));
  EXPECT_EQ(model.algorithm(), bad);

  config::KafkaConsumerConfig consumer;
  ASSERT_TRUE(consumer.ParseFromString(wire));
  EXPECT_EQ(consumer.read_topic(), bad);
  // A second pass shows that writing does not refuse or alter the bytes either.
  config::KafkaConsumerConfig again;
  ASSERT_TRUE(again.ParseFromString(consumer.SerializeAsString()));
  EXPECT_EQ(again.read_topic(), bad);

  // DataSource follows the proto3 rule, where a string field with invalid UTF-8 makes the parse
  // fail.
  sources::DataSource source;
  EXPECT_FALSE(source.ParseFromString(wire));
}

// ---- platform job messages --------------------------------------------------

TEST(SchemasConfig, JobMessageWireVectors) {
  config::LearnerConfig learner;
  EXPECT_EQ(learner.SerializeAsString(), "");
  learner.set_predict_workers(0);
  // ParseFromString clears the message before reading, so has_predict_workers afterwards reflects
  // the bytes and not the setter call above.
  ASSERT_TRUE(learner.ParseFromString(learner.SerializeAsString()));
  EXPECT_TRUE(learner.has_predict_workers());
  EXPECT_FALSE(learner.has_update_batch_size());

  config::KafkaProducerConfig producer;
  producer.set_schema_id(5);
  producer.set_write_topic("t");
  EXPECT_EQ(to_hex(producer.SerializeAsString()), "0a01742005");

  config::TrainJobConfig train;
  // Calling mutable_input_config without using its result is enough to set the field: key 12,
  // length 00. A reader can tell such an empty layout from one that was left out.
  train.mutable_input_config();
  EXPECT_EQ(to_hex(train.SerializeAsString()), "1200");
  config::TrainJobConfig train_back;
  ASSERT_TRUE(train_back.ParseFromString(train.SerializeAsString()));
  EXPECT_TRUE(train_back.has_input_config());

  // the three list entries stand between fields 5 and 7, in list order
  config::KolvaneConfig job;
  // initial_model_id is set first but has number 7, so it ends the message as 3a 01 6d; the empty
  // input_config opens it as 2a 00. The entries between them carry key 32, a length of 03 and the
  // algorithm.
  job.set_initial_model_id("m");
  for (const char* a : {"A", "B", "C"}) job.add_model_configs()->set_algorithm(a);
  job.mutable_input_config();
  EXPECT_EQ(to_hex(job.SerializeAsString()), to_hex(from_hex("2a00 32030a0141 32030a0142 32030a0143 3a016d")));
  config::KolvaneConfig job_back;
  ASSERT_TRUE(job_back.ParseFromString(job.SerializeAsString()));
  ASSERT_EQ(job_back.model_configs_size(), 3);
  EXPECT_EQ(job_back.model_configs(2).algorithm(), "C");
}

TEST(SchemasConfig, NoConfigMessageHasRequiredFields) {
  const pb::FileDescriptor* file = config::ModelConfig::descriptor()->file();
  // Counts top-level messages only; the layer type nested in NeuralNetworkConfig is not among
  // them. A message added to config.proto changes this number and also needs a row in the JSON
  // table below, which has 46 rows but is not compared with this count.
  EXPECT_EQ(file->message_type_count(), 46);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // IsInitialized is false while a required field is unset, so a new, empty message that passes
    // has none of its own. A required field would make parsing fail for messages that lack it.
    EXPECT_TRUE(m->IsInitialized()) << d->full_name();
  }
}

// ---- every field of every message, under its JSON name ---------------------

TEST(SchemasConfig, EveryMessageRoundTripsThroughJsonNamingEveryField) {
  // Some rows include zeros and false, such as splitPure, sd and numChildren; explicit presence is
  // what keeps these apart from absent fields. A oneof can hold one member, so the ModelConfig row
  // names hstConfig alone, and the other members are covered by the test of both JSON names above.
  const JsonCase cases[] = {
      {&config::PreProcessorConfig::default_instance(),
       R"({"preprocessorName": "OneHot", "textCategories": [3, 5], "numChildren": 1,
           "ggufModelId": "m.gguf", "maxTokensPerInput": 64, "imageSizes": [32, 32, 3],
           "channelFirst": true})"},
      {&config::MStreamConfig::default_instance(), R"({"numRows": 2, "numBuckets": 1024, "factor": 0.8})"},
      {&config::RCFConfig::default_instance(),
       R"({"timeDecay": 0.1, "numberOfTrees": 50, "outputAfter": -1, "sampleSize": 256})"},
      {&config::HSTConfig::default_instance(), R"({"nTrees": 20, "height": 12, "windowSize": 50})"},
      {&config::HoeffdingClassifierConfig::default_instance(),
       R"({"delta": 1e-7, "tau": 0.05, "gracePeriod": 200, "nClasses": 2, "leafPredMethod": "mc",
           "splitMethod": "gini"})"},
      {&config::HoeffdingRegressorConfig::default_instance(),
       R"({"delta": 1e-7, "tau": 0.05, "gracePeriod": 200, "leafPredMethod": "mean"})"},
      {&config::AMFClassifierConfig::default_instance(),
       R"({"nClasses": 3, "nEstimators": 10, "step": 1.0, "useAggregation": true, "dirichlet": 0.5,
           "splitPure": false})"},
      {&config::AMFRegressorConfig::default_instance(),
       R"({"nEstimators": 10, "step": 1.0, "useAggregation": true, "dirichlet": 0.5})"},
      {&config::FFMClassifierConfig::default_instance(),
       R"({"nFactors": 10, "l1Weight": 0.1, "l2Weight": 0.2, "l1Latent": 0.3, "l2Latent": 0.4,
           "intercept": 0.5, "interceptLr": 0.01, "clipGradient": 1e12})"},
      {&config::FFMRegressorConfig::default_instance(),
       R"({"nFactors": 10, "l1Weight": 0.1, "l2Weight": 0.2, "l1Latent": 0.3, "l2Latent": 0.4,
           "intercept": 0.5, "interceptLr": 0.01, "clipGradient": 1e12})"},
      {&config::SNARIMAXConfig::default_instance(),
       R"({"horizon": 1, "p": 2, "d": 1, "q": 1, "m": 12, "sp": 1, "sd": 0, "sq": 0, "numChildren": 1})"},
      {&config::SGTClassifierConfig::default_instance(),
       R"({"delta": 1e-7, "gracePeriod": 200, "lambda": 0.1, "gamma": 1.0})"},
      {&config::SGTRegressorConfig::default_instance(),
       R"({"delta": 1e-7, "gracePeriod": 200, "lambda": 0.1, "gamma": 1.0})"},
      {&config::MultinomialConfig::default_instance(), R"({"nClasses": 2, "alpha": 1.0})"},
      {&config::GaussianConfig::default_instance(), R"({"nClasses": 2})"},
      {&config::OVRConfig::default_instance(), R"({"nClasses": 3, "numChildren": 1})"},
      {&config::LeveragingBaggingClassifierConfig::default_instance(),
       R"({"nModels": 10, "nClasses": 2, "w": 6.0, "baggingMethod": "bag", "seed": 1, "numChildren": 1})"},
      {&config::HeteroLeveragingBaggingClassifierConfig::default_instance(),
       R"({"nClasses": 2, "w": 6.0, "baggingMethod": "me", "seed": 1, "numChildren": 3})"},
      {&config::AdaBoostClassifierConfig::default_instance(),
       R"({"nModels": 10, "nClasses": 2, "seed": 1, "numChildren": 1})"},
      {&config::HeteroAdaBoostClassifierConfig::default_instance(),
       R"({"nClasses": 2, "seed": 1, "numChildren": 2})"},
      {&config::RandomSamplerConfig::default_instance(),
       R"({"nClasses": 2, "desiredDist": [0.5, 0.5], "samplingMethod": "over", "samplingRate": 1.0,
           "seed": 1, "numChildren": 1})"},
      {&config::RandomProjectionEmbeddingConfig::default_instance(),
       R"({"nEmbeddings": 2, "typeEmbedding": "Gaussian"})"},
      {&config::EmbeddingModelConfig::default_instance(), R"({"numChildren": 2})"},
      {&config::BanditModelSelectionConfig::default_instance(),
       R"({"bandit": "UCB", "metricName": "WindowedMAE"})"},
      {&config::ContextualBanditModelSelectionConfig::default_instance(),
       R"({"contextualbandit": "LinTS", "metricName": "WindowedAccuracy"})"},
      {&config::NeuralNetworkConfig::default_instance(),
       R"({"layers": [{"inputSize": 3, "outputSize": 8, "activation": "relu", "dropout": 0.1,
                       "residualConnections": [0], "useBias": true}],
           "dropout": 0.2, "lossFunction": "mse", "optimizer": "adam", "learningRate": 0.01,
           "batchSize": 64})"},
      {&config::ONNConfig::default_instance(),
       R"({"maxNumHiddenLayers": 3, "qtdNeuronHiddenLayer": 16, "nClasses": 2, "b": 0.99, "n": 0.01,
           "s": 0.2})"},
      {&config::ONNXConfig::default_instance(), R"({"modelSaveName": "m", "modelData": "AAEC"})"},
      {&config::AdaptiveXGBoostConfig::default_instance(),
       R"({"nClasses": 2, "learningRate": 0.3, "maxDepth": 6, "maxWindowSize": 1000, "minWindowSize": 10,
           "maxBuffer": 5, "preTrain": 2, "detectDrift": true, "useUpdater": true, "treesPerTrain": 1,
           "percentUpdateTrees": 0.5})"},
      {&config::AdaptiveLGBMConfig::default_instance(),
       R"({"nClasses": 2, "learningRate": 0.3, "maxDepth": 6, "maxWindowSize": 1000, "minWindowSize": 10,
           "maxBuffer": 5, "preTrain": 2, "detectDrift": true, "useUpdater": true, "treesPerTrain": 1})"},
      {&config::LLAMAEmbeddingModelConfig::default_instance(),
       R"({"ggufModelId": "e.gguf", "maxTokensPerInput": 512})"},
      {&config::LlamaTextConfig::default_instance(), R"({"ggufModelId": "t.gguf", "numChildren": 0})"},
      {&config::ClipEmbeddingConfig::default_instance(), R"({"ggufModelId": "c.gguf", "numChildren": 0})"},
      {&config::PythonConfig::default_instance(),
       R"({"moduleName": "mod", "className": "C", "venvName": "v", "code": "class C: pass"})"},
      {&config::PythonEnsembleConfig::default_instance(),
       R"({"moduleName": "mod", "className": "E", "venvName": "v", "code": "class E: pass"})"},
      {&config::RestAPIClientConfig::default_instance(),
       R"({"serverUrl": "http://localhost:3000/predict", "maxRetries": 3, "connectionTimeout": 10,
           "maxRequestTime": 30})"},
      {&config::GRPCClientConfig::default_instance(),
       R"({"serverUrl": "localhost:50051", "maxRetries": 3, "connectionTimeout": 10000,
           "maxRequestTime": 30000})"},
      {&config::ModelConfig::default_instance(),
       R"({"algorithm": "HST", "numChildren": 0, "hstConfig": {"nTrees": 20, "height": 12, "windowSize": 50}})"},
      {&config::ModelConfigList::default_instance(),
       R"({"modelConfigs": [{"algorithm": "GaussianNB", "numChildren": 0, "gaussianConfig": {"nClasses": 2}}]})"},
      {&config::InputConfig::default_instance(),
       R"({"keyField": "id", "labelField": "y", "numerical": ["a", "b"], "categorical": ["c"],
           "timeTick": "t", "textual": ["x"], "imaginal": ["i"]})"},
      {&config::FeatureRetrievalConfig::default_instance(),
       R"({"sqlStatement": "SELECT a FROM t WHERE id = $1", "placeholderCols": ["id"], "resultCols": ["a"]})"},
      {&config::KafkaProducerConfig::default_instance(),
       R"({"writeTopic": "out", "protoFileName": "output.proto", "protoMessageName": "output.Output",
           "schemaId": 5})"},
      {&config::KafkaConsumerConfig::default_instance(),
       R"({"readTopic": "in", "protoFileName": "input.proto", "protoMessageName": "input.Input",
           "consumerGroup": "g"})"},
      {&config::LearnerConfig::default_instance(),
       R"({"predictWorkers": 4, "updateBatchSize": 64, "synchronizationMethod": "sync"})"},
      {&config::KolvaneConfig::default_instance(),
       R"({"brokers": "kafka:9092",
           "featConsumer": {"readTopic": "f", "protoFileName": "a.proto", "protoMessageName": "a.A",
                            "consumerGroup": "g"},
           "outputProducer": {"writeTopic": "o", "protoFileName": "output.proto",
                              "protoMessageName": "output.Output", "schemaId": 1},
           "labelConsumer": {"readTopic": "l", "protoFileName": "b.proto", "protoMessageName": "b.B",
                             "consumerGroup": "g"},
           "inputConfig": {"keyField": "id", "labelField": "y", "numerical": ["a"], "categorical": ["c"],
                           "timeTick": "t", "textual": ["x"], "imaginal": ["i"]},
           "modelConfigs": [{"algorithm": "GaussianNB", "numChildren": 0, "gaussianConfig": {"nClasses": 2}}],
           "initialModelId": "m1", "apiPort": 8000, "arrowPort": 8001,
           "featureRetrieval": {"sqlStatement": "SELECT 1", "placeholderCols": ["id"], "resultCols": ["a"]},
           "combinedProducer": {"writeTopic": "c", "protoFileName": "c.proto", "protoMessageName": "c.C",
                                "schemaId": 2},
           "combinedConsumer": {"readTopic": "c", "protoFileName": "c.proto", "protoMessageName": "c.C",
                                "consumerGroup": "g2"},
           "learnerConfig": {"predictWorkers": 4, "updateBatchSize": 64, "synchronizationMethod": "sync"},
           "fullyQualifiedModelName": "ns.model"})"},
      {&config::TrainJobConfig::default_instance(),
       R"({"initialModelKey": "k",
           "inputConfig": {"keyField": "id", "labelField": "y", "numerical": ["a"], "categorical": ["c"],
                           "timeTick": "t", "textual": ["x"], "imaginal": ["i"]},
           "modelConfigs": [{"algorithm": "GaussianNB", "numChildren": 0, "gaussianConfig": {"nClasses": 2}}],
           "modelName": "model", "versionName": "v1"})"},
  };
  for (const JsonCase& c : cases) expect_full_json_round_trip(c);
}

}  // namespace
