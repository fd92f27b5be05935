#include "preprocess/robust.hpp"

#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/array.hpp>
#include <boost/serialization/vector.hpp>

namespace acc = boost::accumulators;

namespace {

std::vector<QuantileEstimator> estimators(int32_t width, double probability) {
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
    std::size_t limit;
    explicit BoundedAllocator(std::size_t limit_) : limit(limit_) {}
    template <class U>
    BoundedAllocator(const BoundedAllocator<U>& other) : limit(other.limit) {}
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
    v.assign(read.begin(), read.end());
}

}  // namespace

std::string QuartileEstimators::archive() const {
    std::ostringstream stream;
    {
        boost::archive::binary_oarchive out(stream);
        out << lower_quartiles << medians << upper_quartiles;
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
    if (archive.compare(0, archive_head().size(), archive_head()) != 0)
        throw std::runtime_error("invalid RobustScaler state: not an estimator archive of this build");
    QuartileEstimators read;
    try {
        std::istringstream stream(archive);
        boost::archive::binary_iarchive in(stream);
        read_vector(in, read.lower_quartiles, archive.size());
        read_vector(in, read.medians, archive.size());
        read_vector(in, read.upper_quartiles, archive.size());
    } catch (const std::bad_alloc&) {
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
    *this = std::move(read);
}

RobustScaler::RobustScaler(int32_t width) {
    quartiles.lower_quartiles = estimators(width, 0.25);
    quartiles.medians = estimators(width, 0.5);
    quartiles.upper_quartiles = estimators(width, 0.75);
    input_dims.numeric_count = width;
    output_dims.numeric_count = width;
}

float RobustScaler::lower_quartile(std::size_t i) const { return acc::p_square_quantile(quartiles.lower_quartiles[i]); }

float RobustScaler::median(std::size_t i) const { return acc::p_square_quantile(quartiles.medians[i]); }

float RobustScaler::upper_quartile(std::size_t i) const { return acc::p_square_quantile(quartiles.upper_quartiles[i]); }

float RobustScaler::scaled(std::size_t i, float x) const {
    const float iqr = upper_quartile(i) - lower_quartile(i);
    return iqr == 0.0f ? 0.0f : (x - median(i)) / iqr;
}

void RobustScaler::learn_one(input_data& record) {
    check_numeric_width(record.numeric.size(), quartiles.medians.size());
    for (std::size_t i = 0; i < record.numeric.size(); ++i) {
        float& x = record.numeric[i];
        quartiles.lower_quartiles[i](x);
        quartiles.medians[i](x);
        quartiles.upper_quartiles[i](x);
        x = scaled(i, x);
    }
}

void RobustScaler::transform_one(input_data& record) {
    check_numeric_width(record.numeric.size(), quartiles.medians.size());
    for (std::size_t i = 0; i < record.numeric.size(); ++i) record.numeric[i] = scaled(i, record.numeric[i]);
}

void RobustScaler::check_input(const record_shape& shape) const {
    PreProcessor::check_input(shape);
    check_numeric_width(shape.numeric, quartiles.medians.size());
}

PreProcessor* RobustScaler::clone() const { return new RobustScaler(*this); }

bool RobustScaler::operator==(const PreProcessor& other) const {
    const auto* o = dynamic_cast<const RobustScaler*>(&other);
    return o != nullptr && quartiles.medians.size() == o->quartiles.medians.size() &&
           quartiles.archive() == o->quartiles.archive();
}

std::string RobustScaler::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}
