#pragma once

// The preprocess family as the catalogue sees it (common/family.hpp). The preprocessors, and the
// node that puts one in front of a model.

#include "common/family.hpp"
#include "preprocess/binary.hpp"
#include "preprocess/frequency.hpp"
#include "preprocess/image.hpp"
#include "preprocess/label.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/onehot.hpp"
#include "preprocess/pca.hpp"
#include "preprocess/preprocessor.hpp"
#include "preprocess/robust.hpp"
#include "preprocess/target.hpp"

namespace ko::families {

struct preprocess {
    using model_classes = ko::persist::class_list<PreProcessorModel>;
    using preprocessor_classes =
        ko::persist::class_list<Binary, Frequency, MinMaxScaler, NormalScaler, RobustScaler, Target, Label, OneHot,
                                PCA, ImageToNumeric>;
    static constexpr std::string_view model_rows[] = {"PreProcessor"};
    // The member of ModelConfig's settings that each row reads, in the order of model_rows.
    static constexpr config::ModelConfig::ModelConfigCase model_row_settings[] = {
        config::ModelConfig::kPreprocessorConfig};
    static constexpr std::string_view preprocessor_rows[] = {
        "MinMax", "Normal", "Robust", "Label", "OneHot", "Target", "Frequency", "Binary", "ImageToNumeric"};
    static std::unique_ptr<Model> build_model(const ko::factory::ModelNode& node);
    static std::unique_ptr<PreProcessor> build_preprocessor(ko::factory::PreProcessorRequest& request);
};

}  // namespace ko::families
