// The contract checks (contract.hpp) over the windowed metrics and the drift detectors.

#include "contract.hpp"

#include "common/drift/adwin.hpp"
#include "common/drift/ddm.hpp"
#include "common/drift/eddm.hpp"
#include "common/drift/fhddm.hpp"
#include "common/drift/hddm_a.hpp"
#include "common/drift/hddm_w.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_auc.hpp"
#include "common/metrics/windowed_error.hpp"

namespace ko::testing {

// ---- metrics ------------------------------------------------------------------------------------

namespace samples {

// Builds the output with a score and no class probabilities, which is the form the error metrics
// and the AUC are fed here.
inline Observation scored(float label, float score) {
    Observation o;
    o.label = label;
    o.output.set_score(score);
    return o;
}

// Labels and scores of an averaging error metric.
inline Observation error_observation(std::size_t i) {
    // Labels run through 0, 0.5, 1, 1.5 and 2, scores through -0.25, 0.75 and 1.75, and the pairs
    // repeat after 15 records. For i = 7 the label is 1.0 and the score 0.75, an error of 0.25.
    // The offset of a quarter keeps a score from equalling a label, and these values are exact in
    // binary floating point.
    return scored(0.5f * static_cast<float>(i % 5), static_cast<float>(i % 3) - 0.25f);
}

}  // namespace samples

template <>
struct Sample<ko::algo::metrics::WindowedAccuracy> {
    static constexpr std::string_view name = "WindowedAccuracy";
    static constexpr const char* variants[] = {"default"};
    static constexpr const char* skip_bad_states = "every stored count is usable";
    static std::unique_ptr<ko::algo::metrics::WindowedAccuracy> make(std::size_t) {
        return std::make_unique<ko::algo::metrics::WindowedAccuracy>();
    }
    // Three classes; the most probable one is right about every other time.
    static Observation record(std::size_t, std::size_t i) {
        Observation o;
        // Integer division turns the probabilities by one class after two records, while the label
        // moves on with each. At i = 2 class 0 has the 0.5 but the label is 2, a miss; at i = 3
        // class 0 still has it and the label is 0, a hit. The hits fall on the odd indices.
        o.label = static_cast<float>(i % 3);
        const float p[] = {0.2f, 0.5f, 0.3f};
        // Probabilities are appended in class order, so the position in the list is the class
        // number.
        for (std::size_t c = 0; c < 3; ++c) o.output.add_class_probabilities(p[(c + i / 2) % 3]);
        return o;
    }
    static constexpr std::size_t warm_up = 7;
    static constexpr std::size_t follow_up = 24;
};

namespace samples {

// The three windowed error metrics learn from the same stream.
template <class M>
struct ErrorMetric {
    static constexpr const char* variants[] = {"default"};
    static constexpr const char* skip_bad_states = "every stored count and sum is usable";
    static std::unique_ptr<M> make(std::size_t) { return std::make_unique<M>(); }
    // The variant is ignored, as there is a single one. Sharing one stream means a change to
    // error_observation() alters the input of the three error metrics at once.
    static Observation record(std::size_t, std::size_t i) { return error_observation(i); }
    static constexpr std::size_t warm_up = 7;
    static constexpr std::size_t follow_up = 24;
};

}  // namespace samples

// The base supplies everything except the name, which has to differ between the error metrics.
template <>
struct Sample<ko::algo::metrics::WindowedMAE> : samples::ErrorMetric<ko::algo::metrics::WindowedMAE> {
    static constexpr std::string_view name = "WindowedMAE";
};

template <>
struct Sample<ko::algo::metrics::WindowedMSE> : samples::ErrorMetric<ko::algo::metrics::WindowedMSE> {
    static constexpr std::string_view name = "WindowedMSE";
};

template <>
struct Sample<ko::algo::metrics::WindowedRMSE> : samples::ErrorMetric<ko::algo::metrics::WindowedRMSE> {
    static constexpr std::string_view name = "WindowedRMSE";
};

template <>
struct Sample<ko::algo::metrics::WindowedAUC> {
    static constexpr std::string_view name = "WindowedAUC";
    static constexpr const char* variants[] = {"window 1000", "window 3"};
    static constexpr const char* skip_bad_states = "every stored window size and count is usable";
    // Two checks are skipped for the same cause: the bytes hold no window. A reloaded metric
    // therefore cannot repeat the values of the one it was saved from once records have been
    // learned.
    static constexpr const char* skip_reload_trained =
        "the window is not stored: a loaded metric restarts its positive count with it";
    static constexpr const char* skip_goes_on_after_load = "the window is not stored: a loaded metric starts empty";
    static std::unique_ptr<ko::algo::metrics::WindowedAUC> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<ko::algo::metrics::WindowedAUC>();
        // A window of 3 is passed several times over by the 9 warm-up records, while the default
        // window of 1000 is still far from full after the follow-up.
        return std::make_unique<ko::algo::metrics::WindowedAUC>(1, 3);
    }
    // Positives (one of them as 1.7) and negatives, scores with ties.
    static Observation record(std::size_t, std::size_t i) {
        // The fractional label comes at i = 4, 9, 14 and so on; the other records alternate by
        // parity. It shows that a positive label need not be exactly 1.
        const float label = i % 5 == 4 ? 1.7f : static_cast<float>(i % 2);
        // Rounding to eighths leaves few distinct scores, so ties occur. With fraction() as the
        // part after the point, i = 1 gives 0.37 * 8 = 2.96, rounded to 3, and i = 9 gives 0.33 *
        // 8 = 2.64, also 3: both score 0.375, which a sort by score cannot tell apart.
        return samples::scored(label, std::round(samples::fraction(0.37f * static_cast<float>(i)) * 8.0f) / 8.0f);
    }
    static constexpr std::size_t warm_up = 9;
    static constexpr std::size_t follow_up = 24;
};

