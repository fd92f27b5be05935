/*
 * Pins down what a model class gets from the Model base: default learning and shape, failure codes
 * when bytes are loaded, record checks, and the handling of child models held by a parent. Small
 * models defined here override just enough to make a default visible, and the tests compare
 * counters, serialized bytes or exception text before and after a call. The child-model tests
 * build one nested tree and read the order of its save and load hooks from a shared log, which has
 * to be emptied before each pass that is compared.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/dimensions.hpp"
#include "common/input_data.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"

namespace {

using struct_pack::err_code;

// Learns the sum of the labels; keeps every default of Model but learn_one.
class LabelSum : public Model {
public:
    KO_PERSIST_CLASS(LabelSum, &LabelSum::total, &LabelSum::seen, &LabelSum::dims);

    void predict_one(const input_data&, output::Output& result) override { result.set_score(total); }
    void learn_one(const input_data& record) override {
        // The check comes before either field changes, so a refused record leaves no trace. The
        // batch test counts on this when it reads the state after a failure.
        if (record.label < 0) throw std::invalid_argument("negative label");
        total += record.label;
        ++seen;
    }
    std::string serialize() override {
        serialize_hooks();
        return ko::persist::to_bytes(*this);
    }
    // Compares learned state only; the shape in dims takes no part. The pointer form of
    // dynamic_cast yields null for an unrelated model, which then compares unequal instead of
    // throwing.
    bool operator==(const Model& other) const override {
        const auto* o = dynamic_cast<const LabelSum*>(&other);
        return o != nullptr && total == o->total && seen == o->seen;
    }

    float total = 0.0f;
    int32_t seen = 0;
};

// Keeps the default learn_one: cannot learn.
class Fixed : public Model {
public:
    KO_PERSIST_CLASS(Fixed, &Fixed::dims);
    void predict_one(const input_data&, output::Output&) override {}
    std::string serialize() override { return ko::persist::to_bytes(*this); }
    bool operator==(const Model& other) const override { return dynamic_cast<const Fixed*>(&other) != nullptr; }
};

input_data labelled(float label) {
    input_data r;
    r.label = label;
    return r;
}

// Turns the outcome of a load into a value that can be compared. Only load_error is caught;
// another exception type would escape and fail the calling test.
err_code load_code(const std::string& buffer) {
    try {
        Model::deserialize(buffer);
    } catch (const ko::persist::load_error& e) {
        return e.error();
    }
    return err_code::ok;
}

TEST(Model, DefaultLearnOneIgnoresRecords) {
    Fixed m;
    const std::string before = m.serialize();
    m.learn_one(labelled(1.0f));
    // Serialized bytes are compared because the class has no counter: a default that stored
    // something in the persisted dims would show up here.
    m.learn_many({labelled(1.0f), labelled(2.0f)});
    EXPECT_EQ(m.serialize(), before);
}

TEST(Model, LearnManyLearnsInOrderAndStopsAtTheFirstFailure) {
    LabelSum m;
    m.learn_many({});
    EXPECT_EQ(m.seen, 0);
    m.learn_many({labelled(1.0f), labelled(2.0f)});
    EXPECT_EQ(m.seen, 2);
    // The batch is not rolled back. Starting from total 3 and seen 2, label 4 is learned (7 and
    // 3), -1 throws, and 8 is never reached.
    EXPECT_THROW(m.learn_many({labelled(4.0f), labelled(-1.0f), labelled(8.0f)}), std::invalid_argument);
    EXPECT_EQ(m.seen, 3);
    EXPECT_EQ(m.total, 7.0f);
}

TEST(Model, DefaultDimensionsAcceptAnyRecord) {
    const dimensions d = LabelSum().get_dimensions();
    EXPECT_EQ(d, (dimensions{-1, -1, -1, -1, false, false, true}));
}

TEST(Model, ALoadFromAnUnregisteredClassFailsWithItsCode) {
    // The default clone goes through the registry: a class that is not in it
    // cannot be cloned that way.
    LabelSum m;
    EXPECT_THROW(m.clone(), ko::persist::load_error);
    // These bytes are complete, so the load gets as far as looking up the type. The two-byte
    // buffer below ends too early and gives a different code.
    EXPECT_EQ(load_code(m.serialize()), err_code::unknown_type_id);
    EXPECT_EQ(load_code("\x01\x02"), err_code::no_buffer_space);
}

TEST(Dimensions, ShapesMatchCountByCountAndFlagByFlag) {
    dimensions out;
    // The other counts keep their default of -1, so numeric_count alone decides the match with
    // with_numeric(n).
    out.numeric_count = 5;
    auto with_numeric = [](int32_t n) {
        dimensions d;
        d.numeric_count = n;
        return d;
    };
    dimensions other_flags;
    other_flags.numeric_count = 5;
    // third_flag defaults to true, so clearing it is the only difference from out. Equal counts do
    // not make up for a differing flag.
    other_flags.third_flag = false;
    dimensions text_two;
    text_two.text_count = 2;
    text_two.numeric_count = 4;
    const struct {
        const char* name;
        dimensions a, b;
        bool match;
    } cases[] = {
        {"any count", out, with_numeric(-1), true},
        {"equal count", out, with_numeric(5), true},
        {"different count", out, with_numeric(4), false},
        {"flags differ", out, other_flags, false},
        {"-1 on the left", with_numeric(-1), text_two, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.matches(c.b), c.match);
        // Matching has to be symmetric, so each pair is tried both ways with the same expected
        // answer.
        EXPECT_EQ(c.b.matches(c.a), c.match);
    }
    // Not transitive: -1 fits both 5 and 4, which do not fit each other.
    EXPECT_TRUE(with_numeric(-1).matches(with_numeric(5)));
    EXPECT_TRUE(with_numeric(-1).matches(with_numeric(4)));
    EXPECT_FALSE(with_numeric(5).matches(with_numeric(4)));
}

TEST(InputData, DefaultRecordIsEmpty) {
    const input_data r;
    EXPECT_TRUE(r.numeric.empty() && r.categ.empty() && r.text.empty() && r.images.empty());
    EXPECT_EQ(r.time_tick, 0);
    EXPECT_EQ(r.label, 0.0f);
    EXPECT_TRUE(r.key.empty());
}

// ---- the shape rule -----------------------------------------------------------------

// Declares a shape and refuses negative labels; learns the labels' sum.
class Shaped : public LabelSum {
public:
    explicit Shaped(dimensions d) { dims = d; }
    void check_label(float label) const override {
        // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, while a
        // plain label < 0 test would let NaN through.
        if (!(label >= 0)) throw std::invalid_argument("negative label");
    }
};

// Builds a record from list lengths alone; the element values are filler. The default label 0
// passes check_label, so a case fails on its label only if it sets one.
input_data sized(std::size_t numeric, std::size_t categ, std::size_t text, std::size_t images, float label = 0) {
    input_data r;
    r.numeric.assign(numeric, 0.5f);
    r.categ.assign(categ, 3);
    r.text.assign(text, "t");
    r.images.assign(images, "i");
    r.label = label;
    return r;
}

TEST(ShapeRule, ACountTakesExactlyThatManyAndMinusOneAny) {
    // Two numeric, any categorical, no text, any images.
    const Shaped m(dimensions{2, -1, 0, -1, false, false, true});
    const struct {
        const char* name;
        input_data record;
        bool learning;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"exact", sized(2, 0, 0, 0), true, nullptr},
        {"open lists of any size", sized(2, 9, 0, 4), true, nullptr},
        {"numeric short", sized(1, 0, 0, 0), true, "record has 1 numeric values, the model expects 2"},
        {"numeric over", sized(3, 0, 0, 0), false, "record has 3 numeric values, the model expects 2"},
        {"text where none is expected", sized(2, 0, 1, 0), false, "record has 1 text values, the model expects 0"},
        {"the first list that differs is named", sized(0, 0, 5, 0), true,
         "record has 0 numeric values, the model expects 2"},
        {"label checked when learning", sized(2, 0, 0, 0, -1), true, "negative label"},
        {"label not checked for prediction", sized(2, 0, 0, 0, -1), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(m.check_record(c.record, c.learning));
            continue;
        }
        try {
            m.check_record(c.record, c.learning);
            // Records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The flags describe no list; a count below -1 (a damaged image) fits nothing.
    dimensions flagged{2, -1, -1, -1, true, true, false};
    // Both lists and label fit, so the unusual flags would be the only possible reason to refuse.
    EXPECT_NO_THROW(Shaped(flagged).check_record(sized(2, 0, 0, 0), true));
    // An empty record has 0 values, yet -2 still refuses it: only -1 means an open count.
    EXPECT_THROW(Shaped(dimensions{-2, -1, -1, -1, false, false, true}).check_record(sized(0, 0, 0, 0), false),
                 std::invalid_argument);
    EXPECT_THROW(require_count(-5, 0, "image"), std::invalid_argument);
}

TEST(ShapeRule, TheUncheckedStepsDefaultToLearnOneAndPredictOne) {
    LabelSum m;
    m.learn_prechecked(labelled(2.0f));
    output::Output out;
    // The score is the learned sum 2, not the 0 of the record passed in, which shows that the call
    // reached predict_one.
    m.predict_prechecked(labelled(0.0f), out);
    EXPECT_EQ(m.seen, 1);
    EXPECT_EQ(out.score(), 2.0f);
}


// ---- children held through ko::Owned ---------------------------------------------

// Each model notes its steps around the bytes here, by name.
std::vector<std::string> steps_taken;

// Overrides the prechecked steps instead of learn_one and predict_one. Serialization, cloning and
// comparison are inherited through ko::Persisted, driven by the member list.
class NamedLeaf : public ko::Persisted<NamedLeaf, Model> {
public:
    explicit NamedLeaf(std::string n = {}) : name(std::move(n)) {}
    KO_PERSIST_CLASS(NamedLeaf, &NamedLeaf::name, &NamedLeaf::seen, &NamedLeaf::dims);
    void learn_prechecked(const input_data&) override { ++seen; }
    void predict_prechecked(const input_data&, output::Output& result) override { result.set_score(seen); }
    void serialize_hooks() override { steps_taken.push_back("save " + name); }
    void deserialize_hooks() override { steps_taken.push_back("load " + name); }

    std::string name;
    int32_t seen = 0;
};

// A composite that is its member list: no copy code and no step for its children.
class NamedParent : public ko::Persisted<NamedParent, Model> {
public:
    explicit NamedParent(std::string n = {}) : name(std::move(n)) {}
    KO_PERSIST_CLASS(NamedParent, &NamedParent::name, &NamedParent::first, &NamedParent::list,
                     &NamedParent::by_key, &NamedParent::dims);
    // Learning goes to the models in list only; first and by_key are left alone. In the tree from
    // family(), "b" counts the record, while "inner" passes it to its own empty list, so "c" stays
    // at 0.
    void learn_prechecked(const input_data& record) override {
        for (auto& m : list) m->learn_prechecked(record);
    }
    void predict_prechecked(const input_data&, output::Output&) override {}
    void serialize_hooks() override { steps_taken.push_back("save " + name); }
    void deserialize_hooks() override { steps_taken.push_back("load " + name); }

    std::string name;
    ko::Owned<Model> first;
    std::vector<ko::Owned<Model>> list;
    std::map<int32_t, ko::Owned<Model>> by_key;
};

// Builds outer with first = a, list = [b, inner], by_key = {1: d, 2: e}, where inner holds c as
// its first. Key 2 is inserted before key 1 on purpose: the map iterates by ascending key, so d
// still precedes e.
NamedParent family() {
    NamedParent outer("outer");
    outer.first = std::make_unique<NamedLeaf>("a");
    outer.list.emplace_back(std::make_unique<NamedLeaf>("b"));
    auto inner = std::make_unique<NamedParent>("inner");
    inner->first = std::make_unique<NamedLeaf>("c");
    outer.list.emplace_back(std::move(inner));
    outer.by_key.emplace(2, std::make_unique<NamedLeaf>("e"));
    outer.by_key.emplace(1, std::make_unique<NamedLeaf>("d"));
    return outer;
}

TEST(OwnedChildren, StepsRunForEveryChildInMemberOrderBeforeTheParentsOwn) {
    NamedParent outer = family();
    // Depth first, in the order of the persisted members: first gives a, list gives b, then c
    // ahead of its owner inner, by_key gives d and e, and outer comes last.
    const std::vector<std::string> order = {"a", "b", "c", "inner", "d", "e", "outer"};
    for (const char* step : {"save", "load"}) {
        SCOPED_TRACE(step);
        steps_taken.clear();
        if (std::string(step) == "save")
            outer.serialize();
        else
            outer.persist_hooks(ko::persist::hook_step::loaded);  // what a load runs on its root
        std::vector<std::string> expected;
        for (const auto& n : order) expected.push_back(std::string(step) + " " + n);
        EXPECT_EQ(steps_taken, expected);
    }
}

TEST(OwnedChildren, TheDefaultedCopyIsDeepAndIndependent) {
    NamedParent source = family();
    input_data record;
    // Learning before the clone sets b's counter to 1, so a copy that rebuilt its children from
    // defaults would compare unequal.
    source.learn_prechecked(record);
    std::unique_ptr<Model> copy(source.clone());
    const auto& same = dynamic_cast<const NamedParent&>(*copy);
    EXPECT_TRUE(*copy == source);
    EXPECT_EQ(copy->serialize(), source.serialize());
    EXPECT_NE(same.first.get(), source.first.get());
    EXPECT_NE(same.list[1].get(), source.list[1].get());
    // typeid on the dereferenced child reports its dynamic type, so a copy sliced down to the base
    // would fail here.
    EXPECT_EQ(typeid(*same.list[1]), typeid(NamedParent));
    // Goes one level further down: the grandchild "c" must be a separate object too, not shared by
    // the two trees.
    EXPECT_NE(dynamic_cast<const NamedParent&>(*same.list[1]).first.get(),
              dynamic_cast<const NamedParent&>(*source.list[1]).first.get());

    const std::string before = source.serialize();
    // b in the copy moves from 1 to 2 while the source keeps 1, so the two trees differ and the
    // source's bytes stay as they were.
    copy->learn_prechecked(record);
    EXPECT_FALSE(*copy == source);
    EXPECT_EQ(source.serialize(), before);
}

}  // namespace
