// The contract checks (contract.hpp) over the ONNX models.

#include "contract.hpp"

#if KOLVANE_WITH_ONNXRUNTIME

#include "algorithms/onnx/onnx.hpp"
#include "onnx_models.hpp"

namespace ko::testing {

// Small networks over 4 values: a regressor over a symbolic batch dimension and
// a classifier with a label and probabilities. Most of their bytes are weights,
// so that most damaged images still hold a model. Neither learns.
template <>
struct Sample<ONNXModel> {
    static constexpr std::string_view name = "ONNXModel";
    static constexpr const char* variants[] = {"a regressor over [-1, 4]", "a classifier: label and 3 probabilities"};
    static std::unique_ptr<ONNXModel> make(std::size_t variant) {
        static const std::string models[] = {onnx_model("network(-1, 0)"), onnx_model("network(1, 3)")};
        return std::unique_ptr<ONNXModel>(ONNXModel::fromModelData(models[variant]));
    }
    static input_data record(std::size_t, std::size_t i) {
        const float x = static_cast<float>(i);
        return samples::labelled({samples::fraction(x * 0.37f), samples::fraction(x * 0.61f) - 0.5f, 1.0f / (1.0f + x), -0.25f}, {},
                        static_cast<float>(i % 2));
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 4;
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"three numeric values", samples::labelled({0.1f, 0.2f, 0.3f}, {}, 0.0f)},
            {"five numeric values", samples::labelled({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {}, 0.0f)},
        };
    }
    static std::vector<BadState<ONNXModel>> bad_states() {
        return {
            {"neither model bytes nor a name",
             [](ONNXModel& m) {
                 m.model_data.clear();
                 return m.serialize();
             }},
            {"bytes that are no ONNX model",
             [](ONNXModel& m) {
                 m.model_data = "not a model";
                 return m.serialize();
             }},
            {"a model with two inputs",
             [](ONNXModel& m) {
                 m.model_data = onnx_model("two_inputs()");
                 return m.serialize();
             }},
        };
    }
};

namespace {

KO_CONTRACT_CLASSES(Model, ONNXModel);

}  // namespace
}  // namespace ko::testing

#endif  // KOLVANE_WITH_ONNXRUNTIME
