#include "algorithms/snarimax/snarimax.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>


namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("SNARIMAX " + what); }

[[noreturn]] void bad_state(const std::string& what) {
    throw std::runtime_error("invalid SNARIMAX state: " + what);
}

// A value worked out in double precision where single precision overflowed,
// held within [-FLT_MAX, FLT_MAX]; NaN (an answer of the child that is not a
// number) counts as 0.
float held(double x) {
    if (std::isnan(x)) return 0.0f;
    return static_cast<float>(std::clamp(x, -double{FLT_MAX}, double{FLT_MAX}));
}

// The inverse of an odd number modulo 2^32 (Newton's iteration; each step
// doubles the correct low bits, from 3).
std::uint32_t odd_inverse(std::uint32_t b) {
    std::uint32_t x = b;
    for (int i = 0; i < 4; ++i) x *= 2u - b * x;
    return x;
}

// (-1)^i C(n, i) modulo 2^32 for i = 0..n, exact in that ring: the running
// product C(n, i) = C(n, i - 1) (n - i + 1) / i is kept as an odd part and a
// power of two, and dividing by the odd part of i is multiplying by its
// inverse.
std::vector<std::uint32_t> signed_binomials(int32_t n) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(n) + 1);
    out[0] = 1;
    std::uint32_t odd = 1;
    int twos = 0;
    for (int32_t i = 1; i <= n; ++i) {
        auto a = static_cast<std::uint32_t>(n - i + 1);
        auto b = static_cast<std::uint32_t>(i);
        const int ta = std::countr_zero(a);
        const int tb = std::countr_zero(b);
        odd *= (a >> ta) * odd_inverse(b >> tb);
        twos += ta - tb;
        const std::uint32_t c = twos >= 32 ? 0u : odd << twos;
        out[static_cast<std::size_t>(i)] = i % 2 == 1 ? 0u - c : c;
    }
    return out;
}

}  // namespace

// ---- differencing -----------------------------------------------------------------------

// (1 - B)^d (1 - B^m)^sd: every product of a regular term (lag a) and a
// seasonal term (lag m i) adds to lag a + m i, in 32-bit arithmetic that wraps.
Differencer::Differencer(int32_t d, int32_t m, int32_t sd) {
    const std::vector<std::uint32_t> regular = signed_binomials(d);
    const std::vector<std::uint32_t> seasonal = signed_binomials(sd);
    std::vector<std::uint32_t> sum(static_cast<std::size_t>(d) + static_cast<std::size_t>(m) * sd + 1, 0u);
    for (std::size_t i = 0; i < seasonal.size(); ++i)
        for (std::size_t a = 0; a < regular.size(); ++a)
            sum[a + static_cast<std::size_t>(m) * i] += regular[a] * seasonal[i];
    for (std::size_t lag = 0; lag < sum.size(); ++lag)
        if (sum[lag] != 0)
            coefficients.emplace_back(static_cast<int32_t>(lag), static_cast<int32_t>(sum[lag]));
}

// ---- construction -----------------------------------------------------------------------

std::string SNARIMAX::order_fault(const Orders& o) {
    const std::pair<const char*, int32_t> orders[] = {{"p", o.p},   {"d", o.d},   {"q", o.q},
                                                      {"sp", o.sp}, {"sd", o.sd}, {"sq", o.sq}};
    if (o.horizon < 1 || o.horizon > kMaxHorizon)
        return "horizon must lie in [1, " + std::to_string(kMaxHorizon) + "], got " + std::to_string(o.horizon);
    for (const auto& [name, value] : orders)
        if (value < 0) return std::string(name) + " must not be negative, got " + std::to_string(value);
    const bool seasonal = o.sp > 0 || o.sd > 0 || o.sq > 0;
    if (seasonal && o.m < 1) return "m must be at least 1 with a seasonal order, got " + std::to_string(o.m);
    // In 64 bits none of these can overflow, and none is negative now.
    const int64_t season = seasonal ? o.m : 0;
    const std::pair<const char*, int64_t> sizes[] = {
        {"p + sp + q + sq lag features", int64_t{o.p} + o.sp + o.q + o.sq},
        {"max(m*sp, p) past differenced values", std::max(season * o.sp, int64_t{o.p})},
        {"max(m*sq, q) past errors", std::max(season * o.sq, int64_t{o.q})},
        {"d + m*sd past labels", o.d + season * o.sd},
    };
    for (const auto& [what, size] : sizes)
        if (size > kMaxHistory)
            return "needs " + std::string(what) + " (" + std::to_string(size) + "), the most it takes is " +
                   std::to_string(kMaxHistory);
    for (const auto& [name, value] : {orders[1], orders[4]})
        if (value > kMaxDifferencingOrder)
            return std::string(name) + " must not exceed " + std::to_string(kMaxDifferencingOrder) + ", got " +
                   std::to_string(value);
    return {};
}

