/*
 * Scales each numeric feature by its distance from the running median in units of the
 * interquartile range, so that a few extreme values have little influence. Three P-square
 * estimators per feature follow the quartiles without storing the stream; learning feeds them
 * first and then scales the value with the updated estimates. The estimators sit behind an owned
 * pointer and are saved as one binary archive, which is checked in full before it replaces any
 * state.
 */
#include "preprocess/robust.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/framework/features.hpp>
#include <boost/accumulators/statistics/p_square_quantile.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/array.hpp>
#include <boost/serialization/vector.hpp>

namespace acc = boost::accumulators;

namespace {

// A P-square estimator of one quantile of a stream of floats.
using QuantileEstimator = acc::accumulator_set<float, acc::features<acc::tag::p_square_quantile>>;

// Each element is a copy of one empty estimator, which carries the probability it was built with.
// The negative width is refused first because the cast to an unsigned size would turn it into a
// huge count.
std::vector<QuantileEstimator> fresh_estimators(int32_t width, double probability) {
    if (width < 0) throw std::length_error("RobustScaler: width must not be negative, got " + std::to_string(width));
    return std::vector<QuantileEstimator>(static_cast<std::size_t>(width),
                                          QuantileEstimator(acc::quantile_probability = probability));
}

// Vectors are read through the library's own vector format into vectors
// whose allocator refuses more elements than the archive has bytes, so a
// damaged length is refused before anything is sized from it. The allocator
// leaves the format unchanged.
template <class T>
struct BoundedAllocator {
    using value_type = T;
    // The most elements one allocation may hold, given as the archive's size in bytes.
    std::size_t limit;
    explicit BoundedAllocator(std::size_t limit_) : limit(limit_) {}
    // Containers may rebind their allocator to another element type; the limit has to travel
    // along.
    template <class U>
    BoundedAllocator(const BoundedAllocator<U>& other) : limit(other.limit) {}
    // The limit counts elements, not bytes: for an archive of 500 bytes a request for 501
    // estimators throws before any memory is taken. read_archive turns that length_error into its
    // own refusal.
    T* allocate(std::size_t n) {
        if (n > limit) throw std::length_error("estimator count beyond the archive");
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    bool operator==(const BoundedAllocator& other) const { return limit == other.limit; }
};

using BoundedEstimators = std::vector<QuantileEstimator, BoundedAllocator<QuantileEstimator>>;

void read_vector(boost::archive::binary_iarchive& in, std::vector<QuantileEstimator>& v, std::size_t archive_size) {
    BoundedEstimators read{BoundedAllocator<QuantileEstimator>(archive_size)};
    in >> read;
    // Copied because a vector with another allocator is another type, whose storage cannot be
    // moved over.
    v.assign(read.begin(), read.end());
}

}  // namespace

// Three parallel lists: index i in each of them belongs to feature i, so they must have the same
// length for the scaler to work.
struct QuartileEstimators::Estimators {
    std::vector<QuantileEstimator> lower_quartiles;  // 0.25
    std::vector<QuantileEstimator> medians;          // 0.5
    std::vector<QuantileEstimator> upper_quartiles;  // 0.75

