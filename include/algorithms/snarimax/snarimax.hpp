#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/model.hpp"
#include "common/owned.hpp"

// The differencing polynomial (1 - B)^d (1 - B^m)^sd in the backshift
// operator B, as lag -> coefficient in ascending lag, without zero terms.
struct Differencer {
    Differencer() = default;
    // Coefficients wrap to 32 bits where they do not fit.
    Differencer(int32_t d, int32_t m, int32_t sd);

    // The largest lag; 0 for no differencing.
    int32_t largest_lag() const { return coefficients.empty() ? 0 : coefficients.back().first; }

    ko::persist::sorted_pairs<int32_t, int32_t> coefficients;

    KO_PERSIST_MEMBERS(&Differencer::coefficients);
};

// Seasonal ARIMA-style forecaster of the series of labels, around any child
// regressor.
//
// Learning differences the label with the polynomial of Differencer and
// trains the child on that value, from the record's numeric values followed
// by k = p + sp + q + sq lag features:
//     D[0..p-1], D[m-1], D[2m-1], ... (sp of them),
//     E[0..q-1], E[m-1], E[2m-1], ... (sq of them),
// where D holds past differenced labels and E past errors of the child, the
// newest first. The first L = d + m sd records only fill the label history.
// A forecast runs `horizon` steps, each feeding the child's prediction back
// (future errors count as 0) and undoing the differencing; the score is the
// last step's value. Nothing else of the output is written.
//
// The histories keep exactly the entries the forecast reads: L labels,
// max(m sp, p) differenced labels and max(m sq, q) errors.
//
// Any finite label is taken. The differencing, the errors and the forecast
// are single-precision sums; where one overflows (labels near the float's
// limit, or far from the child's answers) it is taken again in double
// precision and held within [-FLT_MAX, FLT_MAX], so that the histories stay
// finite; an error against an answer of the child that is not a number counts
// as 0. A lag feature is its history's entry held within [-1e30, 1e30].
class SNARIMAX : public ko::Persisted<SNARIMAX, Model> {
public:
    // Longer histories, and more lag features, are refused (by the factory
    // before the widened layout's lag names are made, and by the loader):
    // memory. Each entry is a float of a history and, as a lag feature, a
    // value of every record the child sees and a name in its layout; no real
    // series nears this many (a season of a year of hours is 8760).
    static constexpr int64_t kMaxHistory = int64_t{1} << 20;
    // Longer forecasts are refused: the horizon multiplies the calls one
    // prediction makes of the child (one per step), which the factory counts
    // in the work per record (common/work_per_record.hpp) but a loaded state
    // meets only here, and each step holds one more entry of three histories
    // while the forecast runs.
    static constexpr int32_t kMaxHorizon = 1 << 16;

    // d and sd beyond this are refused: the product of the two polynomials
    // takes (d + 1)(sd + 1) steps.
    static constexpr int32_t kMaxDifferencingOrder = 4096;

    struct Orders {
        int32_t horizon, p, d, q, m, sp, sd, sq;
    };
    // The one rule for the settings, which the factory applies before it widens
    // the layout by the lag features, the constructor again and the loader to
    // what is stored: the first fault of `o` ("p must not be negative, got
    // -1", ...), or "" when there is none. Refused are a horizon outside
    // [1, kMaxHorizon], a negative order, m < 1 when sp, sd or sq is positive,
    // histories or lag features beyond kMaxHistory, and d or sd beyond
    // kMaxDifferencingOrder.
    static std::string order_fault(const Orders& o);

    // For the loader, which fills every stored member. No child.
    SNARIMAX() = default;
    // Takes ownership of `regressor`, also when it throws. Refuses
    // (std::invalid_argument) no regressor and what order_fault names.
    SNARIMAX(int32_t horizon, int32_t p, int32_t d, int32_t q, int32_t m, int32_t sp, int32_t sd, int32_t sq,
             Model* regressor);

    // The record's numeric values followed by the lag features of D and E.
    std::vector<float> addLagFeatures(const std::vector<float>& x, const std::deque<float>& diff,
                                      const std::deque<float>& errors) const;

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // The child's shape without the k lag features: the records this model takes.
    dimensions get_dimensions() const override;
    // A finite label, and the record as the child will see it (lag features
    // appended, the differenced label once the warm-up is over).
    void check_record_shape(const record_shape& shape, bool learning) const override;

    const Model* child() const { return regressor.get(); }
    // Lag features appended to each record: p + sp + q + sq.
    int64_t lag_count() const { return int64_t{p} + sp + q + sq; }

    KO_PERSIST_CLASS(SNARIMAX, &SNARIMAX::regressor, &SNARIMAX::horizon, &SNARIMAX::p, &SNARIMAX::q, &SNARIMAX::m,
                     &SNARIMAX::sp, &SNARIMAX::sq, &SNARIMAX::y_history, &SNARIMAX::diff_history,
                     &SNARIMAX::error_history, &SNARIMAX::warmup_count, &SNARIMAX::differencer,
                     &SNARIMAX::dims);
    // Refuses what the constructor refuses, a differencer out of order and
    // histories shorter than the forecast reads. Longer ones are kept as
    // they are: the next learn trims them.
    void persist_loaded() const;

    int32_t horizon = 0;
    int32_t p = 0;
    int32_t q = 0;
    int32_t m = 0;
    int32_t sp = 0;
    int32_t sq = 0;
    // Copied through its own clone(), so that state it keeps outside its
    // stored members goes on as in the source.
    ko::Owned<Model> regressor;
    Differencer differencer;
    std::deque<float> y_history;      // labels, newest first
    std::deque<float> diff_history;   // differenced labels, newest first
    std::deque<float> error_history;  // the child's errors on them, newest first
    int32_t warmup_count = 0;         // learn calls spent on the warm-up

private:
    // The entries each history keeps.
    std::size_t y_length() const;
    std::size_t diff_length() const;
    std::size_t error_length() const;
    // The differenced value of label y against the label history.
    float differenced(float y) const;
    // What the child missed by: y_diff - predicted.
    static float error_of(float y_diff, float predicted);
    bool warming_up() const { return warmup_count < differencer.largest_lag(); }
    void require_regressor() const;
};
