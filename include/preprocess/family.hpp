/*
 * Ties the preprocessing classes to the catalogue through two kinds of compile-time data: lists of
 * classes, and tables pairing a name with the function that builds the object. The model table
 * also carries a config kind per row. Builders are only declared here, and the tables hold their
 * addresses.
 */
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
    // A preprocessor in front of the model of the next entry.
    static std::unique_ptr<Model> build_preprocessor_model(const ko::factory::ModelNode& node);
    // Must follow the builder's declaration: an in-class static initialiser sees only members
    // declared before it.
    static constexpr ko::factory::ModelRow model_rows[] = {
        {"PreProcessor", config::ModelConfig::kPreprocessorConfig, &build_preprocessor_model},
    };
    // Unlike a model's node, the request comes by non-const reference, so a builder can change it.
    static std::unique_ptr<PreProcessor> build_min_max(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_normal(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_robust(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_label(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_one_hot(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_target(ko::factory::PreProcessorRequest& request);
    static std::unique_ptr<PreProcessor> build_frequency(ko::factory::PreProcessorRequest& request);
    // With 5 declared categories, ln(6 / 0.693) = 2.16 gives 3 columns per text field.
    static std::unique_ptr<PreProcessor> build_binary(ko::factory::PreProcessorRequest& request);
    // ImageToNumeric's constructor takes the output's numeric total: 5 own values and two 8 x 8 x
    // 3 images make 5 + 2 x 192 = 389.
    static std::unique_ptr<PreProcessor> build_image_to_numeric(ko::factory::PreProcessorRequest& request);
    // Row names differ from class names (MinMax, MinMaxScaler), and PCA has no row, so neither
    // list can be derived from the other.
    static constexpr ko::factory::PreProcessorRow preprocessor_rows[] = {
        {"MinMax", &build_min_max},
        {"Normal", &build_normal},
        {"Robust", &build_robust},
        {"Label", &build_label},
        {"OneHot", &build_one_hot},
        {"Target", &build_target},
        {"Frequency", &build_frequency},
        {"Binary", &build_binary},
        {"ImageToNumeric", &build_image_to_numeric},
    };
};

}  // namespace ko::families
