// The part factories: preprocessors (with the widening of the record layout
// by the features they add), windowed metrics, bandits and contextual bandits.
// The preprocessor and bandit rows come from the families (collected_rows.hpp).
#include "catalogue/part_factory.hpp"

#include <stdexcept>
#include <string>

#include "catalogue/families.hpp"
#include "collected_rows.hpp"
#include "common/diagnostics.hpp"
#include "common/metrics/metric.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_auc.hpp"
#include "common/metrics/windowed_error.hpp"
#include "factory_support.hpp"

namespace {

using ko::catalogue::collect::kPreProcessorRows;

// Computed at compile time and held in static storage, so the span that preprocessor_rows()
// returns stays valid for the whole run.
constexpr auto kPreProcessorRowFamilies = ko::catalogue::collect::families_of(kPreProcessorRows);

// The bandits of the families that make them; empty for a name none knows.
template <class F, bool in_build>
Bandit* bandit_of(int32_t n_arms, std::string_view name) {
    // The condition depends on the template's parameters, so the branch not taken is not
    // instantiated: a family that has no build_bandit, or is not in this build, still compiles and
    // yields null.
    if constexpr (in_build && requires { &F::build_bandit; })
        return F::build_bandit(n_arms, name);
    else
        return nullptr;
}

// Works as bandit_of does, for families that offer build_contextual_bandit. Null tells the caller
// to ask the next family.
template <class F, bool in_build>
ContextualBandit* contextual_bandit_of(int32_t n_arms, int32_t n_features, std::string_view name) {
    if constexpr (in_build && requires { &F::build_contextual_bandit; })
        return F::build_contextual_bandit(n_arms, n_features, name);
    else
        return nullptr;
}

using ko::factory::given;

}  // namespace

std::span<const ko::catalogue::RowFamily> ko::catalogue::preprocessor_rows() { return kPreProcessorRowFamilies; }

// Hands the request to the first row whose name matches exactly. A name that no row has is
// reported on the error channel and answered with null, so callers must test the result.
std::unique_ptr<PreProcessor> createPreProcessorFromConfig(const config::PreProcessorConfig& settings,
                                                           int32_t numeric_count, int32_t /*image_count*/,
                                                           config::InputConfig& layout) {
    ko::factory::PreProcessorRequest request{settings, numeric_count, layout};
    for (const auto& row : kPreProcessorRows) {
        if (row.name != settings.preprocessor_name()) continue;
        // Must come before the build: a known name whose family is absent throws here, and so is
        // not reported as not implemented.
        ko::factory::require_built(row.family, row.name);
        return row.build(request);
    }
    ko::diag::line(ko::diag::Channel::err, "Preprocessor not implemented: " + settings.preprocessor_name());
    return nullptr;
}

// Allocates a new metric that the caller must own; Node::metric wraps it in a unique_ptr at once.
// An unknown or empty name throws, so the result is not null.
ko::algo::metrics::Metric* createMetricFromConfig(std::string_view metric_name) {
    using namespace ko::algo::metrics;
    if (metric_name == "WindowedAUC") return new WindowedAUC();
    if (metric_name == "WindowedMAE") return new WindowedMAE();
    if (metric_name == "WindowedAccuracy") return new WindowedAccuracy();
    if (metric_name == "WindowedMSE") return new WindowedMSE();
    if (metric_name == "WindowedRMSE") return new WindowedRMSE();
    throw std::runtime_error("invalid metric: " + given(metric_name, "metricName") +
                             " (metricName takes \"WindowedAUC\", \"WindowedMAE\", \"WindowedAccuracy\", "
                             "\"WindowedMSE\" or \"WindowedRMSE\")");
}

// Asks the families in list order and returns the first bandit made, as a raw pointer for the
// caller to own. It throws when all of them answer null.
Bandit* createBanditFromConfig(int32_t n_arms, std::string_view name) {
// Expands to one if statement per family. made lives only inside its own if, so the repeated
// expansions do not clash, and in_build becomes a template argument, so it must be a constant
// expression.
#define KOLVANE_BANDIT_OF(family, option, in_build) \
    if (Bandit* made = bandit_of<ko::families::family, (in_build) != 0>(n_arms, name)) return made;
    KOLVANE_FAMILIES(KOLVANE_BANDIT_OF)
#undef KOLVANE_BANDIT_OF
    throw std::runtime_error("invalid bandit: " + given(name, "bandit") +
                             " (BanditModelSelection's bandit takes \"EpsGreedy\", \"UCB\" or \"GaussianTS\")");
}

// The same search as for bandits, but an unanswered name returns null instead of throwing;
// Node::contextual_bandit turns that null into the refusal.
ContextualBandit* createContextualBanditFromConfig(int32_t n_arms, int32_t n_features, std::string_view name) {
#define KOLVANE_CONTEXTUAL_BANDIT_OF(family, option, in_build)                                                   \
    if (ContextualBandit* made = contextual_bandit_of<ko::families::family, (in_build) != 0>(n_arms, n_features, \
                                                                                              name))            \
        return made;
    KOLVANE_FAMILIES(KOLVANE_CONTEXTUAL_BANDIT_OF)
#undef KOLVANE_CONTEXTUAL_BANDIT_OF
    return nullptr;
}
