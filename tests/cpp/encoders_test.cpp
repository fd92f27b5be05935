// The text category encoders: codes, columns, frequencies and label means,
// the width rule of the binary encoder, the shapes they hand on, and what
// they refuse.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "preprocess/binary.hpp"
#include "preprocess/frequency.hpp"
#include "preprocess/label.hpp"
#include "preprocess/onehot.hpp"
#include "preprocess/target.hpp"

namespace {

using Values = std::vector<float>;

input_data texts(std::vector<std::string> fields, std::vector<float> numeric = {}, float label = 0.0f) {
    input_data r;
    r.text = std::move(fields);
    r.numeric = std::move(numeric);
    r.label = label;
    return r;
}

// What learning each record in turn appends, then what transforming `after` appends.
template <class E>
std::vector<Values> learned(E& encoder, const std::vector<input_data>& records) {
    std::vector<Values> out;
    for (input_data r : records) {
        encoder.learn_one(r);
        out.push_back(r.numeric);
    }
    return out;
}

Values transformed(PreProcessor& encoder, input_data r) {
    encoder.transform_one(r);
    return r.numeric;
}

TEST(Encoders, TheSpecifiedExamples) {
    {
        Label e({0}, -1, 1);
        EXPECT_EQ(learned(e, {texts({"red"}), texts({"green"}), texts({"red"})}),
                  (std::vector<Values>{{1}, {2}, {1}}));
        EXPECT_EQ(transformed(e, texts({"blue"})), Values{0});
        EXPECT_EQ(e.category_codes[0].count("blue"), 0u);
    }
    {
        OneHot e({2}, -1, 1);
        EXPECT_EQ(learned(e, {texts({"a"}), texts({"b"}), texts({"c"}), texts({"d"})}),
                  (std::vector<Values>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}));
        EXPECT_EQ(transformed(e, texts({"zz"})), (Values{0, 0, 0}));
    }
    {
        // Two bits for three categories: the fourth code (100) loses its top bit.
        Binary e({3}, -1, 1);
        EXPECT_EQ(learned(e, {texts({"a"}), texts({"b"}), texts({"c"}), texts({"d"}), texts({"e"})}),
                  (std::vector<Values>{{0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}));
        EXPECT_EQ(transformed(e, texts({"unseen"})), (Values{0, 0}));
        Binary one({0}, -1, 1);
        EXPECT_EQ(learned(one, {texts({"a"})}), (std::vector<Values>{{1}}));
    }
    {
        Frequency e({0}, -1, 1);
        EXPECT_EQ(transformed(e, texts({"x"})), Values{0});  // nothing learned yet
        EXPECT_EQ(learned(e, {texts({"x"}), texts({"x"}), texts({"y"})}),
                  (std::vector<Values>{{1}, {1}, {1.0f / 3.0f}}));
        EXPECT_EQ(transformed(e, texts({"x"})), Values{2.0f / 3.0f});
        const std::string before = e.serialize();
        EXPECT_EQ(transformed(e, texts({"z"})), Values{0});
        EXPECT_EQ(e.serialize(), before) << "transforming an unknown category changes nothing";
        EXPECT_EQ(e.category_counts[0].count("z"), 0u);
    }
    {
        // The mean itself is appended, not a whole number of it.
        Target e({0}, -1, 1);
        EXPECT_EQ(learned(e, {texts({"a"}, {}, 1.0f), texts({"a"}, {}, 0.0f)}), (std::vector<Values>{{1}, {0.5f}}));
        EXPECT_EQ(e.target_stats[0].at("a"), (std::pair<float, int32_t>{0.5f, 2}));
        EXPECT_EQ(learned(e, {texts({"b"}, {}, 2.9f), texts({"c"}, {}, -1.5f)}),
                  (std::vector<Values>{{2.9f}, {-1.5f}}));
        EXPECT_EQ(transformed(e, texts({"d"})), Values{0});
    }
}

TEST(Encoders, BinaryBitCounts) {
    const std::pair<int64_t, int64_t> cases[] = {{0, 1},  {1, 2},  {2, 2},   {3, 2},   {4, 2},    {5, 3},
                                                 {13, 4}, {15, 4}, {16, 4},  {32, 4},  {50, 5},   {100, 5},
                                                 {127, 6}, {1000, 8}, {-1, 0}, {-7, 0}};
    for (auto [k, bits] : cases) {
        EXPECT_EQ(binary_encoder_bits(k), bits) << "k = " << k;
        if (k < 0) continue;
        Binary e({static_cast<int32_t>(k)}, -1, 1);
        EXPECT_EQ(transformed(e, texts({"x"})).size(), static_cast<std::size_t>(bits));
    }
}

TEST(Encoders, FieldsAppendInOrderAfterTheRecordsOwnValuesAndStayInTheRecord) {
    OneHot onehot({1, 2}, -1, 2);
    Label label({5, 5}, -1, 2);
    Frequency frequency({0, 0}, -1, 2);
    Target target({0, 0}, -1, 2);
    Binary binary({1, 4}, -1, 2);
    const struct {
        PreProcessor* encoder;
        Values expected;  // after the record's 7 and 8
    } cases[] = {
        {&onehot, {7, 8, 1, 0, 1, 0, 0}},
        {&label, {7, 8, 1, 1}},
        {&frequency, {7, 8, 1, 1}},
        {&target, {7, 8, 3, 3}},
        {&binary, {7, 8, 0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        input_data r = texts({"", "q"}, {7, 8}, 3.0f);  // the empty string is a category like any other
        c.encoder->learn_one(r);
        EXPECT_EQ(r.numeric, c.expected);
        EXPECT_EQ(r.text, (std::vector<std::string>{"", "q"}));
        // The shape it announces is the shape it makes.
        EXPECT_EQ(c.encoder->output_shape(record_shape::of(texts({"", "q"}, {7, 8}))).numeric, c.expected.size());
    }
}

TEST(Encoders, RefuseRecordsWithMoreTextFieldsThanCategoriesBeforeLearning) {
    Frequency open({0}, -1, -1);  // the text count left open
    input_data two = texts({"a", "b"}, {1.0f});
    EXPECT_THROW(open.learn_one(two), std::invalid_argument);
    EXPECT_THROW(open.transform_one(two), std::invalid_argument);
    EXPECT_EQ(two.numeric, Values{1.0f});
    EXPECT_EQ(open.field_totals, std::vector<int32_t>{0});
    EXPECT_TRUE(open.category_counts[0].empty());
    EXPECT_THROW(open.check_input(record_shape::of(two)), std::invalid_argument);
    input_data none = texts({}, {1.0f});
    open.learn_one(none);
    EXPECT_EQ(none.numeric, Values{1.0f});
}

// Built for two text fields, an encoder takes a record that has none and
// leaves it and itself as they were, learning or transforming.
TEST(Encoders, ARecordWithoutTextFieldsPassesThroughUnchanged) {
    Label label({3, 2}, 3, 2);
    OneHot onehot({3, 2}, 8, 2);
    Binary binary({3, 2}, 5, 2);
    Frequency frequency({3, 2}, 3, 2);
    Target target({3, 2}, 3, 2);
    for (PreProcessor* e : std::initializer_list<PreProcessor*>{&label, &onehot, &binary, &frequency, &target}) {
        SCOPED_TRACE(e->get_struct_pack_id());
        for (const char* word : {"a", "b", "a"}) {
            input_data r = texts({word, "z"}, {1.0f}, 1.0f);
            e->learn_one(r);
        }
        const std::string before = e->serialize();
        const input_data none = texts({}, {1.0f, -2.0f}, 2.0f);
        EXPECT_NO_THROW(e->check_input(record_shape::of(none)));
        EXPECT_EQ(e->output_shape(record_shape::of(none)).numeric, 2u);
        for (const bool learning : {true, false}) {
            input_data r = none;
            if (learning)
                e->learn_one(r);
            else
                e->transform_one(r);
            EXPECT_EQ(r.numeric, none.numeric);
            EXPECT_TRUE(r.text.empty());
            EXPECT_EQ(r.label, none.label);
            EXPECT_EQ(e->serialize(), before);
        }
    }
}

TEST(Encoders, RefuseConfigurationsTheyCannotEncode) {
    EXPECT_THROW(Label({3}, 2, 2), std::invalid_argument);   // fewer entries than text fields
    EXPECT_THROW(Target({}, 1, 1), std::invalid_argument);
    EXPECT_THROW(OneHot({2, -1}, 5, 2), std::invalid_argument);  // a negative category count
    EXPECT_THROW(Binary({-3}, 0, 1), std::invalid_argument);
    EXPECT_THROW(OneHot({1 << 20}, 0, 1), std::invalid_argument);  // more columns than a record may gain
    EXPECT_NO_THROW(Label({-3, 9}, 3, 2));  // counts Label does not read
    EXPECT_NO_THROW(OneHot({3, 0}, 6, 1));  // more entries than fields
}

// In front of a model, the widened record reaches a child built for it, and a
// record the child would refuse is refused before the encoder learns it.
TEST(Encoders, InFrontOfAModelTheWidenedRecordFitsTheChild) {
    // One numeric field and a text field of 3 categories: 1 + 4 values.
    auto* tree = new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 5, 0, 2, "mc", "gini");
    PreProcessorModel model(tree, new OneHot({3}, 5, 1));
    for (int i = 0; i < 30; ++i) model.learn_one(texts({i % 3 == 0 ? "a" : "b"}, {0.1f * i}, i % 3 == 0 ? 1.0f : 0.0f));
    output::Output out;
    model.predict_one(texts({"a"}, {0.5f}), out);
    EXPECT_EQ(out.class_probabilities_size(), 2);

    const std::string before = model.serialize();
    for (const input_data& bad : {texts({"a"}, {0.5f, 0.5f}), texts({"a", "b"}, {0.5f}), texts({}, {0.5f})})
        EXPECT_THROW(model.learn_one(bad), std::invalid_argument);
    EXPECT_EQ(model.serialize(), before);
}

}  // namespace