SNARIMAX::SNARIMAX(int32_t horizon_, int32_t p_, int32_t d, int32_t q_, int32_t m_, int32_t sp_, int32_t sd,
                   int32_t sq_, Model* regressor_)
    : horizon(horizon_), p(p_), q(q_), m(m_), sp(sp_), sq(sq_), regressor(regressor_) {
    if (!regressor) refuse("a regressor is needed");
    if (const std::string fault = order_fault({horizon, p, d, q, m, sp, sd, sq}); !fault.empty()) refuse(fault);
    const int64_t season = sp > 0 || sd > 0 || sq > 0 ? m : 0;
    const dimensions child = regressor->get_dimensions();
    if (child.numeric_count != -1 && child.numeric_count < lag_count())
        refuse("the regressor takes " + std::to_string(child.numeric_count) + " numeric values, fewer than the " +
               std::to_string(lag_count()) + " lag features");

    differencer = Differencer(d, static_cast<int32_t>(season), sd);
    y_history.assign(y_length(), 0.0f);
    diff_history.assign(diff_length(), 0.0f);
    error_history.assign(error_length(), 0.0f);
}

std::size_t SNARIMAX::y_length() const { return static_cast<std::size_t>(differencer.largest_lag()); }

std::size_t SNARIMAX::diff_length() const {
    return static_cast<std::size_t>(std::max(sp > 0 ? int64_t{m} * sp : 0, int64_t{p}));
}

std::size_t SNARIMAX::error_length() const {
    return static_cast<std::size_t>(std::max(sq > 0 ? int64_t{m} * sq : 0, int64_t{q}));
}

// ---- lag features -----------------------------------------------------------------------

namespace {

// A history kept oldest first in a vector and read newest first, so that a
// forecast can add entries at its front cheaply.
class Recent {
public:
    // The `keep` newest entries of `history`.
    Recent(const std::deque<float>& history, std::size_t keep)
        : values_(std::make_reverse_iterator(history.begin() + static_cast<std::ptrdiff_t>(keep)),
                  std::make_reverse_iterator(history.begin())) {}
    float operator[](std::size_t i) const { return values_[values_.size() - 1 - i]; }
    void push_front(float x) { values_.push_back(x); }

private:
    std::vector<float> values_;
};

// A lag feature: the history's entry held within [-kLagLimit, kLagLimit].
// Beyond the limit the series has jumped by so much that a larger value would
// tell the child nothing more, and within it the sums and differences of lag
// features (a scaler's ranges in front of the child) stay far from the
// float's limit.
constexpr float kLagLimit = 1e30f;

float lag_value(float x) { return std::clamp(x, -kLagLimit, kLagLimit); }

// x, then H[0..regular-1], then H[m-1], H[2m-1], ... (seasonal of them), for
// the differenced labels and then the errors.
template <class History>
void append_lags(std::vector<float>& out, const History& history, int32_t regular, int32_t seasonal, int32_t m) {
    for (int32_t i = 0; i < regular; ++i) out.push_back(lag_value(history[static_cast<std::size_t>(i)]));
    for (int32_t j = 1; j <= seasonal; ++j)
        out.push_back(lag_value(history[static_cast<std::size_t>(int64_t{j} * m - 1)]));
}

template <class History>
std::vector<float> lag_features(const std::vector<float>& x, const History& diff, const History& errors, int32_t p,
                                int32_t sp, int32_t q, int32_t sq, int32_t m) {
    std::vector<float> out;
    out.reserve(x.size() + static_cast<std::size_t>(int64_t{p} + sp + q + sq));
    out.insert(out.end(), x.begin(), x.end());
    append_lags(out, diff, p, sp, m);
    append_lags(out, errors, q, sq, m);
    return out;
}

// Adds x at the front and keeps the newest `length` entries.
void push_trimmed(std::deque<float>& history, float x, std::size_t length) {
    history.push_front(x);
    if (history.size() > length) history.resize(length);
}

}  // namespace

std::vector<float> SNARIMAX::addLagFeatures(const std::vector<float>& x, const std::deque<float>& diff,
                                            const std::deque<float>& errors) const {
    if (diff.size() < diff_length() || errors.size() < error_length())
        throw std::invalid_argument("SNARIMAX: histories shorter than the lags they must give");
    return lag_features(x, diff, errors, p, sp, q, sq, m);
}

// ---- learning and forecasting -----------------------------------------------------------

