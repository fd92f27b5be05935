#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "config.pb.h"

class PreProcessor;
class Bandit;
class ContextualBandit;
namespace ko::algo::metrics {
class Metric;
}

// Builders of the parts that some model nodes own besides child models. Names
// are compared exactly and case-sensitively. The caller owns what is returned.

// The preprocessor of a "PreProcessor" node. Features the preprocessor adds
// are announced by appending one name per feature to `layout.numerical`, so
// the child behind it is built for the widened record. Returns an empty
// pointer (after a line on standard error) for an unknown name, which the
// model factory refuses naming the names it takes; throws
// std::runtime_error "not available in this build: NAME" for a preprocessor
// whose family this build left out (see catalogue/families.hpp).
// `image_count` is accepted for the callers' sake; the layout carries it too.
std::unique_ptr<PreProcessor> createPreProcessorFromConfig(const config::PreProcessorConfig& settings,
                                                           int32_t numeric_count, int32_t image_count,
                                                           config::InputConfig& layout);

// Throws std::runtime_error "invalid metric: <name> (metricName takes ...)"
// for an unknown name, naming the names it takes.
ko::algo::metrics::Metric* createMetricFromConfig(std::string_view metric_name);

// Throws std::runtime_error "invalid bandit: <name> (BanditModelSelection's
// bandit takes ...)" for an unknown name, naming the names it takes.
Bandit* createBanditFromConfig(int32_t n_arms, std::string_view name);

// Returns an empty pointer for an unknown name (which the model factory
// refuses, naming the names it takes).
ContextualBandit* createContextualBanditFromConfig(int32_t n_arms, int32_t n_features, std::string_view name);

// The layout's widening, kMaxNumericalFields and append_field_feature_names,
// is common/layout_widening.hpp's; the bits per text field of the binary
// encoder, binary_encoder_bits, are the encoder's (preprocess/binary.hpp), so
// that the widening and the encoder cannot disagree.