    std::vector<QuantileEstimator>& of(Quartile q) {
        switch (q) {
            case Quartile::lower: return lower_quartiles;
            case Quartile::median: return medians;
            case Quartile::upper: break;
        }
        return upper_quartiles;
    }
    // The cast only shares the selection above, which changes nothing, and the result is const
    // again.
    const std::vector<QuantileEstimator>& of(Quartile q) const { return const_cast<Estimators*>(this)->of(q); }
};

// A moved-from object holds no estimators and is read as one of width 0, so that copying,
// comparing and archiving it still work.
const QuartileEstimators::Estimators& QuartileEstimators::state() const {
    static const Estimators none;
    return estimators ? *estimators : none;
}

QuartileEstimators::QuartileEstimators() : estimators(std::make_unique<Estimators>()) {}

QuartileEstimators::QuartileEstimators(int32_t width)
    : estimators(std::make_unique<Estimators>(Estimators{fresh_estimators(width, 0.25), fresh_estimators(width, 0.5),
                                                         fresh_estimators(width, 0.75)})) {}

QuartileEstimators::QuartileEstimators(const QuartileEstimators& other)
    : estimators(std::make_unique<Estimators>(other.state())) {}

QuartileEstimators& QuartileEstimators::operator=(const QuartileEstimators& other) {
    // The copy is complete before the old estimators are released, so a failed allocation leaves
    // this object as it was.
    if (this != &other) estimators = std::make_unique<Estimators>(other.state());
    return *this;
}

// Defined where Estimators is complete, since destroying the owned object needs the full type.
QuartileEstimators::QuartileEstimators(QuartileEstimators&& other) noexcept = default;
QuartileEstimators& QuartileEstimators::operator=(QuartileEstimators&& other) noexcept = default;
QuartileEstimators::~QuartileEstimators() = default;

std::size_t QuartileEstimators::width() const { return state().medians.size(); }

// Needs an index below width() and an object that has not been moved from; neither is checked
// here. All three estimators take the value, which keeps their sample counts equal.
void QuartileEstimators::learn(std::size_t i, float x) {
    estimators->lower_quartiles[i](x);
    estimators->medians[i](x);
    estimators->upper_quartiles[i](x);
}

float QuartileEstimators::estimate(Quartile q, std::size_t i) const {
    return acc::p_square_quantile(state().of(q)[i]);
}

// Shortens one list alone, which leaves the three lengths unequal; read_archive refuses an archive
// made from such a state. Does nothing on an empty list or a moved-from object.
void QuartileEstimators::drop_last(Quartile q) {
    if (estimators && !estimators->of(q).empty()) estimators->of(q).pop_back();
}

// Comparing the archives covers the whole inner state of the estimators, so two objects with equal
// estimates but different histories can differ. The cheap width test spares the archiving when it
// already decides.
bool QuartileEstimators::operator==(const QuartileEstimators& other) const {
    return width() == other.width() && archive() == other.archive();
}

std::string QuartileEstimators::archive() const {
    const Estimators& e = state();
    std::ostringstream stream;
    {
        // The inner scope ends the archive before the string is taken, so that everything it
        // writes has reached the stream.
        boost::archive::binary_oarchive out(stream);
        out << e.lower_quartiles << e.medians << e.upper_quartiles;
    }
    return std::move(stream).str();
}

// What this build's archives begin with: the library's signature, version
// and the sizes of its types. An archive with another head is refused before
// the library reads any length from it.
static const std::string& archive_head() {
    static const std::string head = [] {
        std::ostringstream stream;
        { boost::archive::binary_oarchive empty(stream); }
        return std::move(stream).str();
    }();
    return head;
}

void QuartileEstimators::read_archive(const std::string& archive) {
    // An archive shorter than the head also compares unequal and is refused here.
    if (archive.compare(0, archive_head().size(), archive_head()) != 0)
        throw std::runtime_error("invalid RobustScaler state: not an estimator archive of this build");
    // Everything is read into this local object and moved into place at the end, so a refusal at
    // any step keeps the current estimators.
    Estimators read;
    try {
        std::istringstream stream(archive);
        boost::archive::binary_iarchive in(stream);
        read_vector(in, read.lower_quartiles, archive.size());
        read_vector(in, read.medians, archive.size());
        read_vector(in, read.upper_quartiles, archive.size());
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the archive, so it is not reported as invalid
        // state.
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("invalid RobustScaler state: the estimator archive does not read: ") +
                                 e.what());
    }
    const std::size_t width = read.medians.size();
    if (read.lower_quartiles.size() != width || read.upper_quartiles.size() != width)
        throw std::runtime_error("invalid RobustScaler state: estimators for different numbers of features");
    // The next sample is counted before it is placed: a count that would wrap
    // to 0 would place it before the first marker.
    for (const auto* list : {&read.lower_quartiles, &read.medians, &read.upper_quartiles})
        for (const auto& e : *list)
            if (acc::count(e) == std::numeric_limits<std::size_t>::max())
                throw std::runtime_error("invalid RobustScaler state: an estimator's count is at its limit");
    estimators = std::make_unique<Estimators>(std::move(read));
}

RobustScaler::RobustScaler(int32_t width) : quartiles(width) {
    input_dims.numeric_count = width;
    output_dims.numeric_count = width;
}

float RobustScaler::lower_quartile(std::size_t i) const {
    return quartiles.estimate(QuartileEstimators::Quartile::lower, i);
}

float RobustScaler::median(std::size_t i) const { return quartiles.estimate(QuartileEstimators::Quartile::median, i); }

float RobustScaler::upper_quartile(std::size_t i) const {
    return quartiles.estimate(QuartileEstimators::Quartile::upper, i);
}

// NaN and the infinities are passed on as they are; a finite value gives a
// finite one (in double precision where single precision overflows).
float RobustScaler::scaled(std::size_t i, float x) const {
    if (!std::isfinite(x)) return x;
    const float lower = lower_quartile(i);
    const float upper = upper_quartile(i);
    const float iqr = upper - lower;
    // Equal quartiles leave no spread to divide by, as with a feature that has had one constant
    // value. Otherwise, with quartiles 2 and 6 and a median of 4, a value of 8 gives (8 - 4) / 4 =
    // 1.
    if (iqr == 0.0f) return 0.0f;
    const float middle = median(i);
    const float y = (x - middle) / iqr;
    if (std::isfinite(y)) return y;
    const double wide = (static_cast<double>(x) - middle) / (static_cast<double>(upper) - lower);
    // NaN is tested first because clamp would hand it through.
    return std::isnan(wide) ? 0.0f : static_cast<float>(std::clamp(wide, -double{FLT_MAX}, double{FLT_MAX}));
}

namespace {

// The largest magnitude the estimators learn; see learn_one.
constexpr float kLearnedLimit = 1e30f;

}  // namespace

void RobustScaler::learn_one(input_data& record) {
    check_numeric_width(record.numeric.size(), quartiles.width());
    for (std::size_t i = 0; i < record.numeric.size(); ++i) {
        float& x = record.numeric[i];
        // NaN and the infinities never enter the estimators; values beyond
        // kLearnedLimit enter at the limit, which keeps their rank and keeps
        // the estimators' arithmetic within single precision.
        if (std::isfinite(x)) quartiles.learn(i, std::clamp(x, -kLearnedLimit, kLearnedLimit));
        // The value itself is scaled, not its clamped form: 1e31 is learned as 1e30 but scaled as
        // 1e31.
        x = scaled(i, x);
    }
}

void RobustScaler::transform_one(input_data& record) {
    check_numeric_width(record.numeric.size(), quartiles.width());
    for (std::size_t i = 0; i < record.numeric.size(); ++i) record.numeric[i] = scaled(i, record.numeric[i]);
}

void RobustScaler::check_values(const record_shape& shape, bool learning) const {
    // The magnitude limit applies to learning only; a record that is just transformed is not held
    // to it here.
    if (learning) refuse_large_values(shape, quartiles.width(), kMaxLearnedMagnitude, "RobustScaler");
}

void RobustScaler::check_input(const record_shape& shape) const {
    PreProcessor::check_input(shape);
    check_numeric_width(shape.numeric, quartiles.width());
}