float SNARIMAX::differenced(float y) const {
    float sum = 0.0f;
    for (const auto& [lag, coefficient] : differencer.coefficients)
        sum += lag == 0 ? y : static_cast<float>(coefficient) * y_history[static_cast<std::size_t>(lag) - 1];
    if (std::isfinite(sum)) return sum;
    double wide = 0.0;
    for (const auto& [lag, coefficient] : differencer.coefficients)
        wide += lag == 0 ? y : static_cast<double>(coefficient) * y_history[static_cast<std::size_t>(lag) - 1];
    return held(wide);
}

float SNARIMAX::error_of(float y_diff, float predicted) {
    const float error = y_diff - predicted;
    return std::isfinite(error) ? error : held(static_cast<double>(y_diff) - predicted);
}

void SNARIMAX::require_regressor() const {
    if (!regressor) throw std::runtime_error("SNARIMAX has no regressor");
}

void SNARIMAX::check_record_shape(const record_shape& shape, bool learning) const {
    require_regressor();
    if (learning && !std::isfinite(shape.label)) {
        std::ostringstream text;
        text << shape.label;
        refuse("label " + text.str() + " is not a finite number");
    }
    record_shape seen = shape;
    seen.numeric += static_cast<std::size_t>(lag_count());
    const bool child_learns = learning && !warming_up();
    if (child_learns) seen.label = differenced(shape.label);
    regressor->check_record_shape(seen, child_learns);
}

void SNARIMAX::learn_prechecked(const input_data& record) {
    require_regressor();
    const float y = record.label;
    if (warming_up()) {
        ++warmup_count;
        push_trimmed(y_history, y, y_length());
        return;
    }
    input_data copy = with_numeric(record, lag_features(record.numeric, diff_history, error_history, p, sp, q, sq, m));
    lend_to_members(copy);
    const float y_diff = differenced(y);
    // The regressor predicts before anything changes, and learns before the
    // histories take the record: a stop in either leaves them as before.
    output::Output predicted;
    regressor->predict_prechecked(copy, predicted);
    copy.label = y_diff;
    regressor->learn_prechecked(copy);
    push_trimmed(diff_history, y_diff, diff_length());
    push_trimmed(error_history, error_of(y_diff, predicted.score()), error_length());
    push_trimmed(y_history, y, y_length());
}

// Works on copies of the entries the forecast reads; the model does not change.
void SNARIMAX::predict_prechecked(const input_data& record, output::Output& result) {
    require_regressor();
    Recent labels(y_history, y_length());
    Recent diff(diff_history, diff_length());
    Recent errors(error_history, error_length());
    input_data copy = with_numeric(record, {});
    lend_to_members(copy);
    output::Output step;
    float forecast = 0.0f;
    for (int32_t s = 0; s < horizon; ++s) {
        copy.numeric = lag_features(record.numeric, diff, errors, p, sp, q, sq, m);
        regressor->predict_prechecked(copy, step);
        const float y_diff = step.score();
        diff.push_front(y_diff);
        forecast = y_diff;
        for (const auto& [lag, coefficient] : differencer.coefficients)
            if (lag >= 1) forecast = forecast - static_cast<float>(coefficient) * labels[static_cast<std::size_t>(lag) - 1];
        if (!std::isfinite(forecast) && std::isfinite(y_diff)) {
            double wide = y_diff;
            for (const auto& [lag, coefficient] : differencer.coefficients)
                if (lag >= 1) wide -= static_cast<double>(coefficient) * labels[static_cast<std::size_t>(lag) - 1];
            forecast = held(wide);
        }
        labels.push_front(forecast);
        errors.push_front(0.0f);
    }
    result.set_score(forecast);
}

// ---- the rest of the model --------------------------------------------------------------

dimensions SNARIMAX::get_dimensions() const {
    if (!regressor) return dims;
    dimensions shape = regressor->get_dimensions();
    if (shape.numeric_count != -1) shape.numeric_count -= static_cast<int32_t>(lag_count());
    return shape;
}

void SNARIMAX::persist_loaded() const {
    if (!regressor) bad_state("no regressor");
    // The differencing orders are not stored (the differencer's lags are).
    if (const std::string fault = order_fault({horizon, p, 0, q, m, sp, 0, sq}); !fault.empty()) bad_state(fault);
    int64_t previous = -1;
    for (const auto& [lag, coefficient] : differencer.coefficients) {
        if (lag <= previous) bad_state("differencing lags out of order");
        previous = lag;
    }
    if (y_history.size() < y_length() || diff_history.size() < diff_length() ||
        error_history.size() < error_length())
        bad_state("histories shorter than the lags they must give");
    const dimensions child = regressor->get_dimensions();
    if (child.numeric_count != -1 && child.numeric_count < lag_count())
        bad_state("the regressor takes fewer numeric values than the lag features");
}
