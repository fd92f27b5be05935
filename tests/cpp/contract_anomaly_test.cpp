// The contract checks (contract.hpp) over half-space trees, MStream and the random cut forest.

#include "contract.hpp"

#include "algorithms/hst/hst.hpp"
#include "algorithms/mstream/mstream.hpp"
#include "algorithms/rcf/rcf.hpp"

namespace ko::testing {

template <>
struct Sample<HalfSpaceTrees> {
    static constexpr std::string_view name = "HalfSpaceTrees";
    static constexpr const char* variants[] = {"3 trees of height 3, window 5", "4 trees of height 0, window 3"};
    static std::unique_ptr<HalfSpaceTrees> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<HalfSpaceTrees>(3, 3, 5, samples::unit_box(3));
        return std::make_unique<HalfSpaceTrees>(4, 0, 3, samples::unit_box(3));
    }
    static input_data record(std::size_t, std::size_t i) {
        const auto x = static_cast<float>(i);
        return samples::numeric(
            {samples::fraction(0.07f * x), samples::fraction(0.61f - 0.05f * x), static_cast<float>(i % 4) * 0.25f});
    }
    static constexpr std::size_t warm_up = 13;
    static constexpr std::size_t follow_up = 20;  // four more windows
    static std::vector<Refusal> refused(std::size_t) {
        return {{"two of three numeric values", samples::numeric({0.5f, 0.5f})}};
    }
    static std::vector<BadState<HalfSpaceTrees>> bad_states() {
        return {
            {"fewer trees than n_trees",
             [](HalfSpaceTrees& m) {
                 m.trees.pop_back();
                 return m.serialize();
             }},
            {"a node with one child",
             [](HalfSpaceTrees& m) {
                 m.trees[0]->right->left.reset();
                 return m.serialize();
             }},
            {"a test of a feature beyond the width",
             [](HalfSpaceTrees& m) {
                 m.trees[0]->left->feature = 3;
                 return m.serialize();
             }},
            {"a leaf above the configured height",
             [](HalfSpaceTrees& m) {
                 m.trees[1]->left->left.reset();
                 m.trees[1]->left->right.reset();
                 return m.serialize();
             }},
        };
    }
};


template <>
struct Sample<MStream> {
    static constexpr std::string_view name = "MStream";
    static constexpr const char* variants[] = {"2 rows of 64 buckets, 2 numeric and 2 categorical values",
                                               "1 row of 2 buckets, 1 numeric value, no categorical"};
    static std::unique_ptr<MStream> make(std::size_t variant) {
        if (variant == 0) return std::make_unique<MStream>(2, 64, 0.5f, 2, 2);
        return std::make_unique<MStream>(1, 2, 0.8f, 1, 0);
    }
    // Three records per tick; a tick that goes back now and then.
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        input_data r = variant == 0 ? samples::labelled({samples::fraction(0.37f * x), static_cast<float>(i % 3) * 0.5f},
                                                        {static_cast<int64_t>(i % 4), -static_cast<int64_t>(i % 7)}, 0.0f)
                                    : samples::numeric({samples::fraction(0.21f * x) * 3.0f - 1.0f});
        r.time_tick = static_cast<int32_t>(i / 3) - (i % 11 == 10 ? 2 : 0);
        return r;
    }
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 20;
    static std::vector<Refusal> refused(std::size_t variant) {
        if (variant == 1) return {{"no numeric value", samples::numeric({})}};
        return {{"one numeric value too few", samples::labelled({0.5f}, {1, 2}, 0.0f)},
                {"one categorical value too few", samples::labelled({0.5f, 0.5f}, {1}, 0.0f)}};
    }
    static std::vector<BadState<MStream>> bad_states() {
        return {
            {"one bucket",
             [](MStream& m) {
                 m.num_buckets = 1;
                 return m.serialize();
             }},
            {"a record table row of another width",
             [](MStream& m) {
                 m.total_records.counts[1].pop_back();
                 return m.serialize();
             }},
            {"a record table of another bit count",
             [](MStream& m) {
                 m.current_records.bit_count = 5;
                 return m.serialize();
             }},
            {"a numeric table too few",
             [](MStream& m) {
                 m.current_numeric.pop_back();
                 return m.serialize();
             }},
            {"a categorical table of fewer rows",
             [](MStream& m) {
                 m.total_categorical[0].num_rows = 1;
                 m.total_categorical[0].multipliers.pop_back();
                 m.total_categorical[0].offsets.pop_back();
                 m.total_categorical[0].counts.pop_back();
                 return m.serialize();
             }},
        };
    }
};


