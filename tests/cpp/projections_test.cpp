/*
 * Pins down random projections, which multiply each numeric feature by a random weight drawn at
 * construction, and EmbeddingModel, which hands its first child's embedding to the second child as
 * numeric values. The projection tests either overwrite the drawn weights to get exact products or
 * put bounds on the statistics of fresh ones. The chain tests use Recorder children that keep the
 * records they receive, so a test can look at what travelled down the chain after a learn or
 * predict call. The last test builds the same kind of chain from configuration text through the
 * factory and feeds it records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/projections/embedding_model.hpp"
#include "algorithms/projections/random_projection.hpp"
#include "catalogue/model_factory.hpp"
#include "config_text.hpp"
#include "output.pb.h"

namespace {

using ko::testing::layout;
using ko::testing::model_list;

// The record's other fields keep their defaults; a test that needs categories, text or a key fills
// them in afterwards.
input_data numeric(std::vector<float> values, float label = 0.0f) {
    input_data r;
    r.numeric = std::move(values);
    r.label = label;
    return r;
}

// A fresh Output for each call means the returned values come from this one prediction, with
// nothing left over from an earlier one.
std::vector<float> embeddings_of(Model& m, const input_data& r) {
    output::Output out;
    m.predict_one(r, out);
    return {out.embeddings().begin(), out.embeddings().end()};
}

// A child of a stated shape that keeps every record it is given, and writes
// `writes` as its embedding.
class Recorder : public Model {
public:
    // A width of -1 stands for any number of values. In the initializer the inner `writes` is the
    // parameter, which hides the member of the same name.
    Recorder(int32_t width, std::vector<float> writes = {}) : writes(std::move(writes)) { dims.numeric_count = width; }
    // The embedding is appended without clearing what `out` already holds, and the fixed score 7.5
    // marks an answer as coming from a Recorder.
    void predict_one(const input_data& r, output::Output& out) override {
        predicted.push_back(r);
        out.set_score(7.5f);
        for (const float v : writes) out.add_embeddings(v);
    }
    void learn_one(const input_data& r) override { learned.push_back(r); }
    std::string serialize() override { return ko::persist::to_bytes(*this); }
    // Compares identity, not content: a copy of a Recorder is unequal to its source.
    bool operator==(const Model& other) const override { return this == &other; }
    KO_PERSIST_CLASS(Recorder, &Recorder::dims);

    // Open to change, so that a test can alter the embedding's width between two calls on a live
    // chain.
    std::vector<float> writes;
    std::vector<input_data> learned;
    std::vector<input_data> predicted;
};

// ---- the projections -----------------------------------------------------------------------

TEST(RandomProjection, ScalesEachFeatureByItsWeight) {
    GaussianRandomProjection g(2);
    // Overwriting the drawn weights makes the products exact: 2 * 0.5 = 1 and 3 * -1 = -3.
    g.weights = {0.5f, -1.0f};
    SparseRandomProjection s(2, 0.1f);
    s.weights = {0.5f, -1.0f};
    for (Model* m : {static_cast<Model*>(&g), static_cast<Model*>(&s)}) {
        EXPECT_EQ(embeddings_of(*m, numeric({2.0f, 3.0f})), (std::vector<float>{1.0f, -3.0f}));
        // Values past the width are ignored.
        EXPECT_EQ(embeddings_of(*m, numeric({2.0f, 3.0f, 100.0f, -4.0f})), (std::vector<float>{1.0f, -3.0f}));
        // Fewer values than the width are refused.
        output::Output out;
        EXPECT_THROW(m->predict_one(numeric({2.0f}), out), std::invalid_argument);
        // learn_one checks the width too, although a projection has nothing to learn.
        EXPECT_THROW(m->learn_one(numeric({2.0f})), std::invalid_argument);
    }
}

TEST(RandomProjection, ReplacesTheEmbeddingsAndNothingElse) {
    GaussianRandomProjection g(2);
    g.weights = {2.0f, 3.0f};
    output::Output out;
    out.set_score(0.25f);
    out.set_predicted_class(4);
    // Three stale values against a width of two: appending would leave five, and overwriting in
    // place would leave a trailing 9.
    out.add_embeddings(9.0f);
    out.add_embeddings(9.0f);
    out.add_embeddings(9.0f);
    g.predict_one(numeric({1.0f, 1.0f}), out);
    EXPECT_EQ(std::vector<float>(out.embeddings().begin(), out.embeddings().end()), (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(out.score(), 0.25f);
    EXPECT_EQ(out.predicted_class(), 4);
}

TEST(RandomProjection, StatesItsWidthAndLearnsNothing) {
    // Width 0 is legal: it gives no weights and an empty embedding.
    for (const int32_t n : {0, 1, 5}) {
        GaussianRandomProjection g(n);
        EXPECT_EQ(g.get_dimensions().numeric_count, n);
        EXPECT_EQ(g.get_dimensions().categ_count, -1);
        std::unique_ptr<Model> copy(g.clone());
        EXPECT_EQ(copy->get_dimensions().numeric_count, n);
        const std::string before = g.serialize();
        g.learn_one(numeric(std::vector<float>(static_cast<std::size_t>(n), 1.0f), 3.0f));
        EXPECT_EQ(g.serialize(), before);
        // One value more than the width goes in, so the size must come from the projection and not
        // from the record; at n = 0 one value goes in and none comes out.
        EXPECT_EQ(embeddings_of(g, numeric(std::vector<float>(static_cast<std::size_t>(n) + 1, 1.0f))).size(),
                  static_cast<std::size_t>(n));
    }
    // A negative width is a length_error, one above the limit an invalid_argument. The two are
    // siblings under std::logic_error, so a handler for one does not catch the other.
    EXPECT_THROW(GaussianRandomProjection(-1), std::length_error);
    EXPECT_THROW(SparseRandomProjection(-2, 0.1f), std::length_error);
    // One weight per component, drawn at construction: a count beyond the
    // limit is refused before any is drawn.
    for (int32_t n : {RandomProjection::kMaxEmbeddings + 1, std::numeric_limits<int32_t>::max()}) {
        EXPECT_THROW(GaussianRandomProjection{n}, std::invalid_argument) << n;
        EXPECT_THROW(SparseRandomProjection(n, 0.1f), std::invalid_argument) << n;
    }
    // The limit is inclusive: exactly kMaxEmbeddings weights can still be drawn.
    EXPECT_EQ(GaussianRandomProjection(RandomProjection::kMaxEmbeddings).weights.size(),
              static_cast<std::size_t>(RandomProjection::kMaxEmbeddings));
}

TEST(RandomProjection, NewObjectsDrawNewWeights) {
    GaussianRandomProjection a(16), b(16);
    // At density 0.5 two sparse weights agree with a chance of 0.5² + 2 * 0.25² = 0.375, so 64 in
    // a row agree about once in 10^27 runs. Far fewer weights could make the inequality below fail
    // by luck.
    SparseRandomProjection c(64, 0.5f), d(64, 0.5f);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(c == d);
    std::unique_ptr<Model> copy(a.clone());
    EXPECT_TRUE(*copy == a);
    EXPECT_TRUE(*Model::deserialize(c.serialize()) == c);
    // Same weights, another class.
    SparseRandomProjection e(16, 0.5f);
    e.weights = a.weights;
    // Checked in both orders, because the virtual operator== is chosen by the left operand alone.
    EXPECT_FALSE(static_cast<const Model&>(a) == e);
    EXPECT_FALSE(static_cast<const Model&>(e) == a);
}

TEST(RandomProjection, GaussianWeightsHaveTheRightSpread) {
    const int32_t n = 4000;
    GaussianRandomProjection g(n);
    double sum = 0.0, squares = 0.0;
    for (const float w : g.weights) {
        sum += w;
        squares += static_cast<double>(w) * w;
    }
    // Weights with a deviation of 1/sqrt(n) have a mean that deviates by 1/n, so the bound of 6/n
    // below is 0.0015 for n = 4000.
    const double mean = sum / n;
    // The weights come from the system's random device: bounds of six standard
    // errors, so that a run fails by chance about once in 10^8.
    EXPECT_NEAR(mean, 0.0, 6.0 / n);
    // The mean of the squares less the squared mean is the variance. Its root should be near
    // 1/sqrt(4000), about 0.0158, give or take a tenth of that.
    EXPECT_NEAR(std::sqrt(squares / n - mean * mean), 1.0 / std::sqrt(n), 0.1 / std::sqrt(n));
}

TEST(RandomProjection, SparseWeightsAreMostlyZeroElsePlusOrMinusOneScale) {
    struct Case {
        int32_t n;
        float density;
    };
    // Density 1 leaves no zeros, while 0 and -1 leave nothing but zeros, so these cases do not
    // depend on chance for their zero count.
    for (const Case c : {Case{2000, 0.1f}, Case{4000, 0.5f}, Case{300, 1.0f}, Case{200, 0.0f}, Case{200, -1.0f}}) {
        SCOPED_TRACE(c.density);
        SparseRandomProjection s(c.n, c.density);
        // The weights are compared with this for exact equality, so it is worked out in double and
        // rounded to float once. For n = 2000 and density 0.1 it is 1/sqrt(200), about 0.0707.
        const float scale = c.density > 0 ? static_cast<float>(1.0 / std::sqrt(c.n * static_cast<double>(c.density))) : 0.0f;
        int zeros = 0, negative = 0;
        for (const float w : s.weights) {
            if (w == 0.0f) ++zeros;
            else {
                EXPECT_EQ(std::fabs(w), scale);
                negative += w < 0;
            }
        }
        // Each weight is zero with its own draw from the system's random device:
        // the share of zeros within six standard errors (a chance failure about
        // once in 10^8 runs), exact where every draw goes one way.
        const double expected_zeros = c.density > 0 ? (1.0 - std::min(c.density, 1.0f)) : 1.0;
        // This is 0 when the expected share is 0 or 1, which makes the check exact. For n = 2000
        // and density 0.1 it is sqrt(0.9 * 0.1 / 2000), about 0.0067, so the share may stray from
        // 0.9 by about 0.04.
        const double zeros_error = std::sqrt(expected_zeros * (1.0 - expected_zeros) / c.n);
        EXPECT_NEAR(static_cast<double>(zeros) / c.n, expected_zeros, 6.0 * zeros_error);
        const int nonzero = c.n - zeros;
        // Keeps the all-zero cases from dividing by zero. Density 0.1 with n = 2000 gives about
        // 200 nonzero weights and is checked.
        if (nonzero > 100) {
            // Signs are fair coin flips from the system's random device: within
            // six standard errors.
            EXPECT_NEAR(static_cast<double>(negative) / nonzero, 0.5, 6.0 * 0.5 / std::sqrt(nonzero));
        }
    }
}

TEST(RandomProjection, LoadingRefusesWeightsOfAnotherCount) {
    GaussianRandomProjection g(3);
    // The stored width stays 3 while four weights are stored, a mismatch that can only be noticed
    // by comparing the two.
    g.weights.push_back(1.0f);
    EXPECT_ANY_THROW(Model::deserialize(g.serialize()));
}

// ---- the embedding chain -------------------------------------------------------------------

TEST(EmbeddingModel, ChildrenMustTakeTheSameShape) {
    struct Case {
        const char* what;
        int32_t first;
        int32_t second;
        bool accepted;
    };
    const Case cases[] = {
        {"3 and 3", 3, 3, true},
        {"3 and 4", 3, 4, false},
        {"any and 4", -1, 4, true},
        {"3 and any", 3, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A projection cannot be built with a negative width, so a Recorder plays the first child
        // of open width.
        Model* first = c.first < 0 ? static_cast<Model*>(new Recorder(-1)) : new GaussianRandomProjection(c.first);
        if (c.accepted) {
            EXPECT_NO_THROW(EmbeddingModel(first, new Recorder(c.second)));
        } else {
            // Caught by hand so that the message can be compared as well as the type.
            try {
                EmbeddingModel(first, new Recorder(c.second));
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "The embedding model must have the same input dimensions as the model.");
            }
        }
    }
    EXPECT_THROW(EmbeddingModel(nullptr, new Recorder(3)), std::invalid_argument);
    EXPECT_THROW(EmbeddingModel(new Recorder(3), nullptr), std::invalid_argument);
}

TEST(EmbeddingModel, SecondChildSeesTheEmbeddingAndEveryOtherField) {
    // The chain owns both children; the raw pointers serve for setup and inspection while it
    // lives.
    auto* projection = new GaussianRandomProjection(2);
    projection->weights = {0.5f, -1.0f};
    auto* second = new Recorder(2);
    EmbeddingModel chain(projection, second);
    EXPECT_EQ(chain.get_dimensions().numeric_count, 2);

    // The third value lies beyond the projection's width and drops out, so the second child should
    // see {2 * 0.5, 3 * -1}.
    input_data r = numeric({2.0f, 3.0f, 4.0f}, 1.0f);
    r.categ = {5, 6};
    r.text = {"words"};
    r.images = {"img"};
    r.time_tick = 17;
    r.key = "k-1";
    chain.learn_one(r);
    output::Output out;
    chain.predict_one(r, out);
    EXPECT_EQ(out.score(), 7.5f);  // the second child's answer
    // The embedding passed between the children must not show up in the caller's result.
    EXPECT_EQ(out.embeddings_size(), 0);
    ASSERT_EQ(second->learned.size(), 1u);
    ASSERT_EQ(second->predicted.size(), 1u);
    for (const input_data* seen : {&second->learned[0], &second->predicted.back()}) {
        EXPECT_EQ(seen->numeric, (std::vector<float>{1.0f, -3.0f}));
        EXPECT_EQ(seen->categ, r.categ);
        EXPECT_EQ(seen->text, r.text);
        EXPECT_EQ(seen->images, r.images);
        EXPECT_EQ(seen->time_tick, r.time_tick);
        EXPECT_EQ(seen->label, r.label);
        EXPECT_EQ(seen->key, r.key);
    }
}

TEST(EmbeddingModel, AFirstChildWithoutEmbeddingsLeavesNoNumericValues) {
    auto* second = new Recorder(-1);
    // The first child writes no embedding, so the second receives an empty list and not the
    // original {1, 2}. Its open width lets that through.
    EmbeddingModel chain(new Recorder(-1), second);
    chain.learn_one(numeric({1.0f, 2.0f}, 1.0f));
    ASSERT_EQ(second->learned.size(), 1u);
    EXPECT_TRUE(second->learned[0].numeric.empty());
}

// A first child that states no width: the embedding it writes is checked
// against the second child before either learns.
TEST(EmbeddingModel, AnEmbeddingTheSecondChildRefusesChangesNothing) {
    auto* first = new Recorder(-1, {1.0f, 2.0f, 3.0f});
    auto* second = new Recorder(3);
    EmbeddingModel chain(first, second);
    chain.learn_one(numeric({0.0f}, 1.0f));
    ASSERT_EQ(second->learned.size(), 1u);
    // Shrinks the embedding from three values to two, which the constructor could not foresee
    // because the first child states no width.
    first->writes = {1.0f, 2.0f};
    EXPECT_THROW(chain.learn_one(numeric({0.0f}, 1.0f)), std::invalid_argument);
    EXPECT_EQ(first->learned.size(), 1u);
    EXPECT_EQ(second->learned.size(), 1u);
    output::Output out;
    EXPECT_THROW(chain.predict_one(numeric({0.0f}, 1.0f), out), std::invalid_argument);
    // Only the second child is checked here: the first has to predict before there is an embedding
    // to measure.
    EXPECT_EQ(second->predicted.size(), 0u);
}

TEST(EmbeddingModel, FactoryChainsTheNextTwoEntries) {
    const auto input = layout(R"(numerical: ["a", "b", "c"])");
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    for (const std::string type : {"Gaussian", "Sparse"}) {
        SCOPED_TRACE(type);
        // The list is flat: the EmbeddingModel entry takes the two entries after it, first the
        // projection and then the tree.
        const auto root = modelFromConfig(
            std::nullopt,
            model_list(R"(model_configs { algorithm: "EmbeddingModel" }
                model_configs { algorithm: "RandomProjectionEmbedding"
                                random_projection_config { n_embeddings: 3 type_embedding: ")" +
                       type + R"(" } })" + tree),
            input);
        const auto* chain = dynamic_cast<const EmbeddingModel*>(root.get());
        ASSERT_NE(chain, nullptr);
        const auto* projection = dynamic_cast<const RandomProjection*>(chain->embedding_model.get());
        ASSERT_NE(projection, nullptr);
        EXPECT_EQ(projection->width(), 3);
        if (type == "Sparse") {
            // The configuration names no density, so this is the value used when it is absent.
            EXPECT_EQ(dynamic_cast<const SparseRandomProjection&>(*projection).density, 0.1f);
        }
        EXPECT_NE(dynamic_cast<const HoeffdingTreeClassifier*>(chain->model.get()), nullptr);
        // Nothing is asserted about the tree; the loop shows that 40 records pass through without
        // an exception. The labels alternate between 0 and 1 to fit n_classes: 2.
        for (int i = 0; i < 40; ++i) root->learn_one(numeric({0.1f * i, 1.0f, -1.0f}, static_cast<float>(i % 2)));
    }
    // A projection of another width than the model's.
    EXPECT_THROW(modelFromConfig(std::nullopt,
                                 model_list(R"(model_configs { algorithm: "EmbeddingModel" }
                model_configs { algorithm: "RandomProjectionEmbedding"
                                random_projection_config { n_embeddings: 2 type_embedding: "Gaussian" } })" +
                                            tree),
                                 input),
                 std::invalid_argument);
    // The type name is matched with its case, so "gaussian" is refused, and the message quotes the
    // name as it was given.
    try {
        modelFromConfig(std::nullopt,
                        model_list(R"(model_configs { algorithm: "RandomProjectionEmbedding"
                                random_projection_config { n_embeddings: 2 type_embedding: "gaussian" } })"),
                        input);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid algorithm: RandomProjectionEmbedding typeEmbedding \"gaussian\" is neither "
                               "\"Gaussian\" nor \"Sparse\"");
    }
}

}  // namespace
