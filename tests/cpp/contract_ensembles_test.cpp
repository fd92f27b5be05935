// The contract checks (contract.hpp) over the ensembles, the samplers, the projections, the embedding chain and the preprocessor chain.

#include "contract.hpp"

#include "algorithms/hst/hst.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "algorithms/ensembles/adaboost.hpp"
#include "algorithms/ensembles/lbc.hpp"
#include "algorithms/ensembles/ovr.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "algorithms/rcf/rcf.hpp"
#include "preprocess/pca.hpp"
#include "algorithms/projections/embedding_model.hpp"
#include "algorithms/projections/random_projection.hpp"
#include "algorithms/samplers/samplers.hpp"
#include "preprocess/preprocessor.hpp"

namespace ko::testing {

// Supplies the contract checks with concrete models to exercise: each Sample specialization
// describes how to build one class, what to feed it and what it must turn down. The variant number
// ties a specialization together, since it indexes the descriptions, picks the model in make and,
// where the input depends on it, shapes the records and the refused inputs. The bad states work on
// a built model instead: each breaks one property and returns the serialized bytes, giving a
// stored form that a load has to reject. Helpers in the samples namespace hold what several
// classes share, and the macro at the end names the classes to run.
template <>
struct Sample<PreProcessorModel> {
    static constexpr std::string_view name = "PreProcessorModel";
    static constexpr bool draws_from_c_rand = true;  // the random cut forest's
    // The position in this list is the variant number that make and refused switch on, so a new
    // entry belongs at the end or every comparison with a number has to move with it.
    static constexpr const char* variants[] = {"MinMax -> HalfSpaceTrees",
                                               "MinMax -> HoeffdingTreeClassifier with a categorical field",
                                               "Normal -> HoeffdingTreeClassifier with a categorical field",
                                               "MinMax -> HoeffdingTreeRegressor with a categorical field",
                                               "MinMax -> PCA -> RandomCutForest"};
    static std::unique_ptr<PreProcessorModel> make(std::size_t variant) {
        // The child comes first and the scaler second, the reverse of the arrow in the
        // description. Both are handed over as raw pointers and nothing here deletes them.
        if (variant == 0)
            return std::make_unique<PreProcessorModel>(new HalfSpaceTrees(3, 3, 4, samples::unit_box(3)),
                                                       new MinMaxScaler(3));
        if (variant == 3)
            return std::make_unique<PreProcessorModel>(
                new HoeffdingTreeRegressor(0.5f, 0.05f, 10, 3, 1, "mean"), new MinMaxScaler(3));
        if (variant == 4) {
            // The forest draws from the C generator, so the seed is set before it is constructed.
            // Without it the forest would depend on whatever ran earlier in the process, and two
            // calls with this variant could give different models.
            std::srand(17u);
            // A three-stage chain is made by nesting: the inner model pairs PCA with the forest,
            // and the outer one puts the scaler in front of that pair. A record therefore meets
            // the scaler, then PCA, then the forest.
            return std::make_unique<PreProcessorModel>(
                new PreProcessorModel(new RandomCutForest(2, 0.0f, 3, 2, 8), new PCA(3, 2, 1.0f)),
                new MinMaxScaler(3));
        }
        // Variants 1 and 2 share this tree and differ only in the scaler. It is allocated after
        // the other variants have returned, because on those paths nobody would take ownership of
        // it.
        auto* tree = new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 3, 1, 2, "mc", "gini");
        if (variant == 1) return std::make_unique<PreProcessorModel>(tree, new MinMaxScaler(3));
        return std::make_unique<PreProcessorModel>(tree, new NormalScaler(3));
    }
    // Every field kind filled in; the spans of the numeric values keep growing.
    static input_data record(std::size_t, std::size_t i) {
        // The category has period 3 and the first number period 5, so their combinations repeat
        // only every 15 records.
        const auto c = static_cast<int64_t>(i % 3);
        const float a = static_cast<float>(i % 5);
        // Category 0 gives label 0 and category 2 gives label 1, while category 1 leaves it to the
        // first number. For i = 7 the category is 1 and the number 2, so the label is 0; for i =
        // 13 they are 1 and 3, so it is 1. A tree has to use both kinds of field to get every
        // record right.
        const float label = c == 0 ? 0.0f : c == 2 ? 1.0f : (a > 2.0f ? 1.0f : 0.0f);
        // The third value is the one without a bound: 5.9 at i = 59 and 6.0 at i = 60. A min-max
        // range therefore has something new to learn at every step, not just during the first few
        // records.
        input_data r = samples::labelled({a, static_cast<float>(i % 3), 0.1f * static_cast<float>(i)}, {c}, label);
        r.text.emplace_back("t");
        r.key.push_back('k');
        return r;
    }
    static constexpr std::size_t warm_up = 60;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        // Values far outside what the scaler has seen: a scaler that learned
        // one of these before the child refused it would show in the bytes.
        std::vector<Refusal> out = {{"two of three numeric values", samples::labelled({-50.0f, 80.0f}, {1}, 0.0f)}};
        // These three variants end in a tree built with one categorical field. The other two have
        // a child without one, so an empty categorical list is no reason for them to refuse.
        if (variant == 1 || variant == 2 || variant == 3)
            out.push_back({"no categorical value", samples::labelled({-50.0f, 80.0f, 500.0f}, {}, 0.0f)});
        // The classifier trees are built with two classes, so the valid labels are 0 and 1 and 2.0
        // is the first one outside. The regressor of variant 3 takes the label as a target and is
        // left out.
        if (variant == 1 || variant == 2)
            out.push_back({"a label one past the classes", samples::labelled({-50.0f, 80.0f, 500.0f}, {1}, 2.0f),
                           false});
        // A value the model behind refuses, after one the scaler would learn.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The order of the values matters: a scaler that updates field by field would already have
        // stretched its first range to 1000 when it reaches the NaN. The record tells a check made
        // up front from one made along the way.
        if (variant == 3)
            out.push_back({"a far-out value, then NaN", samples::labelled({1000.0f, nan, 0.0f}, {1}, 0.0f), false});
        if (variant == 4) {
            out.push_back({"a far-out value, then NaN", samples::labelled({1000.0f, nan, 0.0f}, {1}, 0.0f)});
            // Infinity gets its own case because a test for NaN alone lets it through: it compares
            // equal to itself, which NaN does not.
            out.push_back({"a far-out value, then -inf",
                           samples::labelled({1000.0f, -std::numeric_limits<float>::infinity(), 0.0f}, {1}, 0.0f)});
        }
        return out;
    }
    static std::vector<BadState<PreProcessorModel>> bad_states() {
        return {{"a scaler whose output no longer fits the child", [](PreProcessorModel& m) {
                     // The scaler's output shape sits right before the model's own
                     // shape; its first count is the numeric width, 3.
                     std::string b = m.serialize();
                     // This state is made by editing the bytes, not a field as in the other
                     // samples. Position size - 40 is the first byte of the scaler's output shape,
                     // and writing 2 there turns the width 3 into 2 while the length and all other
                     // bytes stay as they were. The offset depends on what is stored at the end of
                     // the model, so a change to that layout has to be followed here.
                     b[b.size() - 40] = '\x02';
                     return b;
                 }}};
    }
};


