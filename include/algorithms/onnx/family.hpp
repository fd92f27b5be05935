#pragma once

// The onnx family as the catalogue sees it (common/family.hpp). ONNX models over ONNX Runtime.

#include "algorithms/onnx/onnx.hpp"
#include "common/family.hpp"

namespace ko::families {

struct onnx {
    using model_classes = ko::persist::class_list<ONNXModel>;
    static constexpr std::string_view model_rows[] = {"ONNX"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {config::ModelConfig::kOnnxConfig};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