template <>
struct Sample<RandomCutForest> {
    static constexpr std::string_view name = "RandomCutForest";
    static constexpr bool draws_from_c_rand = true;
    static constexpr const char* variants[] = {
        "4 trees of 16 points over 3 features, decaying, ready at 4",
        "2 trees of 4 points over 1 feature of 3 values, ready at once",
        "3 trees of 8 points over a coarse 2-feature grid, uniform reservoir",
    };
    // Seeds the generator, so that a variant trains to the same state every time.
    static std::unique_ptr<RandomCutForest> make(std::size_t variant) {
        std::srand(static_cast<unsigned>(variant) + 11u);
        if (variant == 0) return std::make_unique<RandomCutForest>(3, 0.05f, 4, -1, 16);
        if (variant == 1) return std::make_unique<RandomCutForest>(1, 0.0f, 2, 0, 4);
        return std::make_unique<RandomCutForest>(2, 0.0f, 3, 2, 8);
    }
    // Variants 1 and 2 repeat points, so leaves gather mass.
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        if (variant == 0)
            return samples::numeric({samples::fraction(0.37f * x), samples::fraction(0.61f - 0.13f * x),
                                     static_cast<float>(i % 5) * 0.2f});
        if (variant == 1) return samples::numeric({static_cast<float>(i % 3)});
        return samples::numeric(
            {std::round(samples::fraction(0.29f * x) * 4.0f) * 0.25f, static_cast<float>(i % 4) * 0.5f});
    }
    static constexpr std::size_t warm_up = 60;
    static constexpr std::size_t follow_up = 40;
    static std::vector<Refusal> refused(std::size_t variant) {
        const std::size_t width = variant == 0 ? 3 : variant == 1 ? 1 : 2;
        return {{"one numeric value too many", samples::numeric(std::vector<float>(width + 1, 0.5f))},
                {"no numeric value", samples::numeric({})}};
    }
    // Variant 0 after its warm-up: every tree has an internal root.
    static std::vector<BadState<RandomCutForest>> bad_states() {
        auto first_tree = [](RandomCutForest& m) -> RandomCutTree& { return *m.components[0]->tree; };
        return {
            {"fewer trees than number_of_trees",
             [](RandomCutForest& m) {
                 m.components.pop_back();
                 return m.serialize();
             }},
            {"a reference count the samplers do not hold",
             [](RandomCutForest& m) {
                 ++m.point_store->refCount[static_cast<std::size_t>(*m.components[0]->sampler->begin())];
                 return m.serialize();
             }},
            {"a live point without a slot",
             [](RandomCutForest& m) {
                 m.point_store->locationList[static_cast<std::size_t>(*m.components[0]->sampler->begin())] = -1;
                 return m.serialize();
             }},
            {"a store that adds more points than the forest learned",
             [](RandomCutForest& m) {
                 ++m.point_store->addCount;
                 return m.serialize();
             }},
            {"a leaf heavier than its sampler's count",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 ++tree.nodeStore.leafMass[*m.components[0]->sampler->begin()];
                 return m.serialize();
             }},
            {"a node that is its own child",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.leftIndex[static_cast<std::size_t>(tree.root)] = tree.root;
                 return m.serialize();
             }},
            {"a cut dimension beyond the width",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.cutDimension[static_cast<std::size_t>(tree.root)] = 3;
                 return m.serialize();
             }},
            {"an internal mass that is not the sum below",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.increaseMassOfInternalNode(tree.root);
                 return m.serialize();
             }},
            {"a node in use among the free ones",
             [=](RandomCutForest& m) {
                 auto& tree = first_tree(m);
                 tree.nodeStore.freeNodes.releaseIndex(tree.root);
                 return m.serialize();
             }},
            {"a sampler larger than its capacity",
             [](RandomCutForest& m) {
                 m.components[1]->sampler->size = 17;
                 return m.serialize();
             }},
        };
    }
};

namespace {

KO_CONTRACT_CLASSES(Model, HalfSpaceTrees, MStream, RandomCutForest);

}  // namespace
}  // namespace ko::testing