// ---- samplers, projections and the embedding chain ------------------------------------------------

namespace samples {

// Two numeric values; class 0 most of the time, class 1 every third record,
// class 2 (when there are three classes) every seventh.
inline input_data imbalanced(std::size_t classes, std::size_t i) {
    const auto x = static_cast<float>(i);
    float label = 0.0f;
    // The test for class 2 comes first and wins where both match: i = 10 gives 3 modulo 7 and 1
    // modulo 3, and gets label 2. In 21 consecutive records with three classes this makes 12 of
    // class 0, 6 of class 1 and 3 of class 2; with two classes it is 14 and 7.
    if (classes > 2 && i % 7 == 3) label = 2.0f;
    else if (i % 3 == 1) label = 1.0f;
    // Adding the label to the first value ties that value to the class, which gives the child tree
    // something to split on. The second value does not depend on the label.
    return labelled({fraction(0.13f * x) + label, fraction(0.71f - 0.03f * x)}, {}, label);
}

// Returns an owning raw pointer, in the form the sampler and embedding constructors are given
// their children. The fixed 0 is the number of categorical fields, matching the empty categorical
// lists of the records built for these trees.
inline HoeffdingTreeClassifier* small_tree(int32_t numeric, int32_t classes) {
    return new HoeffdingTreeClassifier(0.5f, 1.0f, 10, numeric, 0, classes, "mc", "gini");
}

// What every sampler refuses: a label outside its classes and one no class
// can be, and a record its child refuses.
inline std::vector<Refusal> sampler_refusals(float classes) {
    // The class count itself serves as the first label out of range: with 3 classes the valid
    // labels are 0 to 2 and 3.0 is refused. 3e9 is above 2147483647, the largest int32, and
    // converting such a float, a NaN or an infinity to an integer is undefined in C++, so the test
    // has to come before the conversion. The last record has a good label and fails on its width
    // alone.
    return {
        {"a label one past the classes", labelled({0.5f, 0.5f}, {}, classes), false},
        {"a negative label", labelled({0.5f, 0.5f}, {}, -1.0f), false},
        {"a NaN label", labelled({0.5f, 0.5f}, {}, std::nanf("")), false},
        {"an infinite label", labelled({0.5f, 0.5f}, {}, INFINITY), false},
        {"a label beyond int32", labelled({0.5f, 0.5f}, {}, 3e9f), false},
        {"one of two numeric values", labelled({0.5f}, {}, 0.0f)},
    };
}

// Works for any sampler with a child, a class count and the two per-class lists as accessible
// members. Each function damages the model it is given and does not restore it, so every state
// needs a model of its own.
template <class T>
std::vector<BadState<T>> sampler_bad_states() {
    return {
        {"no child", [](T& s) {
             s.child.reset();
             return s.serialize();
         }},
        {"a desired share missing", [](T& s) {
             s.desired_dist.pop_back();
             return s.serialize();
         }},
        {"a class count too many", [](T& s) {
             // The desired shares and the class counts each hold one entry per class. The case
             // before makes one list too short, this one makes the other too long, so a check of
             // only one list or only one direction is not enough.
             s.class_counts.push_back(0.0f);
             return s.serialize();
         }},
        {"more classes than either list", [](T& s) {
             // Here the lists still agree with each other and only the count is off, which a
             // comparison of the two lists alone would miss.
             s.n_classes += 1;
             return s.serialize();
         }},
        {"a negative desired share", [](T& s) {
             s.desired_dist[0] = -0.5f;
             return s.serialize();
         }},
    };
}

// Adds the pivot case to the common ones. It is kept apart because the function is compiled only
// for types that have a pivot member, and RandomSampler uses the common list directly.
template <class T>
std::vector<BadState<T>> pivot_bad_states() {
    auto out = sampler_bad_states<T>();
    out.push_back({"a pivot past the classes", [](T& s) {
                       // The pivot is a class index, so it runs from 0 to n_classes - 1, and
                       // n_classes is the smallest value past the end.
                       s.pivot = s.n_classes;
                       return s.serialize();
                   }});
    return out;
}

// Three classes over a tree, then two.
template <class T>
struct PivotSampler {
    // Serves as a base for the Sample of a sampler whose constructor takes a child, a class count,
    // the shares and a seed. The specializations inherit the variants, the factory and the stream,
    // and add their name, their bad states and how they treat randomness.
    static constexpr const char* variants[] = {"3 classes, desired 0.2/0.3/0.5, seed 5",
                                               "2 classes, desired 0.5/0.5, seed -3"};
    static std::unique_ptr<T> make(std::size_t variant) {
        // Variant 0 seeds the C generator with 3 and variant 1 with 4, before anything is
        // constructed. Each call of make thus starts from the same point for its variant.
        std::srand(static_cast<unsigned>(variant) + 3u);
        std::vector<float> desired = variant == 0 ? std::vector<float>{0.2f, 0.3f, 0.5f} : std::vector<float>{0.5f, 0.5f};
        // The class count is taken from the list of shares, so the two cannot disagree. The same
        // number goes to the child tree, whose classes have to cover every label the sampler
        // passes on.
        const auto classes = static_cast<int32_t>(desired.size());
        return std::make_unique<T>(small_tree(2, classes), classes, desired, variant == 0 ? 5 : -3);
    }
    static input_data record(std::size_t variant, std::size_t i) { return imbalanced(variant == 0 ? 3 : 2, i); }
    static constexpr std::size_t warm_up = 80;
    static constexpr std::size_t follow_up = 40;
    static std::vector<Refusal> refused(std::size_t variant) { return sampler_refusals(variant == 0 ? 3.0f : 2.0f); }
};

}  // namespace samples

