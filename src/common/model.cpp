/*
 * Supplies a model's default behaviour and the checks that refuse a record before it is learned or
 * predicted. check_record reduces a record to its shape, compares the counts with the model's
 * dimensions and, when learning, hands the label to check_label. The free refuse functions test
 * values and labels more closely and throw std::invalid_argument with a message that starts with
 * the given `who`. Copying and loading go through the serialized form.
 */
#include "common/model.hpp"

#include "common/work_per_record.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

// The registry of model classes is the catalogue's (src/catalogue).

void Model::learn_one(const input_data&) {}

// Records are learned in order; if one throws, those before it stay learned.
void Model::learn_many(const std::vector<input_data>& records) {
    for (const auto& record : records) learn_one(record);
}

// Copies by a round trip through the serialized bytes. The caller owns the returned pointer.
Model* Model::clone() {
    const std::string bytes = serialize();
    return deserialize(bytes).release();
}

void Model::serialize_hooks() {}

void Model::class_answer(output::Output&) const {}

void Model::deserialize_hooks() {}

dimensions Model::get_dimensions() const { return dims; }

// An expected count of -1 accepts any number. Other negatives refuse every record, and testing the
// sign first keeps them from being cast to a huge size.
void require_count(int32_t expected, std::size_t actual, const char* what) {
    if (expected != -1 && (expected < 0 || static_cast<std::size_t>(expected) != actual))
        throw std::invalid_argument("record has " + std::to_string(actual) + " " + what + " values, the model expects " +
                                    std::to_string(expected));
}

void require_shape(const dimensions& expected, const record_shape& shape) {
    require_count(expected.numeric_count, shape.numeric, "numeric");
    require_count(expected.categ_count, shape.categ, "categorical");
    require_count(expected.text_count, shape.text, "text");
    require_count(expected.image_count, shape.images, "image");
}

// Looks at the first n values, of which the leading `known` are read from head. Beyond those,
// rest_not_finite is the sole evidence and cannot tell NaN from infinite, so it counts for either.
// With size 5 and known 3, n = 5 can set the position to 5, meaning that the exact one is unknown,
// while n = 3 depends on head alone.
bool numeric_view::may_hold(std::size_t size, std::size_t n, bool nan, bool infinite, std::size_t* at) const {
    n = std::min(n, size);
    const std::size_t in_head = std::min(n, known);
    for (std::size_t i = 0; i < in_head && head != nullptr; ++i) {
        const float x = head[i];
        if ((nan && std::isnan(x)) || (infinite && std::isinf(x))) {
            if (at != nullptr) *at = i;
            return true;
        }
    }
    if (n > in_head && rest_not_finite) {
        if (at != nullptr) *at = size;
        return true;
    }
    return false;
}

void refuse_values(const record_shape& shape, std::size_t n, refused_values which, const char* who) {
    const bool nan = which != refused_values::infinite;
    const bool infinite = which != refused_values::nan;
    std::size_t at = 0;
    if (!shape.values.may_hold(shape.numeric, n, nan, infinite, &at)) return;
    const char* what = which == refused_values::nan        ? "a NaN"
                       : which == refused_values::infinite ? "an infinite"
                                                           : "a NaN or infinite";
    // A position equal to the count is may_hold's sign that the value was not found in head, so
    // head must not be indexed with it.
    if (at < shape.numeric)
        throw std::invalid_argument(std::string(who) + " cannot take " + what + " numeric value (position " +
                                    std::to_string(at) + " is " + std::to_string(shape.values.head[at]) + ")");
    throw std::invalid_argument(std::string(who) + " cannot take " + what +
                                " numeric value, and a preprocessor in front makes one from this record");
}

// Returns size when no readable value exceeds the bound. NaN and infinities are passed over, and
// values past `known` are not examined.
std::size_t numeric_view::first_beyond(std::size_t size, std::size_t n, float bound) const {
    const std::size_t in_head = std::min(std::min(n, size), known);
    for (std::size_t i = 0; i < in_head && head != nullptr; ++i)
        if (std::isfinite(head[i]) && std::fabs(head[i]) > bound) return i;
    return size;
}

namespace {
// Nine significant digits are enough to identify a float, and tiny values stay visible where
// std::to_string would print 0.000000.
std::string magnitude_text(float x) {
    std::ostringstream out;
    out << std::setprecision(9) << x;
    return out.str();
}
}  // namespace

void refuse_large_values(const record_shape& shape, std::size_t n, float bound, const char* who) {
    const std::size_t at = shape.values.first_beyond(shape.numeric, n, bound);
    if (at >= shape.numeric) return;
    throw std::invalid_argument(std::string(who) + " cannot learn numeric value " + std::to_string(at) + " (" +
                                magnitude_text(shape.values.head[at]) + "): values beyond +-" +
                                magnitude_text(bound) + " are refused");
}

void refuse_large_label(float label, float bound, const char* who) {
    if (std::isfinite(label) && std::fabs(label) > bound)
        throw std::invalid_argument(std::string(who) + " cannot learn the label " + magnitude_text(label) +
                                    ": labels beyond +-" + magnitude_text(bound) + " are refused");
}

void refuse_label_beyond_learned(float label, double learned, const char* who) {
    // Written as a negation so that a NaN `learned` also means there is no bound yet.
    if (!(learned > 0.0) || !std::isfinite(label)) return;
    // The floor of 1 keeps tiny learned labels from shrinking the bound: 0.5 gives the same bound
    // as 1, while 10 gives ten times that.
    const double bound = kMaxLabelOverLearned * std::max(learned, 1.0);
    if (std::fabs(static_cast<double>(label)) <= bound) return;
    std::ostringstream out;
    out << std::setprecision(9) << who << " cannot learn the label " << label << ": labels beyond +-" << bound
        << " are refused, 2^24 times the magnitude of the labels it has learned (" << learned
        << "), beyond which they would vanish in its single-precision statistics; later labels of that scale "
           "are refused too until labels it takes within the bound raise it: divide the labels by one scale that "
           "brings them within the bound, or learn them with a new model";
    throw std::invalid_argument(out.str());
}

void Model::check_record(const input_data& record, bool learning) const {
    check_record_shape(record_shape::of(record), learning);
}

void Model::check_record_shape(const record_shape& shape, bool learning) const {
    require_shape(get_dimensions(), shape);
    if (learning) check_label(shape.label);
}

void Model::learn_prechecked(const input_data& record) { learn_one(record); }

void Model::predict_prechecked(const input_data& record, output::Output& result) { predict_one(record, result); }

void Model::check_label(float) const {}

double Model::work_per_call() const {
    const dimensions d = get_dimensions();
    // A count of -1, which accepts any number, enters the estimate as 0 rather than lowering it.
    return ko::call_work(std::max(d.numeric_count, 0), std::max(d.categ_count, 0));
}

std::unique_ptr<Model> Model::deserialize(const std::string& buffer) { return ko::persist::load<Model>(buffer); }
