/*
 * Builds one flat class_list per hierarchy at compile time from the lists that the family structs
 * declare. KOLVANE_FAMILIES applies a per-hierarchy macro to the families, and each expansion
 * passes a family and its build flag to a selector that yields the family's list or an empty one.
 * concat then folds these lists into one. Every expansion starts with a comma, so the empty
 * class_list written before KOLVANE_FAMILIES must stay: it is the first argument, and the whole
 * result when no family contributes.
 */
#pragma once

// Every persisted class of every hierarchy, one list per hierarchy. The
// registries that loading searches and the contract tests both derive from
// these lists. A family's classes join them from its family.hpp
// (common/family.hpp) when the family is in this build; the core's metrics
// and drift detectors are listed here.

#include <type_traits>

#include "catalogue/family_headers.hpp"
#include "catalogue/family_list.hpp"
#include "common/drift/adwin.hpp"
#include "common/drift/ddm.hpp"
#include "common/drift/eddm.hpp"
#include "common/drift/fhddm.hpp"
#include "common/drift/hddm_a.hpp"
#include "common/drift/hddm_w.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_auc.hpp"
#include "common/metrics/windowed_error.hpp"
#include "common/persist/registry.hpp"

namespace ko::catalogue {

namespace collect {

// Reached with no arguments, but also when a leading argument is not a class_list, which gives an
// empty list instead of a compile error. Pass class_lists only.
template <class... Lists>
struct concat {
    using type = ko::persist::class_list<>;
};
// Ends the recursion: the one list left is the result.
template <class... A>
struct concat<ko::persist::class_list<A...>> {
    using type = ko::persist::class_list<A...>;
};
// Merges the first two lists and recurses, so order is kept and duplicates stay. Lists <>,
// <SGTClassifier, SGTRegressor>, <AdaptiveXGBoost> become <SGTClassifier, SGTRegressor>,
// <AdaptiveXGBoost>, then one list of three.
template <class... A, class... B, class... Rest>
struct concat<ko::persist::class_list<A...>, ko::persist::class_list<B...>, Rest...> {
    using type = typename concat<ko::persist::class_list<A..., B...>, Rest...>::type;
};

// A family's list of one hierarchy; empty where it has none or is not built.
#define KOLVANE_FAMILY_CLASSES(member)                                        \
    template <class Family, bool in_build>                                    \
    struct member##_of {                                                      \
        using type = ko::persist::class_list<>;                               \
    };                                                                        \
    template <class Family>                                                   \
        requires requires { typename Family::member; }                        \
    struct member##_of<Family, true> {                                        \
        using type = typename Family::member;                                 \
    };
// Defines model_classes_of. With in_build false the family's members are never looked up, so a
// declaration of its struct is enough. With true, stochastic_gradient_tree gives its two classes
// here but an empty list from bandit_classes_of. A misspelt member name in a family also gives an
// empty list, without an error.
KOLVANE_FAMILY_CLASSES(model_classes)
KOLVANE_FAMILY_CLASSES(preprocessor_classes)
KOLVANE_FAMILY_CLASSES(bandit_classes)
KOLVANE_FAMILY_CLASSES(contextual_bandit_classes)
#undef KOLVANE_FAMILY_CLASSES

#define KOLVANE_MODEL_CLASSES(family, option, in_build) \
    , typename collect::model_classes_of<ko::families::family, (in_build) != 0>::type
#define KOLVANE_PREPROCESSOR_CLASSES(family, option, in_build) \
    , typename collect::preprocessor_classes_of<ko::families::family, (in_build) != 0>::type
#define KOLVANE_BANDIT_CLASSES(family, option, in_build) \
    , typename collect::bandit_classes_of<ko::families::family, (in_build) != 0>::type
#define KOLVANE_CONTEXTUAL_BANDIT_CLASSES(family, option, in_build) \
    , typename collect::contextual_bandit_classes_of<ko::families::family, (in_build) != 0>::type

}  // namespace collect

using ModelClasses =
    collect::concat<ko::persist::class_list<> KOLVANE_FAMILIES(KOLVANE_MODEL_CLASSES)>::type;
using PreProcessorClasses =
    collect::concat<ko::persist::class_list<> KOLVANE_FAMILIES(KOLVANE_PREPROCESSOR_CLASSES)>::type;
using BanditClasses = collect::concat<ko::persist::class_list<> KOLVANE_FAMILIES(KOLVANE_BANDIT_CLASSES)>::type;
using ContextualBanditClasses =
    collect::concat<ko::persist::class_list<> KOLVANE_FAMILIES(KOLVANE_CONTEXTUAL_BANDIT_CLASSES)>::type;

#undef KOLVANE_MODEL_CLASSES
#undef KOLVANE_PREPROCESSOR_CLASSES
#undef KOLVANE_BANDIT_CLASSES
#undef KOLVANE_CONTEXTUAL_BANDIT_CLASSES

using MetricClasses =
    ko::persist::class_list<ko::algo::metrics::WindowedAccuracy, ko::algo::metrics::WindowedRMSE,
                            ko::algo::metrics::WindowedMAE, ko::algo::metrics::WindowedMSE,
                            ko::algo::metrics::WindowedAUC>;

using DriftClasses = ko::persist::class_list<ADWIN, DDM, EDDM, FHDDM, HDDM_A, HDDM_W>;

}  // namespace ko::catalogue