template <>
struct Sample<RandomUnderSampler> : samples::PivotSampler<RandomUnderSampler> {
    static constexpr std::string_view name = "RandomUnderSampler";
    // This sampler draws from the C generator, which is why the shared factory seeds it. The
    // over-sampler below does not set this flag and instead explains how its own generator behaves
    // after a load.
    static constexpr bool draws_from_c_rand = true;
    static std::vector<BadState<RandomUnderSampler>> bad_states() {
        return samples::pivot_bad_states<RandomUnderSampler>();
    }
};

template <>
struct Sample<RandomOverSampler> : samples::PivotSampler<RandomOverSampler> {
    static constexpr std::string_view name = "RandomOverSampler";
    // The generator's position is not carried over by a load. A model that has already drawn
    // numbers and its loaded copy go on with different ones, so their later learning can part even
    // though the stored fields are equal.
    static constexpr const char* skip_goes_on_after_load =
        "a loaded sampler's generator starts again from state 1, its source's does not";
    static std::vector<BadState<RandomOverSampler>> bad_states() {
        return samples::pivot_bad_states<RandomOverSampler>();
    }
};

template <>
struct Sample<RandomSampler> {
    static constexpr std::string_view name = "RandomSampler";
    static constexpr const char* variants[] = {"3 classes, desired 0.2/0.3/0.5, rate 1, seed 5",
                                               "2 classes, desired 0.5/0.5, rate 0.4, seed 0"};
    static constexpr const char* skip_goes_on_after_load =
        "a loaded sampler's generator starts again from state 1, its source's does not";
    static std::unique_ptr<RandomSampler> make(std::size_t variant) {
        // The constructor takes a rate after the seed, so the shared pivot factory does not fit.
        // The variants cover rate 1 and a rate below it, and a nonzero seed as well as seed 0.
        if (variant == 0)
            return std::make_unique<RandomSampler>(samples::small_tree(2, 3), 3, std::vector<float>{0.2f, 0.3f, 0.5f},
                                                   5, 1.0f);
        return std::make_unique<RandomSampler>(samples::small_tree(2, 2), 2, std::vector<float>{0.5f, 0.5f}, 0, 0.4f);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        return samples::imbalanced(variant == 0 ? 3 : 2, i);
    }
    static constexpr std::size_t warm_up = 80;
    static constexpr std::size_t follow_up = 40;
    static std::vector<Refusal> refused(std::size_t variant) {
        return samples::sampler_refusals(variant == 0 ? 3.0f : 2.0f);
    }
    static std::vector<BadState<RandomSampler>> bad_states() {
        // Starts from the states common to all samplers and adds one for the sample counter, where
        // a value below zero cannot come from counting.
        auto out = samples::sampler_bad_states<RandomSampler>();
        out.push_back({"a negative sample count", [](RandomSampler& s) {
                           s.n_samples = -1;
                           return s.serialize();
                       }});
        return out;
    }
};