// ---- drift detectors ----------------------------------------------------------------------------

template <>
struct Sample<ADWIN> {
    static constexpr std::string_view name = "ADWIN";
    static constexpr const char* variants[] = {"defaults", "delta 0.01, clock 8, 3 buckets", "one bucket per row"};
    // The same gap makes the windowed boosters skip this check, since they carry such a detector.
    static constexpr const char* skip_goes_on_after_load =
        "the histogram is not stored: a loaded detector starts a new one";
    static std::unique_ptr<ADWIN> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<ADWIN>();
        // The clock of 8 does not divide the 237 warm-up records: 29 rounds leave 5 over, so the
        // warm-up ends between two clock ticks.
        if (variant == 1) return std::make_unique<ADWIN>(0.01f, 8, 3, 4, 6);
        // The smallest setup: a clock of 1 and a single bucket per row. Going one lower in either
        // gives the two bad states below.
        return std::make_unique<ADWIN>(0.002f, 1, 1, 0, 0);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
    static std::vector<BadState<ADWIN>> bad_states() {
        return {
            {"a clock of 0",
             [](ADWIN& a) {
                 // A clock of 1 is legal, as the last variant shows, so 0 is the first value to
                 // refuse.
                 a.clock = 0;
                 return a.serialize();
             }},
            {"no bucket per row",
             [](ADWIN& a) {
                 a.max_buckets = 0;
                 return a.serialize();
             }},
        };
    }
};

