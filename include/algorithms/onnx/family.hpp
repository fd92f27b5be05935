#pragma once

// The onnx family as the catalogue sees it (common/family.hpp). ONNX models over ONNX Runtime.

#include "algorithms/onnx/onnx.hpp"
#include "common/family.hpp"

namespace ko::families {

struct onnx {
    using model_classes = ko::persist::class_list<ONNXModel>;
    static std::unique_ptr<Model> build_onnx(const ko::factory::ModelNode& node);
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"ONNX", config::ModelConfig::kOnnxConfig, &build_onnx},
    };
};

}  // namespace ko::families