namespace samples {

// Applies to both projections, which share these member names. Removing a weight needs a list that
// is not empty, so the model has to have its weights by the time a state is applied.
template <class T>
std::vector<BadState<T>> projection_bad_states() {
    return {
        {"a weight missing", [](T& p) {
             p.weights.pop_back();
             return p.serialize();
         }},
        {"a negative width", [](T& p) {
             p.n_embeddings = -1;
             return p.serialize();
         }},
        {"a stated shape of another width", [](T& p) {
             // The width and the weight list both grow by one, unlike the cases above that touch
             // only one of them. The stated shape is left alone and no longer agrees with the
             // width.
             p.weights.push_back(0.0f);
             p.n_embeddings += 1;
             return p.serialize();
         }},
    };
}

}  // namespace samples

template <>
struct Sample<GaussianRandomProjection> {
    static constexpr std::string_view name = "GaussianRandomProjection";
    static constexpr const char* variants[] = {"3 components", "1 component"};
    static std::unique_ptr<GaussianRandomProjection> make(std::size_t variant) {
        // Only the number of components is given here, not the number of inputs. The records
        // supply three values each, for three components as well as for one.
        return std::make_unique<GaussianRandomProjection>(variant == 0 ? 3 : 1);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t variant) {
        if (variant == 0) return {{"two of three numeric values", samples::numeric({1.0f, 2.0f})}};
        return {{"no numeric value", samples::numeric({})}};
    }
    static std::vector<BadState<GaussianRandomProjection>> bad_states() {
        return samples::projection_bad_states<GaussianRandomProjection>();
    }
};

