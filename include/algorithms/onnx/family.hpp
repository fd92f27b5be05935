#pragma once

// The onnx family as the catalogue sees it (common/family.hpp). ONNX models over ONNX Runtime.

#include "algorithms/onnx/onnx.hpp"
#include "common/family.hpp"

namespace ko::families {

struct onnx {
    using model_classes = ko::persist::class_list<ONNXModel>;
    static constexpr std::string_view model_rows[] = {"ONNX"};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
};

}  // namespace ko::families
