// The contract checks (contract.hpp) over the preprocessors.

#include "contract.hpp"

#include "preprocess/binary.hpp"
#include "preprocess/frequency.hpp"
#include "preprocess/image.hpp"
#include "preprocess/label.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/onehot.hpp"
#include "preprocess/pca.hpp"
#include "preprocess/robust.hpp"
#include "preprocess/target.hpp"

namespace ko::testing {

// ---- preprocessors ------------------------------------------------------------------------------

namespace samples {

// Three numeric values per record, signs and spans varying; the first
// records are those of the scaler tests. Every fifth record after them
// carries a NaN, +inf or -inf, which the scalers pass on without learning.
inline input_data scaler_record(std::size_t width, std::size_t i) {
    static const float first[][3] = {{1, -2, 0.5f}, {4, 8, 0.25f}, {-3, 2, 0.5f}, {2, 2, 9}};
    static const float non_finite[] = {std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity()};
    std::vector<float> values;
    if (i < 4) {
        // All three values are copied whatever the width; the resize at the end cuts them. With
        // one feature the first records are therefore 1, 4, -3 and 2.
        values.assign(first[i], first[i] + 3);
    } else {
        const auto x = static_cast<float>(i);
        // The first value stays within -5 to 5 and the second within -2 to 7, while the third is
        // scaled by i and so tends to widen its range along the stream. At i = 4 the first two are
        // 0 and 5.5.
        values = {static_cast<float>((i * 37) % 11) - 5.0f, 1.5f * static_cast<float>((i * 17) % 7) - 2.0f,
                  0.25f * fraction(0.31f * x) * x};
        // i / 5 picks both the place and the kind: with three features i = 5 puts +inf in the
        // second value, i = 10 -inf in the third, i = 15 NaN in the first. With one feature the
        // place is always 0, since the resize below would drop any other.
        if (i % 5 == 0) values[(i / 5) % (width == 1 ? 1 : 3)] = non_finite[(i / 5) % 3];
    }
    values.resize(width);
    return numeric(std::move(values));
}

// The two scalers learn from the same stream and refuse the same records.
template <class S>
struct Scaler {
    static constexpr const char* variants[] = {"3 features", "1 feature"};
    static std::unique_ptr<S> make(std::size_t variant) {
        return std::make_unique<S>(variant == 0 ? 3 : 1);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        return scaler_record(variant == 0 ? 3 : 1, i);
    }
    // Counted from record 0, these are the four fixed records. The following 20 then include the
    // non-finite ones at 5, 10, 15 and 20.
    static constexpr std::size_t warm_up = 4;
    static constexpr std::size_t follow_up = 20;
    static std::vector<Refusal> refused(std::size_t variant) {
        // Four values for three features, or two for one. All are finite, so the count is the only
        // reason to refuse them.
        return {{"one value more than the features",
                 numeric(variant == 0 ? std::vector<float>{1, 2, 3, 4} : std::vector<float>{100, -100})}};
    }
};

}  // namespace samples

template <>
struct Sample<MinMaxScaler> : samples::Scaler<MinMaxScaler> {
    static constexpr std::string_view name = "MinMaxScaler";
    static std::vector<BadState<MinMaxScaler>> bad_states() {
        return {{"statistics of different lengths", [](MinMaxScaler& s) {
                     // Shortens one statistic and leaves the others, so the lengths no longer
                     // describe the same number of features.
                     s.ranges.pop_back();
                     return s.serialize();
                 }}};
    }
};

template <>
struct Sample<NormalScaler> : samples::Scaler<NormalScaler> {
    static constexpr std::string_view name = "NormalScaler";
    static std::vector<BadState<NormalScaler>> bad_states() {
        return {
            {"a negative count",
             [](NormalScaler& s) {
                 // The vectors keep their lengths here, so the sign of the count is the only
                 // fault.
                 s.count = -3;
                 return s.serialize();
             }},
            {"statistics of different lengths",
             [](NormalScaler& s) {
                 s.m2.pop_back();
                 return s.serialize();
             }},
        };
    }
};

template <>
struct Sample<RobustScaler> : samples::Scaler<RobustScaler> {
    static constexpr std::string_view name = "RobustScaler";
    // Hides the 4 inherited from Scaler, which would end before the markers are filled.
    static constexpr std::size_t warm_up = 12;  // past the five samples that only fill the markers
    static std::vector<BadState<RobustScaler>> bad_states() {
        return {{"estimators for different numbers of features", [](RobustScaler& s) {
                     // Only the median loses a feature; the other quartiles keep theirs, so the
                     // estimators disagree on the width.
                     s.quartiles.drop_last(QuartileEstimators::Quartile::median);
                     return s.serialize();
                 }}};
    }
};

namespace samples {

// A record of one numeric value and `fields` text fields whose categories
// come from a vocabulary that grows along the stream (the empty string among
// them); labels 0 .. 2.
inline input_data text_record(std::size_t fields, std::size_t i) {
    static const char* const words[] = {"red", "green", "", "blue", "cyan", "magenta", "olive", "teal", "navy"};
    input_data r = numeric({0.25f * static_cast<float>(i % 4)});
    for (std::size_t f = 0; f < fields; ++f) {
        // The vocabulary starts with two words and gains one every six records, until all nine are
        // in use from i = 42 on.
        const std::size_t known = std::min<std::size_t>(2 + i / 6, std::size(words));
        // The factor f + 2 makes the fields step through the words at different rates. At i = 13
        // four words are known: field 0 takes index 26 % 4 = 2, the empty string, and field 1
        // index 40 % 4 = 0, "red".
        r.text.emplace_back(words[(i * (f + 2) + f) % known]);
    }
    r.label = static_cast<float>(i % 3);
    return r;
}

// The five encoders learn from the same stream and refuse the same records:
// two text fields with 3 and 2 declared categories, and one text field whose
// count the encoder leaves open.
template <class E>
struct Encoder {
    static constexpr const char* variants[] = {"two text fields of 3 and 2 categories",
                                               "text field count left open, one field of 4 categories"};
    static std::unique_ptr<E> make(std::size_t variant) {
        if (variant == 0) {
            // The output width: the record's one numeric value and the columns of both fields.
            const E probe({3, 2}, -1, 2);
            // The probe is built with an open width of -1 and is asked only for its shape. Each
            // encoder lays out its columns in its own way, so a fixed number here could not serve
            // all five.
            const auto width = static_cast<int32_t>(probe.output_shape({1, 0, 2, 0, 0.0f, {}}).numeric);
            return std::make_unique<E>(std::vector<int32_t>{3, 2}, width, 2);
        }
        // Both the output width and the field count are open. Only the category list says there is
        // one field, which is what the refusal for this variant relies on.
        return std::make_unique<E>(std::vector<int32_t>{4}, -1, -1);
    }
    static input_data record(std::size_t variant, std::size_t i) { return text_record(variant == 0 ? 2 : 1, i); }
    // Long enough to pass the declared category counts: the second field of variant 0 meets its
    // third word at i = 14, though two are declared, and the single field of variant 1 its fifth
    // at i = 22, though four are.
    static constexpr std::size_t warm_up = 30;
    static constexpr std::size_t follow_up = 25;
    static std::vector<Refusal> refused(std::size_t variant) {
        // Ordinary records from further along the stream, with nothing but the field count wrong.
        // Variant 0 is tried on both sides of its two fields.
        if (variant == 0) return {{"one text field of two", text_record(1, 40)}, {"three text fields", text_record(3, 40)}};
        return {{"more text fields than categories", text_record(2, 40)}};
    }
    // A trained encoder of variant 0 has a table per field.
    static BadState<E> table_too_few() {
        // Declares a further field instead of removing a table, so it uses just a member that all
        // five encoders share. The tables of the trained encoder are then one fewer than the
        // declared fields.
        return {"a table too few", [](E& e) {
                    e.text_categories.push_back(5);
                    return e.serialize();
                }};
    }
};

}  // namespace samples

template <>
struct Sample<Label> : samples::Encoder<Label> {
    static constexpr std::string_view name = "Label";
    static std::vector<BadState<Label>> bad_states() { return {table_too_few()}; }
};

template <>
struct Sample<OneHot> : samples::Encoder<OneHot> {
    static constexpr std::string_view name = "OneHot";
    static std::vector<BadState<OneHot>> bad_states() {
        return {table_too_few(),
                {"a negative category count",
                 [](OneHot& e) {
                     // Index 1 exists in variant 0 alone, which declares two fields.
                     e.text_categories[1] = -4;
                     return e.serialize();
                 }},
                {"more columns than a record may gain", [](OneHot& e) {
                     // 1 << 30 is 1,073,741,824: positive and within int32_t, so a check on the
                     // sign lets it through and the limit on columns has to catch it.
                     e.text_categories[0] = 1 << 30;
                     return e.serialize();
                 }}};
    }
};

template <>
struct Sample<Binary> : samples::Encoder<Binary> {
    static constexpr std::string_view name = "Binary";
    static std::vector<BadState<Binary>> bad_states() {
        return {table_too_few(), {"a negative category count", [](Binary& e) {
                                      e.text_categories[0] = -1;
                                      return e.serialize();
                                  }}};
    }
};

template <>
struct Sample<Frequency> : samples::Encoder<Frequency> {
    static constexpr std::string_view name = "Frequency";
    static std::vector<BadState<Frequency>> bad_states() {
        return {table_too_few(), {"a total too few", [](Frequency& e) {
                                      // Leaves the tables and category counts as they are, so one
                                      // field is without its total.
                                      e.field_totals.pop_back();
                                      return e.serialize();
                                  }}};
    }
};

template <>
struct Sample<Target> : samples::Encoder<Target> {
    static constexpr std::string_view name = "Target";
    static std::vector<BadState<Target>> bad_states() { return {table_too_few()}; }
};

template <>
struct Sample<ImageToNumeric> {
    static constexpr std::string_view name = "ImageToNumeric";
    static constexpr const char* variants[] = {"2 x 2 x 3 interleaved, one image field after one numeric value",
                                               "3 x 2 x 1 channel-first, two image fields"};
    static std::unique_ptr<ImageToNumeric> make(std::size_t variant) {
        // The last argument is the output width: 2 * 2 * 3 = 12 pixel values plus the one numeric
        // value make 13.
        if (variant == 0) return std::make_unique<ImageToNumeric>(std::vector<int32_t>{2, 2, 3}, 1, false, 13);
        // Two images of 3 * 2 * 1 = 6 values make 12, and the records of this variant have no
        // numeric values.
        return std::make_unique<ImageToNumeric>(std::vector<int32_t>{3, 2, 1}, 2, true, 12);
    }
    // Images of the configured size, grey, colour and with alpha, and every
    // fifth record one of another size (resized).
    static input_data record(std::size_t variant, std::size_t i) {
        input_data r;
        const bool other_size = i % 5 == 4;
        if (variant == 0) {
            r.numeric = {static_cast<float>(i)};
            // The channel count runs from 1 to 4, so grey, colour and alpha images all have to be
            // brought to the 3 channels configured. At i = 4 the image is 3 by 2 instead of 2 by
            // 2.
            r.images.push_back(samples::png_image(other_size ? 3 : 2, 2, 1 + static_cast<int>(i % 4), i));
        } else {
            r.images.push_back(samples::png_image(3, 2, 1, i));
            // Three channels go in where one is configured, so this field also covers the
            // reduction to grey. The 4 by 1 size differs in both dimensions, and i + 7 gives the
            // image another seed than the first field's.
            r.images.push_back(samples::png_image(other_size ? 4 : 3, other_size ? 1 : 2, 3, i + 7));
        }
        return r;
    }
    static constexpr std::size_t warm_up = 3;
    static constexpr std::size_t follow_up = 6;
    static std::vector<Refusal> refused(std::size_t variant) {
        // Record 1 has images of the configured size, and the added one is a copy of its first, so
        // only the number of images is wrong.
        input_data extra = record(variant, 1);
        extra.images.push_back(extra.images.front());
        return {{"one image field too many", extra}};
    }
    static std::vector<BadState<ImageToNumeric>> bad_states() {
        return {{"a channel count of 5", [](ImageToNumeric& p) {
                     p.image_sizes[2] = 5;
                     return p.serialize();
                 }},
                {"images of more values than allowed", [](ImageToNumeric& p) {
                     // No single size is extreme, but the product is 4096 * 1024 * 2 = 8,388,608
                     // values; the limit has to be checked on the product.
                     p.image_sizes = {1 << 12, 1 << 10, 2};
                     return p.serialize();
                 }},
                {"images larger than the output shape", [](ImageToNumeric& p) {
                     // 18 values per image exceed the stored output width in both variants: 18 + 1
                     // against 13, and 2 * 18 against 12.
                     p.image_sizes = {3, 2, 3};
                     return p.serialize();
                 }}};
    }
};

template <>
struct Sample<PCA> {
    static constexpr std::string_view name = "PCA";
    static constexpr const char* variants[] = {"3 features, 2 components, no forgetting",
                                               "4 features, 4 components, forgetting 0.9"};
    static std::unique_ptr<PCA> make(std::size_t variant) {
        // Arguments are the features, the components and the forgetting factor; 1.0 means no
        // forgetting.
        if (variant == 0) return std::make_unique<PCA>(3, 2, 1.0f);
        return std::make_unique<PCA>(4, 4, 0.9f);
    }
    // Correlated features around a moving centre.
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        const float a = samples::fraction(0.37f * x) - 0.5f;
        const float b = samples::fraction(0.61f * x + 0.2f) - 0.5f;
        // The features all come from a and b, which is what correlates them. The term 0.01 * x
        // moves the centre of the first one, by 1.0 over 100 records.
        std::vector<float> values = {a + 0.01f * x, 2.0f * a - b, 0.5f * b + 1.0f, a * b};
        values.resize(variant == 0 ? 3 : 4);
        return samples::numeric(std::move(values));
    }
    static constexpr std::size_t warm_up = 13;
    static constexpr std::size_t follow_up = 20;
    static std::vector<Refusal> refused(std::size_t variant) {
        const std::size_t n = variant == 0 ? 3 : 4;
        return {{"one numeric value too few", samples::numeric(std::vector<float>(n - 1, 0.5f))},
                {"one numeric value too many", samples::numeric(std::vector<float>(n + 1, 0.5f))}};
    }
    static std::vector<BadState<PCA>> bad_states() {
        return {{"more components than features",
                 [](PCA& p) {
                     // Meant for a model of 3 features, where 4 components are too many. The batch
                     // size is raised as well, so that it still covers the components and does not
                     // become a second fault.
                     p.n_components = 4;
                     p.batch_size = 5;
                     return p.serialize();
                 }},
                {"a batch smaller than the components",
                 [](PCA& p) {
                     p.batch_size = 1;
                     return p.serialize();
                 }},
                {"a mean of another width",
                 [](PCA& p) {
                     // A width of 2 fits neither variant, since those have 3 and 4 features.
                     p.mean.value = Eigen::RowVectorXf::Zero(2);
                     return p.serialize();
                 }},
                {"singular values for another number of components",
                 [](PCA& p) {
                     // One value is too few for both the 2 and the 4 components of the variants.
                     p.singular_values.value = Eigen::VectorXf::Ones(1);
                     return p.serialize();
                 }}};
    }
};

namespace {

KO_CONTRACT_CLASSES(PreProcessor, Binary, Frequency, MinMaxScaler, NormalScaler, RobustScaler, Target, Label, OneHot, PCA, ImageToNumeric);

}  // namespace
}  // namespace ko::testing