template <>
struct Sample<SparseRandomProjection> {
    static constexpr std::string_view name = "SparseRandomProjection";
    static constexpr const char* variants[] = {"3 components, density 0.5", "2 components, density 1"};
    static std::unique_ptr<SparseRandomProjection> make(std::size_t variant) {
        // The two variants differ in both numbers: three components at density 0.5, and two at
        // density 1.
        if (variant == 0) return std::make_unique<SparseRandomProjection>(3, 0.5f);
        return std::make_unique<SparseRandomProjection>(2, 1.0f);
    }
    static input_data record(std::size_t, std::size_t i) { return samples::three_values(i); }
    static constexpr std::size_t warm_up = 5;
    static constexpr std::size_t follow_up = 5;
    static std::vector<Refusal> refused(std::size_t) {
        return {{"one numeric value", samples::numeric({1.0f})}};
    }
    static std::vector<BadState<SparseRandomProjection>> bad_states() {
        return samples::projection_bad_states<SparseRandomProjection>();
    }
};

template <>
struct Sample<EmbeddingModel> {
    static constexpr std::string_view name = "EmbeddingModel";
    static constexpr const char* variants[] = {"Gaussian projection of 2 -> tree of 2 classes",
                                               "sparse projection of 3 -> tree of 3 classes",
                                               "a chain of two projections of 2 (no stated width) -> tree"};
    static std::unique_ptr<EmbeddingModel> make(std::size_t variant) {
        // The projection's output width has to equal the tree's numeric width: 2 and 2 here, 3 and
        // 3 in the next variant. Changing one number without the other makes a chain whose parts
        // do not fit.
        if (variant == 0)
            return std::make_unique<EmbeddingModel>(new GaussianRandomProjection(2), samples::small_tree(2, 2));
        if (variant == 1)
            return std::make_unique<EmbeddingModel>(new SparseRandomProjection(3, 0.7f), samples::small_tree(3, 3));
        // The inner chain states no embedding width: its embedding is computed
        // and checked against the tree before anything learns.
        return std::make_unique<EmbeddingModel>(
            new EmbeddingModel(new GaussianRandomProjection(2), new GaussianRandomProjection(2)),
            samples::small_tree(2, 2));
    }
    static input_data record(std::size_t variant, std::size_t i) {
        // The tree of variant 1 has three classes, so the label is overwritten with i modulo 3 to
        // reach all of them. The other variants have two classes and read two numeric values,
        // which the two-class stream provides.
        if (variant == 1) {
            input_data r = samples::three_values(i);
            r.label = static_cast<float>(i % 3);
            return r;
        }
        return samples::imbalanced(2, i);
    }
    static constexpr std::size_t warm_up = 60;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        const float classes = variant == 1 ? 3.0f : 2.0f;
        std::vector<float> values = variant == 1 ? std::vector<float>{0.1f, 0.2f, 0.3f} : std::vector<float>{0.1f, 0.2f};
        // Dropping the last value leaves one fewer than the first child takes: two of three for
        // variant 1, one of two otherwise.
        std::vector<float> short_values(values.begin(), values.end() - 1);
        // The first record fails at the projection. The second passes it and fails only at the
        // tree, so it shows whether the first child kept something from a record that the chain as
        // a whole refused.
        return {
            {"fewer numeric values than the first child takes", samples::labelled(short_values, {}, 0.0f)},
            {"a label the second child has no class for", samples::labelled(values, {}, classes), false},
        };
    }
    static std::vector<BadState<EmbeddingModel>> bad_states() {
        return {
            {"no second child", [](EmbeddingModel& m) {
                 m.model.reset();
                 return m.serialize();
             }},
            {"no first child", [](EmbeddingModel& m) {
                 m.embedding_model.reset();
                 return m.serialize();
             }},
            {"a second child of another width", [](EmbeddingModel& m) {
                 // No variant's projection produces five values, so this tree fits none of them.
                 // The reset also frees the tree that was there before.
                 m.model.reset(samples::small_tree(5, 2));
                 return m.serialize();
             }},
        };
    }
};


