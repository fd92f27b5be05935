// The contract checks (contract.hpp) over the windowed boosters.

#include "contract.hpp"

#if KOLVANE_WITH_XGBOOST || KOLVANE_WITH_LIGHTGBM

#if KOLVANE_WITH_XGBOOST
#include "algorithms/xgboost/xgboost.hpp"
#endif
#if KOLVANE_WITH_LIGHTGBM
#include "algorithms/lightgbm/lgbm.hpp"
#endif

namespace ko::testing {

namespace samples {

// The windowed boosters: windows of 8 doubling to 32 with drift detection and
// an early swap of boosters, and 3 classes in windows of 12 that refresh (or
// refit) their trees.
template <class B>
struct WindowedBooster {
    // The index into this list is the variant number passed to make(), record() and refused(), so
    // the texts must stay in step with the values in make().
    static constexpr const char* variants[] = {"2 classes, windows 8 to 32, swap at batch 3, drift",
                                               "3 classes, windows of 50, trees updated"};
    static std::unique_ptr<B> make(std::size_t variant) {
        // The constructors of the boosters differ by a trailing float, and if constexpr compiles
        // just the branch that fits B. The first eleven values are the same in both branches and
        // have to stay so, since one list of variants describes both.
        if constexpr (std::is_constructible_v<B, int, int, float, int, int, int, int, int, bool, bool, int, float>) {
            if (variant == 0) return std::make_unique<B>(2, 3, 0.3f, 3, 32, 8, 3, 1, true, false, 2, 0.0f);
            return std::make_unique<B>(3, 3, 0.5f, 2, 50, 0, 50, 2, false, true, 1, 0.5f);
        } else {
            if (variant == 0) return std::make_unique<B>(2, 3, 0.3f, 3, 32, 8, 3, 1, true, false, 2);
            return std::make_unique<B>(3, 3, 0.5f, 2, 50, 0, 50, 2, false, true, 1);
        }
    }
    // The class count, 2 or 3, repeats the one in make(); more classes here would yield labels the
    // model refuses.
    static input_data record(std::size_t variant, std::size_t i) {
        return forest_record(i, variant == 0 ? 2 : 3, false);
    }
    // With windows of 50, 110 records are two windows and ten rows over. If windows double from 8
    // and no drift resets them, 8 + 16 + 32 + 32 = 88 records fill four windows and 22 are left.
    static constexpr std::size_t warm_up = 110;
    static constexpr std::size_t follow_up = 50;
    // Checked without drift detection in boosters_test.cpp.
    static constexpr const char* skip_goes_on_after_load =
        "an ADWIN's window is not stored: a loaded detector starts with an empty window";
    static std::vector<Refusal> refused(std::size_t variant) {
        // Labels count from 0, so the class count itself is the first label out of range: 2.0 for
        // two classes, 3.0 for three.
        const float classes = variant == 0 ? 2.0f : 3.0f;
        return {
            {"two of three numeric values", labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"four numeric values", labelled({0.1f, 0.2f, 0.3f, 0.4f}, {}, 0.0f)},
            {"a label one past the classes", labelled({0.1f, 0.2f, 0.3f}, {}, classes), false},
            {"a label of -1", labelled({0.1f, 0.2f, 0.3f}, {}, -1.0f), false},
            {"a fractional label", labelled({0.1f, 0.2f, 0.3f}, {}, 0.5f), false},
            {"a NaN label", labelled({0.1f, 0.2f, 0.3f}, {}, std::nanf("")), false},
        };
    }
    static std::vector<BadState<B>> bad_states() {
        return {
            {"a window of 0",
             [](B& m) {
                 // Both sizes are cleared, so they agree with each other and the zero is the fault
                 // under test.
                 m.window_size = 0;
                 m.dynamic_window_size = 0;
                 return m.serialize();
             }},
            {"a buffered row cut short",
             [](B& m) {
                 // A row has three values, so a single extra one leaves the buffer at a length
                 // that is no multiple of three.
                 m.x_buffer.push_back(0.5f);
                 return m.serialize();
             }},
            {"a buffered label out of range",
             [](B& m) {
                 // A whole row goes in with its label, so the lengths agree. The label 7 is past
                 // the classes of both variants.
                 m.x_buffer.insert(m.x_buffer.end(), {0.1f, 0.2f, 0.3f});
                 m.y_buffer.push_back(7.0f);
                 return m.serialize();
             }},
            {"one class",
             [](B& m) {
                 m.n_classes = 1;
                 return m.serialize();
             }},
            {"drift detection without a detector",
             [](B& m) {
                 // The flag is set as well, because a model built without drift detection would
                 // otherwise be consistent without a detector.
                 m.drift_detector.reset();
                 m.detect_drift = true;
                 return m.serialize();
             }},
            // A drift leaves fewer rows than the window before it, which is
            // at most the largest window.
            {"a buffer holding the largest window",
             [](B& m) {
                 // For windows of 8 to 32 this is max(32, 8) = 32 rows; with no smallest window
                 // and a largest of 50 it is 50.
                 fill_buffer(m, static_cast<std::size_t>(std::max(m.max_window_size, reset_window(m))));
                 return m.serialize();
             }},
            {"a full window in the buffer without drift detection",
             [](B& m) {
                 m.drift_detector.reset();
                 m.detect_drift = false;
                 // The window is put back to the size a drift would leave, so the missing drift
                 // detection is what makes a full buffer impossible.
                 m.window_size = m.dynamic_window_size = reset_window(m);
                 fill_buffer(m, static_cast<std::size_t>(m.window_size));
                 return m.serialize();
             }},
            {"a full window in the buffer of a window no drift left",
             [](B& m) {
                 // Twice the reset size, 16 where the smallest window is 8, cannot be the window a
                 // drift has just left, so a full buffer has no explanation.
                 m.window_size = m.dynamic_window_size = 2 * reset_window(m);
                 fill_buffer(m, static_cast<std::size_t>(m.window_size));
                 return m.serialize();
             }},
        };
    }
    // A smallest window of 0 means there is none, and the largest one is used: 8 and 32 give 8,
    // while 0 and 50 give 50.
    static int32_t reset_window(const B& m) { return m.min_window_size > 0 ? m.min_window_size : m.max_window_size; }
    // Buffered rows of class 0, up to `rows` of them.
    static void fill_buffer(B& m, std::size_t rows) {
        // Rows are added and none removed, so a buffer that is already long enough stays as it is.
        // Values and label go in together, which keeps x_buffer at three values per label.
        while (m.y_buffer.size() < rows) {
            m.x_buffer.insert(m.x_buffer.end(), {0.1f, 0.2f, 0.3f});
            m.y_buffer.push_back(0.0f);
        }
    }
};

}  // namespace samples

#if KOLVANE_WITH_XGBOOST
template <>
struct Sample<AdaptiveXGBoost> : samples::WindowedBooster<AdaptiveXGBoost> {
    static constexpr std::string_view name = "AdaptiveXGBoost";
    // Learning refuses infinite values; prediction takes them.
    static std::vector<Refusal> refused(std::size_t variant) {
        // This function hides the one of the base, so the shared cases have to be fetched by a
        // qualified call.
        auto out = samples::WindowedBooster<AdaptiveXGBoost>::refused(variant);
        const float inf = std::numeric_limits<float>::infinity();
        out.push_back({"an infinite value", samples::labelled({0.1f, inf, 0.3f}, {}, 0.0f), false});
        out.push_back({"a value of -inf", samples::labelled({-inf, 0.2f, 0.3f}, {}, 1.0f), false});
        return out;
    }
    static std::vector<BadState<AdaptiveXGBoost>> bad_states() {
        auto out = samples::WindowedBooster<AdaptiveXGBoost>::bad_states();
        out.push_back({"a booster image that is no booster", [](AdaptiveXGBoost& m) {
                           // The hooks run first and to_bytes() is called directly, so the damaged
                           // image is written as it stands. Going through serialize() could let
                           // the hooks replace it with a good one.
                           m.serialize_hooks();
                           m.booster_bytes = "not a booster";
                           return ko::persist::to_bytes(m);
                       }});
        out.push_back({"a refresh share above 1", [](AdaptiveXGBoost& m) {
                           m.percent_update_trees = 2.0f;
                           return m.serialize();
                       }});
        out.push_back({"no rounds per mini-batch", [](AdaptiveXGBoost& m) {
                           m.trees_per_train = 0;
                           return m.serialize();
                       }});
        out.push_back({"a negative learning rate", [](AdaptiveXGBoost& m) {
                           m.learning_rate = -0.3f;
                           return m.serialize();
                       }});
        out.push_back({"no depth limit", [](AdaptiveXGBoost& m) {
                           // XGBoost itself reads a depth of 0 as unlimited, so the wrapper has to
                           // refuse the value on its own.
                           m.max_depth = 0;
                           return m.serialize();
                       }});
        return out;
    }
};
#endif

#if KOLVANE_WITH_LIGHTGBM
template <>
struct Sample<AdaptiveLGBM> : samples::WindowedBooster<AdaptiveLGBM> {
    static constexpr std::string_view name = "AdaptiveLGBM";
    static std::vector<BadState<AdaptiveLGBM>> bad_states() {
        auto out = samples::WindowedBooster<AdaptiveLGBM>::bad_states();
        out.push_back({"a booster text that is no booster", [](AdaptiveLGBM& m) {
                           // As for the XGBoost image, the hooks have to run before the text is
                           // damaged, and to_bytes() then stores it unchanged.
                           m.serialize_hooks();
                           m.booster_model = "not a booster";
                           return ko::persist::to_bytes(m);
                       }});
        out.push_back({"parameters of another class count", [](AdaptiveLGBM& m) {
                           // The leading space separates the entry from the one before it. Five
                           // classes match neither variant, while n_classes keeps its value.
                           m.booster_params += " num_class=5";
                           return m.serialize();
                       }});
        out.push_back({"a learning rate of 0", [](AdaptiveLGBM& m) {
                           m.learning_rate = 0.0f;
                           // The parameters as a model of that rate would have them.
                           const std::string old_rate = "learning_rate=0.3 ";
                           // The member and the text change together, so the zero rate is the
                           // fault and not a disagreement. The search text fits the first
                           // variant's rate of 0.3: if it is absent, find() gives npos and
                           // replace() throws std::out_of_range, so a new rate in make() must be
                           // carried over here.
                           m.booster_params.replace(m.booster_params.find(old_rate), old_rate.size(),
                                                    "learning_rate=0 ");
                           return m.serialize();
                       }});
        return out;
    }
};
#endif

namespace {

#if KOLVANE_WITH_XGBOOST && KOLVANE_WITH_LIGHTGBM
KO_CONTRACT_CLASSES(Model, AdaptiveXGBoost, AdaptiveLGBM);
#elif KOLVANE_WITH_XGBOOST
KO_CONTRACT_CLASSES(Model, AdaptiveXGBoost);
#else
// The outer condition guarantees at least one library, so this branch means LightGBM without
// XGBoost.
KO_CONTRACT_CLASSES(Model, AdaptiveLGBM);
#endif

}  // namespace
}  // namespace ko::testing

#endif  // KOLVANE_WITH_XGBOOST || KOLVANE_WITH_LIGHTGBM