template <>
struct Sample<DDM> {
    static constexpr std::string_view name = "DDM";
    static constexpr const char* variants[] = {"defaults", "warm start 10"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<DDM> make(std::size_t variant) {
        // The short warm start of 10 is long over when the 237 warm-up records end, so the
        // follow-up runs on a detector past it.
        return variant == 0 ? std::make_unique<DDM>() : std::make_unique<DDM>(10);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

template <>
struct Sample<EDDM> {
    static constexpr std::string_view name = "EDDM";
    static constexpr const char* variants[] = {"defaults", "warm start 5"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<EDDM> make(std::size_t variant) {
        // As for DDM, the warm start lies well inside the warm-up.
        return variant == 0 ? std::make_unique<EDDM>() : std::make_unique<EDDM>(5);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

template <>
struct Sample<FHDDM> {
    static constexpr std::string_view name = "FHDDM";
    static constexpr const char* variants[] = {"defaults", "window 25, short window 7", "window 3"};
    static std::unique_ptr<FHDDM> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<FHDDM>();
        // Neither window divides the warm-up: 237 is nine windows of 25 and 12 over, or 33 short
        // windows of 7 and 6 over. A detector that keeps its window as a ring is thus left
        // somewhere inside it.
        if (variant == 1) return std::make_unique<FHDDM>(25, 1e-5f, 7);
        return std::make_unique<FHDDM>(3);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
    static std::vector<BadState<FHDDM>> bad_states() {
        return {{"a negative window size", [](FHDDM& f) {
                     // The window size is changed after construction, so the constructor has no
                     // part in this; the bytes carry the negative size to the loader.
                     f.window_size = -100;
                     return f.serialize();
                 }}};
    }
};

template <>
struct Sample<HDDM_A> {
    static constexpr std::string_view name = "HDDM_A";
    static constexpr const char* variants[] = {"defaults", "two-sided, confidences 0.01 and 0.05"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<HDDM_A> make(std::size_t variant) {
        // The closing true switches on the two-sided test, which the defaults variant does not ask
        // for.
        return variant == 0 ? std::make_unique<HDDM_A>() : std::make_unique<HDDM_A>(0.01f, 0.05f, true);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

template <>
struct Sample<HDDM_W> {
    static constexpr std::string_view name = "HDDM_W";
    static constexpr const char* variants[] = {"defaults", "two-sided, lambda 0.1"};
    static constexpr const char* skip_bad_states = "every stored value is usable";
    static std::unique_ptr<HDDM_W> make(std::size_t variant) {
        // Here the third value is lambda and the two-sided switch comes fourth, unlike HDDM_A,
        // where the switch is third.
        return variant == 0 ? std::make_unique<HDDM_W>() : std::make_unique<HDDM_W>(0.01f, 0.05f, 0.1f, true);
    }
    static float record(std::size_t, std::size_t i) { return samples::error_indicator(i); }
    static constexpr std::size_t warm_up = 237;
    static constexpr std::size_t follow_up = 300;
};

namespace {

using ko::algo::metrics::Metric;

// Reaches the metrics through their base class, so one set of calls serves the five of them.
// load() gets nothing but bytes, so these must say which class to build.
template <>
struct Drive<Metric> {
    static constexpr std::string_view hierarchy = "Metric";
    static constexpr const char* skip_refused = "a metric takes every label and output";
    using Item = Observation;
    static std::unique_ptr<Metric> load(const std::string& b) { return Metric::deserialize(b); }
    static std::unique_ptr<Metric> copy(Metric& m) { return m.clone(); }
    static std::string save(Metric& m) { return m.serialize(); }
    static void learn(Metric& m, const Item& o) { m.update(o.label, o.output); }
    // A read restarts the averaging metrics, so only every fourth step reads.
    static std::string observe(Metric& m, const Item&, std::size_t step) {
        // Reads fall on steps 3, 7, 11 and so on, which lets four updates gather between two
        // reads. The other steps return an empty text, so they compare equal without touching the
        // metric.
        return step % 4 == 3 ? bits(m.get()) : std::string();
    }
    static std::string shape(const Metric&) { return {}; }
};

template <>
struct Drive<BaseDrift> {
    static constexpr std::string_view hierarchy = "BaseDrift";
    static constexpr const char* skip_refused = "a detector takes every value";
    using Item = float;
    static std::unique_ptr<BaseDrift> load(const std::string& b) { return BaseDrift::deserialize(b); }
    // The result of clone() is wrapped at once, so the copy has an owner from the start; Metric's
    // clone() can be returned as it is.
    static std::unique_ptr<BaseDrift> copy(BaseDrift& d) { return std::unique_ptr<BaseDrift>(d.clone()); }
    static std::string save(BaseDrift& d) { return d.serialize(); }
    static void learn(BaseDrift& d, Item x) { d.update(x); }
    static std::string observe(BaseDrift& d, Item, std::size_t) {
        // The text is one digit for the drift flag followed by the estimate, so copies that agree
        // on the flag but differ in the estimate are still told apart.
        std::string out(1, d.drift_detected() ? '1' : '0');
        out += bits(d.estimation());
        return out;
    }
    static std::string shape(const BaseDrift&) { return {}; }
};

// A new metric needs a Sample above and an entry here; the Sample alone does not put it under the
// checks.
KO_CONTRACT_CLASSES(Metric, ko::algo::metrics::WindowedAccuracy, ko::algo::metrics::WindowedRMSE, ko::algo::metrics::WindowedMAE, ko::algo::metrics::WindowedMSE, ko::algo::metrics::WindowedAUC);
KO_CONTRACT_CLASSES(BaseDrift, ADWIN, DDM, EDDM, FHDDM, HDDM_A, HDDM_W);

}  // namespace
}  // namespace ko::testing