// ---- classifier ensembles ---------------------------------------------------------------

namespace samples {

// A Hoeffding tree over the mixed stream's two numeric and two categorical
// values and two classes: the member of the ensemble samples.
inline std::unique_ptr<Model> ensemble_member(int32_t n_classes = 2, const char* method = "gini") {
    return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 2, n_classes, "mc", method);
}

// The three members differ only in their split criterion and agree on field and class counts, so
// one record suits them all. They are pushed one at a time because an initializer list would have
// to copy the unique pointers, which cannot be copied.
inline std::vector<std::unique_ptr<Model>> ensemble_members() {
    std::vector<std::unique_ptr<Model>> out;
    out.push_back(ensemble_member(2, "gini"));
    out.push_back(ensemble_member(2, "info_gain"));
    out.push_back(ensemble_member(2, "hellinger"));
    return out;
}

// What every ensemble over those members refuses: the members' own refusals.
inline std::vector<Refusal> ensemble_refusals() {
    // The label 2.0 is one past the members' classes 0 and 1. An ensemble with more classes needs
    // a list of its own, as the three-class sample further down has.
    return {
        {"one of two numeric values", labelled({0.1f}, {0, 0}, 0.0f)},
        {"no categorical value", labelled({0.1f, 0.2f}, {}, 0.0f)},
        {"a label one past the classes", labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
        {"a NaN label", labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
    };
}

}  // namespace samples

template <>
struct Sample<AdaBoostClassifier> {
    static constexpr std::string_view name = "AdaBoostClassifier";
    static constexpr const char* variants[] = {"three trees", "one tree"};
    static std::unique_ptr<AdaBoostClassifier> make(std::size_t variant) {
        // A single tree is passed in for three members as well as for one. The 2 repeats the
        // tree's class count and has to stay equal to it.
        return std::make_unique<AdaBoostClassifier>(variant == 0 ? 3 : 1, samples::ensemble_member(), 2, 42);
    }
    static input_data record(std::size_t, std::size_t i) {
        // The index wraps around, so the stream may be shorter than the 600 records of warm-up and
        // follow-up together.
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<AdaBoostClassifier>> bad_states() {
        return {
            {"fewer weight sums than members",
             [](AdaBoostClassifier& m) {
                 // The members, both lists of weight sums and the drift detectors run in parallel,
                 // one entry per member. A load that trusted n_models alone would read past the
                 // end of a shortened list.
                 m.wrong_weight.pop_back();
                 return m.serialize();
             }},
            {"more members than n_models",
             [](AdaBoostClassifier& m) {
                 // Lowering the count leaves all lists the same length and only n_models wrong, so
                 // comparing the lists with each other does not reveal it.
                 m.n_models -= 1;
                 return m.serialize();
             }},
            {"fewer detectors than members",
             [](AdaBoostClassifier& m) {
                 m.drift_detectors.pop_back();
                 return m.serialize();
             }},
            {"no base model",
             [](AdaBoostClassifier& m) {
                 m.base_model.reset();
                 return m.serialize();
             }},
            {"a missing member",
             [](AdaBoostClassifier& m) {
                 // The list keeps its length and holds an empty pointer, which a check of sizes
                 // cannot see. Index 0 is used because it exists in the variant with one tree too.
                 m.models[0].reset();
                 return m.serialize();
             }},
            {"a negative weight sum",
             [](AdaBoostClassifier& m) {
                 m.correct_weight[0] = -1.0f;
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<HeteroAdaBoostClassifier> {
    static constexpr std::string_view name = "HeteroAdaBoostClassifier";
    static constexpr const char* variants[] = {"three different trees"};
    static std::unique_ptr<HeteroAdaBoostClassifier> make(std::size_t) {
        // The members are handed over ready-made instead of being derived from one base model, so
        // there is no state for a missing base. The number of members comes from the list.
        return std::make_unique<HeteroAdaBoostClassifier>(samples::ensemble_members(), 2, 7);
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<HeteroAdaBoostClassifier>> bad_states() {
        return {
            {"fewer weight sums than members",
             [](HeteroAdaBoostClassifier& m) {
                 // Shortens the correct sums, where the sample above shortens the wrong ones, so
                 // between them both lists are covered.
                 m.correct_weight.pop_back();
                 return m.serialize();
             }},
            {"a member count that differs from n_models",
             [](HeteroAdaBoostClassifier& m) {
                 m.n_models += 1;
                 return m.serialize();
             }},
            {"a member built for another width",
             [](HeteroAdaBoostClassifier& m) {
                 // This tree expects three numeric fields where the other members expect two. It
                 // is valid by itself, and only a comparison between members or with the
                 // ensemble's shape can turn it down.
                 m.models[1] = std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 3, 2, 2, "mc", "gini");
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<LeveragingBaggingClassifier> {
    static constexpr std::string_view name = "LeveragingBaggingClassifier";
    static constexpr const char* variants[] = {"bag, w 2", "me", "half", "wt over one tree"};
    static constexpr bool draws_from_c_rand = true;
    static std::unique_ptr<LeveragingBaggingClassifier> make(std::size_t variant) {
        // Indexed by the variant number, so the order has to match the descriptions above. All
        // four methods run with the same weight 2 and seed 42; only the last one also changes the
        // number of members, from three to one.
        const char* methods[] = {"bag", "me", "half", "wt"};
        return std::make_unique<LeveragingBaggingClassifier>(variant == 3 ? 1 : 3, samples::ensemble_member(), 2, 2.0f,
                                                             methods[variant], 42);
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<LeveragingBaggingClassifier>> bad_states() {
        return {
            {"more members than n_models",
             [](LeveragingBaggingClassifier& m) {
                 m.n_models -= 1;
                 return m.serialize();
             }},
            {"fewer detectors than members",
             [](LeveragingBaggingClassifier& m) {
                 m.drift_detectors.pop_back();
                 return m.serialize();
             }},
            {"no base detector",
             [](LeveragingBaggingClassifier& m) {
                 m.base_drift.reset();
                 return m.serialize();
             }},
            {"a missing member",
             [](LeveragingBaggingClassifier& m) {
                 // Member 1 exists only in the variants with three trees, so this state must not
                 // be applied to the one with a single tree.
                 m.models[1].reset();
                 return m.serialize();
             }},
            {"\"bag\" with w 0",
             [](LeveragingBaggingClassifier& m) {
                 // The method is left as it was built, so the description fits a model of variant
                 // 0, the one made with "bag".
                 m.w = 0.0f;
                 return m.serialize();
             }},
            {"a negative class count",
             [](LeveragingBaggingClassifier& m) {
                 m.n_classes = -1;
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<HeteroLeveragingBaggingClassifier> {
    static constexpr std::string_view name = "HeteroLeveragingBaggingClassifier";
    static constexpr const char* variants[] = {"subag", "wt"};
    static std::unique_ptr<HeteroLeveragingBaggingClassifier> make(std::size_t variant) {
        return std::make_unique<HeteroLeveragingBaggingClassifier>(samples::ensemble_members(), 2, 1.0f,
                                                                   variant == 0 ? "subag" : "wt", 3);
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static constexpr const char* skip_goes_on_after_load =
        "the generator's state is not stored: a loaded ensemble draws from state 1";
    static std::vector<Refusal> refused(std::size_t) { return samples::ensemble_refusals(); }
    static std::vector<BadState<HeteroLeveragingBaggingClassifier>> bad_states() {
        return {
            {"a member count that differs from n_models",
             [](HeteroLeveragingBaggingClassifier& m) {
                 m.n_models += 1;
                 return m.serialize();
             }},
            {"a member built for another width",
             [](HeteroLeveragingBaggingClassifier& m) {
                 // The mismatch is in the categorical fields this time, three instead of two,
                 // while the boosting counterpart changes the numeric width. A check of only one
                 // of the two widths would pass one of these cases.
                 m.models[2] = std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 3, 2, "mc", "gini");
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<OVR> {
    static constexpr std::string_view name = "OVR";
    static constexpr const char* variants[] = {"three classes over a binary tree"};
    // The ensemble has three classes, yet its base tree has only two: each class gets a model that
    // separates it from the rest.
    static std::unique_ptr<OVR> make(std::size_t) { return std::make_unique<OVR>(3, samples::ensemble_member()); }
    static input_data record(std::size_t, std::size_t i) {
        input_data r = samples::mixed_stream()[i % samples::mixed_stream().size()];
        // The stream knows only the labels 0 and 1, so every seventh record is moved to class 2,
        // which makes 58 of the first 400. The change is made on a copy, and the stream itself
        // keeps its labels.
        if (i % 7 == 0) r.label = 2.0f;
        return r;
    }
    static constexpr std::size_t warm_up = 400;
    static constexpr std::size_t follow_up = 200;
    static std::vector<Refusal> refused(std::size_t) {
        // Label 2 is an ordinary class here, so the shared list of refusals would be wrong. What
        // remains are records of the wrong width and labels that cannot be turned into an int32 at
        // all.
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 1.0f)},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.1f, 0.2f}, {0, 0}, -INFINITY), false},
            {"a label beyond int32", samples::labelled({0.1f, 0.2f}, {0, 0}, 5e9f), false},
        };
    }
    static std::vector<BadState<OVR>> bad_states() {
        return {
            {"no base model",
             [](OVR& m) {
                 m.base_model.reset();
                 return m.serialize();
             }},
            {"a missing class model",
             [](OVR& m) {
                 // Removes the model of the middle class only, so looking at the first or the last
                 // entry is not enough to notice it.
                 m.classifiers[1].reset();
                 return m.serialize();
             }},
            {"a negative class count",
             [](OVR& m) {
                 m.n_classes = -2;
                 return m.serialize();
             }},
        };
    }
};

namespace {

// The first argument is the common base class, and the rest are the classes to check, each with a
// Sample specialization above. A specialization has to be declared before the first use that would
// instantiate the general template, so this line stays at the end and a new class needs its Sample
// before it is added.
KO_CONTRACT_CLASSES(Model, PreProcessorModel, AdaBoostClassifier, HeteroAdaBoostClassifier, LeveragingBaggingClassifier, HeteroLeveragingBaggingClassifier, OVR, RandomUnderSampler, RandomOverSampler, RandomSampler, EmbeddingModel, GaussianRandomProjection, SparseRandomProjection);

}  // namespace
}  // namespace ko::testing
