#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/dimensions.hpp"
#include "common/drift/adwin.hpp"
#include "common/metrics/metric.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"
#include "common/persist/persist.hpp"
#include "mutation.hpp"
#include "hex_bytes.hpp"

namespace {

using ko::algo::metrics::Metric;
using ko::algo::metrics::WindowedAccuracy;
using struct_pack::err_code;

using ko::testing::hex;
using ko::testing::unhex;

// An overload for the literals, which are spans of unsigned bytes; it views them as chars and
// calls the string_view version brought in by the using-declaration above.
std::string hex(std::span<const std::uint8_t> bytes) {
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}


// Turns the outcome of a load into a value that a table can hold: the code of the load_error, or
// ok when nothing was thrown. An exception of another type passes through and fails the calling
// test. The message is the same for each code, so only error() tells failures apart.
template <class F>
err_code load_error_of(F&& f) {
    try {
        f();
    } catch (const ko::persist::load_error& e) {
        EXPECT_STREQ(e.what(), "Bad expected access");
        return e.error();
    }
    return err_code::ok;
}

// ---- stand-ins with the stored member types of catalogue classes ---------------
// Their literals and ids are the ones the stored format fixes for those classes,
// so together they pin down the literal of every member kind the catalogue uses.

struct EpsGreedyState {
    int32_t n_arms;
    std::vector<float> values;
    std::vector<int32_t> counts;
    float eps;
    KO_PERSIST_MEMBERS(&EpsGreedyState::n_arms, &EpsGreedyState::values, &EpsGreedyState::counts,
                       &EpsGreedyState::eps);
};

struct GaussianTSState {
    int32_t n_arms;
    std::vector<float> values;
    std::vector<int32_t> counts;
    std::vector<float> means, m2;
    KO_PERSIST_MEMBERS(&GaussianTSState::n_arms, &GaussianTSState::values, &GaussianTSState::counts,
                       &GaussianTSState::means, &GaussianTSState::m2);
};

struct EigenMatrixState {
    std::vector<float> data;
    int64_t rows, cols;
    KO_PERSIST_MEMBERS(&EigenMatrixState::data, &EigenMatrixState::rows, &EigenMatrixState::cols);
};

struct LinUCBState {
    int32_t n_arms, n_features;
    float alpha;
    std::string a_inv_bytes, b_bytes;
    KO_PERSIST_MEMBERS(&LinUCBState::n_arms, &LinUCBState::n_features, &LinUCBState::alpha,
                       &LinUCBState::a_inv_bytes, &LinUCBState::b_bytes);
};

// Inherits the member list of LinUCBState unchanged. The tag alone makes the literal, and hence
// the id, differ: 0xD3C1AACC against 0xC2EEBCB8. Without it the two classes could not be told
// apart in a buffer.
struct LinTSState : LinUCBState {
    static constexpr std::uint32_t persist_type_tag = 1;
};

struct RestClientState {
    std::string server_url;
    int32_t max_retries;
    int64_t connection_timeout, max_request_time;
    KO_PERSIST_MEMBERS(&RestClientState::server_url, &RestClientState::max_retries,
                       &RestClientState::connection_timeout, &RestClientState::max_request_time);
};

// Covers two polymorphic pointers next to a plain record.
struct PreProcessorModelState {
    std::unique_ptr<Model> model;
    std::unique_ptr<Metric> preprocessor;  // any hierarchy: a polymorphic pointer does not name its base
    dimensions dims;
    KO_PERSIST_MEMBERS(&PreProcessorModelState::model, &PreProcessorModelState::preprocessor,
                       &PreProcessorModelState::dims);
};

// Covers a map whose values are polymorphic pointers, together with the same kind of pointer as a
// direct member.
struct OVRState {
    std::unique_ptr<Model> base_model;
    std::map<int32_t, std::unique_ptr<Model>> classifiers;
    int32_t n_classes;
    dimensions dims;
    KO_PERSIST_MEMBERS(&OVRState::base_model, &OVRState::classifiers, &OVRState::n_classes, &OVRState::dims);
};

struct BanditSelectionState {
    std::vector<std::unique_ptr<Model>> models;
    std::unique_ptr<Metric> bandit;
    std::vector<std::unique_ptr<Metric>> metrics;
    int32_t best_model;
    dimensions dims;
    KO_PERSIST_MEMBERS(&BanditSelectionState::models, &BanditSelectionState::bandit,
                       &BanditSelectionState::metrics, &BanditSelectionState::best_model,
                       &BanditSelectionState::dims);
};

struct NNState {
    double learning_rate, dropout;
    std::string optimizer, loss_function;
    std::vector<std::string> layers;
    std::string state;
    int32_t n;
    KO_PERSIST_MEMBERS(&NNState::learning_rate, &NNState::dropout, &NNState::optimizer, &NNState::loss_function,
                       &NNState::layers, &NNState::state, &NNState::n);
};

// Nests one record by value inside another and keeps whole input records in a vector, so the
// literal has to descend into both.
struct NNModelState {
    NNState network;
    std::vector<input_data> batch_buffer;
    dimensions dims;
    KO_PERSIST_MEMBERS(&NNModelState::network, &NNModelState::batch_buffer, &NNModelState::dims);
};

// Owns its children through pointers to its own type. The literal therefore has to refer back to
// the node instead of spelling it out again, which would not end.
struct HSTNode {
    std::unique_ptr<HSTNode> left, right;
    int32_t feature;
    float threshold, window_mass, reference_mass;
    KO_PERSIST_MEMBERS(&HSTNode::left, &HSTNode::right, &HSTNode::feature, &HSTNode::threshold,
                       &HSTNode::window_mass, &HSTNode::reference_mass);
};

// OwnedTreesState below repeats these members in the same order, with ko::Owned in place of
// unique_ptr. A change here has to be made there too, as a test compares the two literals.
struct HalfSpaceTreesState {
    int32_t n_trees, height, window_size;
    std::vector<std::unique_ptr<HSTNode>> trees;
    int32_t window_count;
    bool in_first_window;
    float stop_mass, score_scale;
    dimensions dims;
    KO_PERSIST_MEMBERS(&HalfSpaceTreesState::n_trees, &HalfSpaceTreesState::height,
                       &HalfSpaceTreesState::window_size, &HalfSpaceTreesState::trees,
                       &HalfSpaceTreesState::window_count, &HalfSpaceTreesState::in_first_window,
                       &HalfSpaceTreesState::stop_mass, &HalfSpaceTreesState::score_scale,
                       &HalfSpaceTreesState::dims);
};

// A plain record without pointers or containers. The bool ahead of the int32 leaves padding inside
// it, which is the padded block that the table of literals refers to.
struct TreeSplit {
    bool is_categorical;
    int32_t feature;
    float threshold, merit;
    KO_PERSIST_MEMBERS(&TreeSplit::is_categorical, &TreeSplit::feature, &TreeSplit::threshold, &TreeSplit::merit);
};

using LabelCounts = std::map<int32_t, int32_t>;

// Holds its children by value, in a vector of the type still being defined; std::vector allows
// that for a member. It is the by-value counterpart of the recursion in HSTNode, and it also nests
// maps inside vectors.
struct HoeffdingNodeState {
    float delta, tau;
    int32_t grace_period, n_categorical, n_numeric, n_classes;
    std::string leaf_pred_method, split_method;
    LabelCounts class_counts;
    std::vector<int32_t> categ_features;
    int32_t samples_since_check, first_label;
    bool all_same_label;
    std::vector<std::map<int64_t, LabelCounts>> categ_stats;
    std::vector<std::map<float, LabelCounts>> numeric_stats;
    int32_t samples_seen;
    TreeSplit split;
    std::map<int64_t, int64_t> categ_split_to_child;
    std::vector<HoeffdingNodeState> children;
    dimensions dims;
    using S = HoeffdingNodeState;
    KO_PERSIST_MEMBERS(&S::delta, &S::tau, &S::grace_period, &S::n_categorical, &S::n_numeric, &S::n_classes,
                       &S::leaf_pred_method, &S::split_method, &S::class_counts, &S::categ_features,
                       &S::samples_since_check, &S::first_label, &S::all_same_label, &S::categ_stats,
                       &S::numeric_stats, &S::samples_seen, &S::split, &S::categ_split_to_child, &S::children,
                       &S::dims);
};

// The statistics end in a pair of float and int32, which covers pairs as map values.
struct TargetEncoderState {
    std::vector<int32_t> text_categories;
    std::vector<std::map<std::string, std::pair<float, int32_t>>> target_stats;
    dimensions input_dims, output_dims;
    KO_PERSIST_MEMBERS(&TargetEncoderState::text_categories, &TargetEncoderState::target_stats,
                       &TargetEncoderState::input_dims, &TargetEncoderState::output_dims);
};

// Recursion inside a std::array of owning pointers, the third form of self-reference beside those
// of HSTNode and HoeffdingNodeState.
struct MondrianNode {
    int32_t n_samples;
    float time;
    bool is_leaf;
    std::vector<std::array<float, 2>> range;
    int32_t depth;
    float weight, log_weight_tree, mean;
    std::pair<int32_t, float> split_info;
    std::array<std::unique_ptr<MondrianNode>, 2> children;
    using S = MondrianNode;
    KO_PERSIST_MEMBERS(&S::n_samples, &S::time, &S::is_leaf, &S::range, &S::depth, &S::weight, &S::log_weight_tree,
                       &S::mean, &S::split_info, &S::children);
};

struct MondrianTree {
    int32_t iteration;
    std::unique_ptr<MondrianNode> root;
    KO_PERSIST_MEMBERS(&MondrianTree::iteration, &MondrianTree::root);
};

struct AMFRegressorOpts {
    int32_t n_features;
    float step, dirichlet;
    bool use_aggregation;
    KO_PERSIST_MEMBERS(&AMFRegressorOpts::n_features, &AMFRegressorOpts::step, &AMFRegressorOpts::dirichlet,
                       &AMFRegressorOpts::use_aggregation);
};

struct AMFRegressorState {
    int32_t n_estimators;
    AMFRegressorOpts opts;
    std::vector<std::unique_ptr<MondrianTree>> trees;
    dimensions dims;
    KO_PERSIST_MEMBERS(&AMFRegressorState::n_estimators, &AMFRegressorState::opts, &AMFRegressorState::trees,
                       &AMFRegressorState::dims);
};

// Used by value in both PointStoreState and NodeStoreState, so a change to its members alters the
// literal of each, and through them that of RandomCutForestState.
struct IntervalManager {
    int32_t capacity;
    std::vector<int32_t> starts, ends;
    int32_t count;
    KO_PERSIST_MEMBERS(&IntervalManager::capacity, &IntervalManager::starts, &IntervalManager::ends,
                       &IntervalManager::count);
};

struct PointStoreState {
    int32_t point_dimensions;
    int64_t add_count;
    int32_t capacity, store_slots, next_free_offset;
    std::vector<int32_t> ref_count;
    IntervalManager index_manager;
    std::vector<float> store;
    std::vector<int32_t> location_list;
    using S = PointStoreState;
    KO_PERSIST_MEMBERS(&S::point_dimensions, &S::add_count, &S::capacity, &S::store_slots, &S::next_free_offset,
                       &S::ref_count, &S::index_manager, &S::store, &S::location_list);
};

// Its store pointer is not stored, so it is no raw block.
struct CoordinatorState {
    int64_t update_count;
    const PointStoreState* store = nullptr;
    KO_PERSIST_MEMBERS(&CoordinatorState::update_count);
};

// leaf_mass is an unordered_map, which has its own code in the literal: replacing it with std::map
// would change the id.
struct NodeStoreState {
    int32_t capacity, point_dimensions;
    std::vector<float> cut_value;
    std::vector<int32_t> cut_dimension, left_index, right_index, mass;
    IntervalManager free_nodes;
    std::vector<float> range_sums, box_data;
    std::unordered_map<int32_t, int32_t> leaf_mass;
    using S = NodeStoreState;
    KO_PERSIST_MEMBERS(&S::capacity, &S::point_dimensions, &S::cut_value, &S::cut_dimension, &S::left_index,
                       &S::right_index, &S::mass, &S::free_nodes, &S::range_sums, &S::box_data, &S::leaf_mass);
};

struct CutTreeState {
    NodeStoreState node_store;
    int32_t capacity, output_after, dimension, root;
    KO_PERSIST_MEMBERS(&CutTreeState::node_store, &CutTreeState::capacity, &CutTreeState::output_after,
                       &CutTreeState::dimension, &CutTreeState::root);
};

struct SamplerState {
    int32_t capacity;
    float time_decay, initial_accept_ratio;
    int32_t size;
    int64_t decay_origin, latest_sequence_index;
    float decay_offset;
    std::optional<int32_t> last_evicted;
    std::optional<float> pending_weight;
    std::vector<float> weights;
    std::vector<int32_t> point_indexes;
    using S = SamplerState;
    KO_PERSIST_MEMBERS(&S::capacity, &S::time_decay, &S::initial_accept_ratio, &S::size, &S::decay_origin,
                       &S::latest_sequence_index, &S::decay_offset, &S::last_evicted, &S::pending_weight,
                       &S::weights, &S::point_indexes);
};

struct ComponentState {
    std::unique_ptr<CutTreeState> tree;
    std::unique_ptr<SamplerState> sampler;
    KO_PERSIST_MEMBERS(&ComponentState::tree, &ComponentState::sampler);
};

// Reaches the other forest records through owning pointers, so its one id depends on the member
// lists of all of them. When the id changes, the cause may lie in any record below it.
struct RandomCutForestState {
    int32_t point_dimensions, sample_size, feature_count, output_after, number_of_trees;
    float time_decay;
    int32_t initial_store_size, store_capacity;
    std::unique_ptr<PointStoreState> point_store;
    std::unique_ptr<CoordinatorState> coordinator;
    std::vector<std::unique_ptr<ComponentState>> components;
    bool output_ready;
    dimensions dims;
    using S = RandomCutForestState;
    KO_PERSIST_MEMBERS(&S::point_dimensions, &S::sample_size, &S::feature_count, &S::output_after,
                       &S::number_of_trees, &S::time_decay, &S::initial_store_size, &S::store_capacity,
                       &S::point_store, &S::coordinator, &S::components, &S::output_ready, &S::dims);
};

// One row of the table below. An expected literal of nullptr and an expected id of 0 both mean
// that the value is not compared.
struct LiteralCase {
    const char* name;
    std::span<const std::uint8_t> literal;
    std::uint32_t id;
    const char* expected_literal;  // nullptr where only the id is known
    std::uint32_t expected_id;
};

// Reads the literal and the id of T into a plain struct, so that rows for unrelated types fit in
// one array and one loop can check them.
template <class T>
LiteralCase literal_case(const char* name, const char* expected_literal, std::uint32_t expected_id) {
    return {name, ko::persist::type_literal<T>(), ko::persist::class_id<T>(), expected_literal, expected_id};
}

// The ids are the ones found at the head of stored buffers. If a row fails after a change to the
// library, buffers written earlier no longer load as that class, so the expected values are not to
// be adjusted to fit.
TEST(PersistLiteral, MemberKindsGiveTheStoredLiteralsAndIds) {
    const char* dims = "fd 01 01 01 01 0b 0b 0b 85 85 ff";
    const LiteralCase cases[] = {
        literal_case<dimensions>("dimensions (raw block)", dims, 0),
        literal_case<EpsGreedyState>("EpsGreedy", "fd 01 84 11 84 01 11 ff", 0x6EAEA7D8),
        literal_case<GaussianTSState>("GaussianTS", "fd 01 84 11 84 01 84 11 84 11 ff", 0xA6D5BAC0),
        literal_case<EigenMatrixState>("EigenMatrixSerialization", "fd 84 11 03 03 ff", 0x43AA09F6),
        literal_case<LinUCBState>("LinUCB", "fd 01 01 11 80 0c 80 0c ff", 0xC2EEBCB8),
        literal_case<LinTSState>("LinTS (type tag 1)", "fd 01 01 11 80 0c 80 0c fc 82", 0xD3C1AACC),
        literal_case<RestClientState>("RestAPIClient", "fd 80 0c 01 03 03 ff", 0x4FE9E9A4),
        literal_case<PreProcessorModelState>("PreProcessorModel", nullptr, 0x5A6DEABA),
        literal_case<OVRState>("OVR", "fd 89 fa 82 01 89 fa 01 fd 01 01 01 01 0b 0b 0b 85 85 ff ff", 0x4B31A958),
        literal_case<BanditSelectionState>("BanditModelSelection", nullptr, 0xF4DEDD36),
        literal_case<NNModelState>("NNModel (doubles, input_data records)", nullptr, 0xD6D65586),
        literal_case<HalfSpaceTreesState>("HalfSpaceTrees (self through pointers)", nullptr, 0xC8EBE842),
        literal_case<HoeffdingNodeState>("HoeffdingTreeClassifier (self by value, padded block)", nullptr,
                                         0xA5227BEE),
        literal_case<TargetEncoderState>("Target (pair block)", nullptr, 0xEE65972C),
        literal_case<AMFRegressorState>("AMFRegressor (arrays, self inside an array)",
                                        "fd 01 fd 01 11 11 0b 85 85 ff 84 85 fd 01 85 fd 01 11 0b 84 81 11 83 01 11 "
                                        "11 11 fd 01 11 85 85 ff 81 fb 82 83 ff ff fd 01 01 01 01 0b 0b 0b 85 85 ff ff",
                                        0x02C54A7C),
        literal_case<RandomCutForestState>("RandomCutForest (optionals, owned records)", nullptr, 0xBB333E60),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected_literal != nullptr) {
            EXPECT_EQ(hex(c.literal), c.expected_literal);
        }
        if (c.expected_id != 0) {
            EXPECT_EQ(c.id, c.expected_id) << std::hex << c.id;
        }
        // Checked for each row, also where no literal is given: the id of a class has to be the
        // hash of its own literal.
        EXPECT_EQ(c.id, ko::persist::id_of_literal(c.literal));
    }
}

// The same classes holding their children through ko::Owned: the same literals,
// back references included, the same bytes, and a copy that owns its own pointees.
struct OwnedTreesState {
    int32_t n_trees, height, window_size;
    std::vector<ko::Owned<HSTNode>> trees;
    int32_t window_count;
    bool in_first_window;
    float stop_mass, score_scale;
    dimensions dims;
    KO_PERSIST_MEMBERS(&OwnedTreesState::n_trees, &OwnedTreesState::height, &OwnedTreesState::window_size,
                       &OwnedTreesState::trees, &OwnedTreesState::window_count,
                       &OwnedTreesState::in_first_window, &OwnedTreesState::stop_mass,
                       &OwnedTreesState::score_scale, &OwnedTreesState::dims);
};

// Mirrors BanditSelectionState member by member. Unlike that struct it can be copied, since
// ko::Owned copies the object it points to, where a unique_ptr would delete the copy constructor.
struct OwnedSelectionState {
    std::vector<ko::Owned<Model>> models;
    ko::Owned<Metric> bandit;
    std::vector<ko::Owned<Metric>> metrics;
    int32_t best_model;
    dimensions dims;
    KO_PERSIST_MEMBERS(&OwnedSelectionState::models, &OwnedSelectionState::bandit,
                       &OwnedSelectionState::metrics, &OwnedSelectionState::best_model,
                       &OwnedSelectionState::dims);
};

// Compares literal, id and bytes with the unique_ptr forms, then checks that a copy is deep and
// that a reload restores the concrete class.
TEST(PersistOwned, IsStoredAndComparedAsTheUniquePtrItIs) {
    EXPECT_EQ(hex(ko::persist::type_literal<OwnedTreesState>()),
              hex(ko::persist::type_literal<HalfSpaceTreesState>()));
    EXPECT_EQ(ko::persist::class_id<OwnedTreesState>(), 0xC8EBE842u);
    EXPECT_EQ(ko::persist::class_id<OwnedSelectionState>(), 0xF4DEDD36u);

    // The braces matter: best_model has no default value, and without them the byte comparison
    // below would read an indeterminate integer.
    BanditSelectionState plain{};
    OwnedSelectionState owned{};
    // The predicted class is 1 both times, so the first metric records a hit and the second a
    // miss. The two entries differ, and swapping them would show in the bytes.
    for (float label : {1.0f, 0.0f}) {
        auto metric = std::make_unique<WindowedAccuracy>();
        output::Output out;
        out.set_predicted_class(1);
        metric->update(label, out);
        // The clone has to come before the move in the next line, which leaves metric empty.
        plain.metrics.emplace_back(metric->clone());
        owned.metrics.emplace_back(std::move(metric));
    }
    owned.bandit = std::make_unique<WindowedAccuracy>();
    plain.bandit = std::make_unique<WindowedAccuracy>();
    const std::string bytes = ko::persist::to_bytes(owned);
    EXPECT_EQ(bytes, ko::persist::to_bytes(plain));

    OwnedSelectionState copy = owned;
    // Different addresses with equal contents: the copy has its own metrics and its own bandit.
    EXPECT_NE(copy.metrics[0].get(), owned.metrics[0].get());
    EXPECT_NE(copy.bandit.get(), owned.bandit.get());
    EXPECT_TRUE(ko::persist::stored_equal(copy.metrics, owned.metrics));
    EXPECT_EQ(ko::persist::to_bytes(copy), bytes);
    output::Output out;
    // Changes a metric through the copy. The next two checks see the copy differ while the bytes
    // of the source stay as they were, which a shared pointee would break.
    copy.metrics[0]->update(0.0f, out);
    EXPECT_FALSE(ko::persist::stored_equal(copy.metrics, owned.metrics));
    EXPECT_EQ(ko::persist::to_bytes(owned), bytes);

    OwnedSelectionState loaded;
    ko::persist::load_into(bytes, loaded);
    EXPECT_TRUE(ko::persist::stored_equal(loaded.metrics, owned.metrics));
    // typeid of the dereferenced pointer gives the dynamic type, so this shows that the stored id
    // chose WindowedAccuracy although the member is declared as a Metric.
    EXPECT_EQ(typeid(*loaded.bandit), typeid(WindowedAccuracy));
}

// A NaN kept in a model (a missing value in a window, a weight) equals the
// same NaN, so that the model equals itself, its copy and its reload; floats
// otherwise compare as floats.
TEST(PersistEquality, AStoredNaNEqualsTheSameNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Setting the lowest bit of the fraction keeps the value a NaN but gives it another bit
    // pattern.
    const float other_nan = std::bit_cast<float>(std::bit_cast<uint32_t>(nan) | 1u);
    const double wide_nan = std::numeric_limits<double>::quiet_NaN();
    using ko::persist::stored_equal;
    EXPECT_TRUE(stored_equal(nan, nan));
    EXPECT_TRUE(stored_equal(wide_nan, wide_nan));
    // Two NaNs are equal only when their bits are equal. For other values the float comparison
    // decides, which is why -0.0f equals 0.0f below in spite of different bits.
    EXPECT_FALSE(stored_equal(nan, other_nan));
    EXPECT_FALSE(stored_equal(nan, 0.0f));
    EXPECT_FALSE(stored_equal(1.0f, nan));
    EXPECT_TRUE(stored_equal(-0.0f, 0.0f));
    EXPECT_FALSE(stored_equal(1.0f, 2.0f));
    const std::vector<float> window{1.0f, nan, 3.0f};
    // The rule has to reach the elements: the == of std::vector would call this window unequal to
    // its own copy because of the NaN. The nested map further down checks the same through two
    // levels.
    EXPECT_TRUE(stored_equal(window, std::vector<float>(window)));
    EXPECT_FALSE(stored_equal(window, std::vector<float>{1.0f, 2.0f, 3.0f}));
    const std::map<int, std::vector<double>> nested{{1, {wide_nan}}};
    EXPECT_TRUE(stored_equal(nested, std::map<int, std::vector<double>>(nested)));
}

// Bit zero is left clear so that a buffer can use it as a flag: when it is set in the stored id, a
// metainfo byte and the literal follow the id. The reader test below builds both forms.
TEST(PersistLiteral, IdIsTheMd5PrefixOfTheLiteralWithBitZeroCleared) {
    const struct {
        const char* literal;
        std::uint32_t id;
    } cases[] = {
        {"fd 01 84 11 84 01 84 11 84 11 ff", 0xA6D5BAC0},
        {"fd 01 84 11 84 01 01 ff", 0x56E7651A},
        {"fd 11 01 01 01 01 0b 01 11 11 01 01 01 01 01 ff", 0x1C926470},
    };
    for (const auto& c : cases) {
        const std::string bytes = unhex(c.literal);
        // The hash covers the literal's bytes without the zero byte that ends the literal in a
        // buffer.
        EXPECT_EQ(ko::persist::id_of_literal({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
                  c.id)
            << c.literal;
    }
}

// ---- registries ------------------------------------------------------------------------

TEST(PersistRegistry, TablesAreSortedForBisection) {
    const auto entries = ko::persist::access::registry<Metric>().entries();
    // Strictly ascending, so two classes of one hierarchy with the same id would fail here too. A
    // class whose literal equals another's needs a type tag to get an id of its own.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].id, entries[i].id);
    // Compares addresses: find has to return the table's own entry. An id that is not registered
    // gives nullptr.
    for (const auto& e : entries) EXPECT_EQ(ko::persist::access::registry<Metric>().find(e.id), &e);
    EXPECT_EQ(ko::persist::access::registry<Metric>().find(0x12345678), nullptr);
}

// ---- frame and payload ----------------------------------------------------------------

struct Texts {
    // The last string is the one whose length the frame test varies; the two short members in
    // front show what its length does to theirs.
    std::string first;
    std::vector<int16_t> numbers;
    std::string last;
    KO_PERSIST_MEMBERS(&Texts::first, &Texts::numbers, &Texts::last);
};

// The writer looks for the longest length before it writes. Up to 255 one byte is enough, from 256
// it takes two and from 65536 four, and the metainfo byte records the choice.
TEST(PersistFrame, LongestLengthAnywhereSetsOneWidthForAllLengths) {
    const struct {
        std::size_t longest;
        std::uint8_t metainfo;
        std::size_t width;
    } cases[] = {{0, 0x04, 1}, {255, 0x04, 1}, {256, 0x0C, 2}, {65535, 0x0C, 2}, {65536, 0x14, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.longest);
        Texts t{"ab", {7}, std::string(c.longest, 'x')};
        const std::string b = ko::persist::to_bytes(t);
        // The head is four bytes of id, one of metainfo, the literal, and the zero byte that ends
        // it.
        const std::size_t head = 4 + 1 + ko::persist::type_literal_v<Texts>.size() + 1;
        // Three lengths at the common width, two characters, one int16 and the long string. With a
        // longest length of 256 that makes 3 x 2 + 2 + 2 + 256 = 266 bytes after the head.
        ASSERT_EQ(b.size(), head + 3 * c.width + 2 + 2 + c.longest);
        EXPECT_EQ(static_cast<std::uint8_t>(b[4]), c.metainfo);
        // The short string's length takes the full width too.
        EXPECT_EQ(hex(b.substr(head, c.width + 2)), hex(std::string("\x02") + std::string(c.width - 1, '\0') + "ab"));
        Texts back;
        ko::persist::load_into(b, back);
        EXPECT_EQ(back.first, "ab");
        EXPECT_EQ(back.numbers, std::vector<int16_t>{7});
        EXPECT_EQ(back.last.size(), c.longest);
    }
}

// Builds by hand two forms that to_bytes did not produce in the test above, eight-byte lengths and
// a head of the id alone. Both hold "a", no numbers and an empty last string.
TEST(PersistFrame, ReaderAcceptsEveryWidthAndABareHead) {
    // fd 80 0c 84 07 80 0c ff: the literal of Texts.
    const std::string literal = unhex("fd 80 0c 84 07 80 0c ff");
    const std::uint32_t id = ko::persist::class_id<Texts>();
    std::string code(4, '\0');
    std::memcpy(code.data(), &id, 4);
    const struct {
        const char* name;
        std::string buffer;
    } cases[] = {
        {"8-byte lengths", [&] {
             std::string b = code;
             // Sets the flag that announces the metainfo byte and the literal. The other case
             // leaves it clear, and its payload starts straight after the id with one-byte
             // lengths.
             b[0] = static_cast<char>(b[0] | 1);
             b += '\x1c' + literal + '\0';
             // A length of 1 in eight bytes, the letter a, and two more eight-byte lengths of 0.
             b += unhex("01 00 00 00 00 00 00 00 61 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
             return b;
         }()},
        {"no metainfo: 1-byte lengths", code + unhex("01 61 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Texts t;
        ko::persist::load_into(c.buffer, t);
        EXPECT_EQ(t.first, "a");
        EXPECT_TRUE(t.numbers.empty());
        EXPECT_TRUE(t.last.empty());
    }
}

// A small hierarchy of its own: a branch owns further parts, polymorphically.
struct Part {
    // The base of a hierarchy needs a virtual destructor, as parts are deleted through it, and a
    // virtual id, by which a stored pointer names its class. Leaf and Branch get their override
    // from KO_PERSIST_CLASS.
    KO_PERSIST_BASE(Part);
    virtual ~Part() = default;
    virtual std::uint32_t get_struct_pack_id() const = 0;
};

struct Leaf : Part {
    float weight = 0.0f;
    KO_PERSIST_CLASS(Leaf, &Leaf::weight);
};

// A branch may hold further branches, so loading one can recurse to a depth that the buffer
// dictates; the nesting test below relies on this.
struct Branch : Part {
    std::vector<std::unique_ptr<Part>> parts;
    KO_PERSIST_CLASS(Branch, &Branch::parts);
};

// Lists the classes that a stored Part pointer may name. Stray, further down, derives from Part
// but is left out on purpose.
KO_PERSIST_REGISTRY(Part, Leaf, Branch);

// Refuses a negative count when loaded, as a class would refuse a value that
// makes later calls crash.
struct Checked {
    // loaded_calls is not in the member list, so it is neither written nor restored. It counts how
    // often persist_loaded ran on the object, which happens after count has been read.
    int32_t count = 0;
    int loaded_calls = 0;
    KO_PERSIST_MEMBERS(&Checked::count);
    void persist_loaded() {
        if (count < 0) throw std::runtime_error("negative count");
        ++loaded_calls;
    }
};

// One record with a member for each storage rule under test. The order of the members and the
// values given by sample_everything fix the byte offsets used in DamagedMembersFailTheLoad and the
// expected payload, so a change here moves those as well.
struct Everything {
    dimensions dims;
    std::optional<int32_t> maybe;
    std::optional<float> none;
    std::unique_ptr<EigenMatrixState> owned;
    std::unique_ptr<EigenMatrixState> empty_owned;
    std::unique_ptr<Metric> metric;
    std::unique_ptr<Part> empty_child;
    std::vector<bool> flags;
    std::array<int16_t, 3> triple{};
    std::set<std::string> names;
    std::map<std::string, std::vector<double>> series;
    std::vector<std::pair<float, float>> ranges;
    std::unique_ptr<Part> tree;
    std::vector<Checked> checked;
    uint8_t small = 0;
    using E = Everything;
    KO_PERSIST_MEMBERS(&E::dims, &E::maybe, &E::none, &E::owned, &E::empty_owned, &E::metric, &E::empty_child,
                       &E::flags, &E::triple, &E::names, &E::series, &E::ranges, &E::tree, &E::checked, &E::small);
};

// Each kind appears both filled and empty where it can be: an optional with and without a value,
// owning pointers set and null, a map entry with an empty key and an empty list.
Everything sample_everything() {
    Everything e;
    e.dims.numeric_count = 3;
    e.maybe = 42;
    e.owned = std::make_unique<EigenMatrixState>(EigenMatrixState{{1.0f, 2.0f}, 2, 1});
    auto accuracy = std::make_unique<WindowedAccuracy>();
    accuracy->count = 3;
    accuracy->correct = 2;
    e.metric = std::move(accuracy);
    e.flags = {true, false, true};
    e.triple = {1, -2, 3};
    // Given out of order; the set sorts them, and the payload has to hold "a" before "b".
    e.names = {"b", "a"};
    e.series = {{"x", {1.5, 2.5}}, {"", {}}};
    e.ranges = {{0.0f, 1.0f}, {-1.0f, 2.0f}};
    // A branch with a leaf of weight 0.5 and an empty branch, so the stored tree names two
    // different classes and nests one level.
    auto branch = std::make_unique<Branch>();
    branch->parts.push_back(std::make_unique<Leaf>());
    static_cast<Leaf&>(*branch->parts.back()).weight = 0.5f;
    branch->parts.push_back(std::make_unique<Branch>());
    e.tree = std::move(branch);
    e.checked = {Checked{1}, Checked{2}};
    e.small = 200;
    return e;
}

// The fixed part of the payload is compared with a literal text. The tree is put together at run
// time, because the ids of Leaf and Branch are computed from their literals, and the end is
// compared separately.
TEST(PersistPayload, MembersAreWrittenByTheirKindsRules) {
    const std::string b = ko::persist::to_bytes(sample_everything());
    const std::size_t head = 4 + 1 + ko::persist::type_literal_v<Everything>.size() + 1;
    const std::string payload = b.substr(head);
    const char* expected =
        "03 00 00 00 ff ff ff ff ff ff ff ff ff ff ff ff 00 00 01 00 "  // dims: raw block, zero padding
        "01 2a 00 00 00 "                                                // optional present
        "00 "                                                            // optional absent
        "01 02 00 00 80 3f 00 00 00 40 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "  // owned record
        "00 "                                                            // empty owning pointer
        "01 90 48 03 f9 03 00 00 00 02 00 00 00 00 00 00 00 "            // metric: presence, id, members
        "00 "                                                            // empty polymorphic child
        "03 01 00 01 "                                                   // vector<bool>
        "01 00 fe ff 03 00 "                                             // std::array: no length
        "02 01 61 01 62 "                                                // set, in order
        "02 00 00 01 78 02 00 00 00 00 00 00 f8 3f 00 00 00 00 00 00 04 40 "  // map, key order
        "02 00 00 00 00 00 00 80 3f 00 00 80 bf 00 00 00 40 ";           // pairs as blocks
    // Each byte takes three characters in the text, two digits and a space, so a third of its
    // length is the number of bytes. The comparison drops the final space, which hex() does not
    // produce.
    ASSERT_GT(payload.size(), std::string_view(expected).size() / 3);
    EXPECT_EQ(hex(payload.substr(0, std::string_view(expected).size() / 3)),
              std::string(expected, std::string_view(expected).size() - 1));
    const std::uint32_t branch = ko::persist::class_id<Branch>();
    const std::uint32_t leaf = ko::persist::class_id<Leaf>();
    // Presence byte, id of the branch, then a count of 2. Each part follows with its own presence
    // byte, id and members: the leaf has 0.5 as 00 00 00 3f, and the inner branch a count of 0.
    std::string tree = "\x01";
    tree.append(reinterpret_cast<const char*>(&branch), 4);
    tree += "\x02\x01";
    tree.append(reinterpret_cast<const char*>(&leaf), 4);
    tree += unhex("00 00 00 3f 01");
    tree.append(reinterpret_cast<const char*>(&branch), 4);
    tree += '\0';
    // Ten bytes come after the tree: the count of the checked list, two int32 of four bytes each,
    // and the single byte of small. The tree therefore ends ten bytes before the end of the
    // payload.
    EXPECT_EQ(hex(payload.substr(payload.size() - tree.size() - 10, tree.size())), hex(tree));
    // The last byte is c8, the 200 held in small.
    EXPECT_EQ(hex(payload.substr(payload.size() - 10)), "02 01 00 00 00 02 00 00 00 c8");
}

TEST(PersistPayload, LoadThenWriteGivesTheSameBytes) {
    const std::string b = ko::persist::to_bytes(sample_everything());
    Everything back;
    back.maybe = 1;  // overwritten, also when absent in the buffer
    // Set beforehand to show that an absent optional in the buffer clears the target instead of
    // leaving its old value.
    back.none = 2.0f;
    ko::persist::load_into(b, back);
    EXPECT_FALSE(back.none.has_value());
    EXPECT_EQ(back.empty_child, nullptr);
    ASSERT_NE(dynamic_cast<Branch*>(back.tree.get()), nullptr);
    // The second element of a vector of records got its post-load step, and got it once.
    EXPECT_EQ(back.checked[1].loaded_calls, 1);
    EXPECT_EQ(ko::persist::to_bytes(back), b);
}

// A thousand floats need a two-byte length, which is what the metainfo 0x0C stands for in the
// table above. The buffer is passed as a view of the string, and the values are multiples of 0.25,
// which a float holds exactly.
TEST(PersistPayload, AVectorOfFloatsLoadsFromTheCallersBytes) {
    EigenMatrixState m{std::vector<float>(1000), 10, 100};
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<float>(i) * 0.25f;
    const std::string b = ko::persist::to_bytes(m);
    EXPECT_EQ(static_cast<std::uint8_t>(b[4]), 0x0C);
    EigenMatrixState back;
    ko::persist::load_into(std::string_view(b), back);
    EXPECT_EQ(back.data, m.data);
    EXPECT_EQ(back.cols, 100);
}

// ---- failures -------------------------------------------------------------------------

std::string metric_buffer() {
    // A small buffer of a registered Metric, the starting point for the damaged ones in the next
    // test.
    WindowedAccuracy m;
    m.count = 3;
    m.correct = 2;
    return m.serialize();
}

// Each case breaks one part of the frame and names the code it must give. Bytes 0 to 3 are the id,
// byte 4 the metainfo, and the literal starts at byte 5.
TEST(PersistFailure, BadBuffersFailWithTheirCodes) {
    const std::string good = metric_buffer();
    std::string bad_literal = good;
    // Changes the second byte of the literal while the id stays valid, so the class is found and
    // the comparison of the literals has to reject the buffer.
    bad_literal[6] = '\x02';
    std::string unterminated = good;
    // Index 9 is the zero byte that ends this four-byte literal.
    unterminated[9] = 'x';
    std::string bad_meta = good;
    bad_meta[4] = '\x05';
    std::string stray_flag_bits = good;
    stray_flag_bits[4] = '\x24';
    const struct {
        const char* name;
        std::string buffer;
        err_code code;
    } cases[] = {
        {"empty", "", err_code::no_buffer_space},
        {"3 bytes", good.substr(0, 3), err_code::no_buffer_space},
        {"id only", good.substr(0, 4), err_code::no_buffer_space},
        {"cut in the literal", good.substr(0, 7), err_code::no_buffer_space},
        {"cut in the payload", good.substr(0, good.size() - 1), err_code::no_buffer_space},
        {"unknown id", unhex("01 00 00 00 04 ff 00"), err_code::unknown_type_id},
        {"literal altered", bad_literal, err_code::type_literal_mismatch},
        {"literal not terminated", unterminated, err_code::type_literal_mismatch},
        {"metainfo with compatible bits", bad_meta, err_code::invalid_buffer},
        {"metainfo with unknown bits", stray_flag_bits, err_code::invalid_buffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through Metric::deserialize and thus through the registry, so an id that no Metric
        // has is reported as unknown before any member is read.
        EXPECT_EQ(load_error_of([&] { Metric::deserialize(c.buffer); }), c.code);
    }
    // A buffer of another hierarchy names no class of this one.
    EXPECT_EQ(load_error_of([&] { Model::deserialize(good); }), err_code::unknown_type_id);
    EXPECT_EQ(load_error_of([&] { Model::deserialize(ADWIN().serialize()); }), err_code::unknown_type_id);
}

TEST(PersistFailure, DamagedMembersFailTheLoad) {
    Everything e = sample_everything();
    const std::string good = ko::persist::to_bytes(e);
    const std::size_t head = 4 + 1 + ko::persist::type_literal_v<Everything>.size() + 1;
    // Overwrites bytes at an offset within the payload and keeps the total size. In the sample, 0
    // to 19 are the dims with a flag at 16, 20 is the presence byte of maybe, 27 the length of the
    // owned data, 54 the id of the metric, and 72 the first entry of flags, after their length at
    // 71.
    auto with = [&](std::size_t at, const std::string& bytes) {
        std::string b = good;
        b.replace(head + at, bytes.size(), bytes);
        return b;
    };
    const struct {
        const char* name;
        std::string buffer;
        err_code code;
    } cases[] = {
        {"flag byte 2 in a raw block", with(16, "\x02"), err_code::invalid_buffer},
        {"presence byte 2", with(20, "\x02"), err_code::invalid_buffer},
        {"child id unknown", with(54, "\x12\x34\x56\x78"), err_code::unknown_type_id},
        {"length beyond the buffer", with(27, "\xff"), err_code::no_buffer_space},
        {"vector<bool> entry 7", with(72, "\x07"), err_code::invalid_buffer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Everything back;
        EXPECT_EQ(load_error_of([&] { ko::persist::load_into(c.buffer, back); }), c.code);
    }
}

// A record that owns itself is a tree: any depth loads, since depth costs heap
// and buffer bytes, not the C stack.
TEST(PersistFailure, TreesLoadAtAnyDepth) {
    HSTNode root;
    HSTNode* at = &root;
    // A chain of right children 200000 long, built by following the last node instead of
    // recursing.
    for (int i = 0; i < 200000; ++i) {
        at->right = std::make_unique<HSTNode>();
        at = at->right.get();
        at->feature = i;
    }
    const std::string bytes = ko::persist::to_bytes(root);
    HSTNode back;
    ko::persist::load_into(bytes, back);
    EXPECT_EQ(ko::persist::to_bytes(back), bytes);
    // Both chains have to be taken apart before they go out of scope: the plain destructor of a
    // unique_ptr chain calls itself once for each level and would need stack for the whole depth.
    ko::persist::dismantle(root);
    ko::persist::dismantle(back);
}

// Objects nested through polymorphic members recurse while loading: beyond
// a budget that no model tree the factory builds reaches, the load fails
// instead of exhausting the stack.
TEST(PersistFailure, PolymorphicNestingBeyondTheBudgetFails) {
    // Gives the bytes of a root branch with depth branches below it, each the single part of the
    // one above. The chain is then released level by level, because its destructors would nest as
    // deep as the chain.
    auto nested = [](unsigned depth) {
        Branch root;
        Branch* at = &root;
        for (unsigned i = 0; i < depth; ++i) {
            at->parts.push_back(std::make_unique<Branch>());
            at = static_cast<Branch*>(at->parts.back().get());
        }
        std::string b = ko::persist::to_bytes(root);
        // Teardown from the top, one level at a time.
        std::unique_ptr<Part> rest = root.parts.empty() ? nullptr : std::move(root.parts.back());
        while (rest) {
            auto& parts = static_cast<Branch&>(*rest).parts;
            // The child is moved out before rest is replaced, so the node destroyed by the
            // assignment has no subtree left to destroy.
            std::unique_ptr<Part> next = parts.empty() ? nullptr : std::move(parts.back());
            rest = std::move(next);
        }
        return b;
    };
    const unsigned budget = ko::persist::Reader::kMaxDepth;
    auto loads = [](const std::string& b) {
        Branch back;
        ko::persist::load_into(b, back);
        // A load that succeeds leaves a chain as deep as the buffer's, so it is taken down the
        // same way as the one that was written.
        std::unique_ptr<Part> rest = back.parts.empty() ? nullptr : std::move(back.parts.back());
        while (rest) {
            auto& parts = static_cast<Branch&>(*rest).parts;
            std::unique_ptr<Part> next = parts.empty() ? nullptr : std::move(parts.back());
            rest = std::move(next);
        }
    };
    // nested(budget - 1) holds budget branches when the root is counted, and these still load. The
    // next check goes clearly past the limit and expects an ordinary load error.
    EXPECT_NO_THROW(loads(nested(budget - 1)));
    EXPECT_EQ(load_error_of([&] { loads(nested(budget + 10)); }), err_code::invalid_buffer);
}

TEST(PersistFailure, PostLoadStepRejectsValuesAndRunsForNestedRecords) {
    Everything e = sample_everything();
    // Writing does not run the check, so the negative count reaches the buffer. On loading, the
    // std::runtime_error from persist_loaded comes out as a load_error with invalid_buffer, also
    // for a record inside a vector.
    e.checked[1].count = -5;
    const std::string b = ko::persist::to_bytes(e);
    Everything back;
    EXPECT_EQ(load_error_of([&] { ko::persist::load_into(b, back); }), err_code::invalid_buffer);
}

TEST(PersistFailure, DamagedBuffersLoadOrThrow) {
    ko::testing::expect_mutations_safe(ko::persist::to_bytes(sample_everything()), [](std::string& b) {
        Everything back;
        ko::persist::load_into(b, back);
        // An object that a damaged buffer still produced is written again, so what the loader
        // accepts must also be in a state that the writer can handle.
        ko::persist::to_bytes(back);
    });
}

// ---- hash containers and stored-as members ---------------------------------------

TEST(PersistOrder, HashContainersWriteInKeyOrder) {
    struct Hashed {
        std::unordered_map<int32_t, std::string> names;
        std::unordered_set<int64_t> seen;
        KO_PERSIST_MEMBERS(&Hashed::names, &Hashed::seen);
    };
    struct Ordered {
        std::map<int32_t, std::string> names;
        std::set<int64_t> seen;
        KO_PERSIST_MEMBERS(&Ordered::names, &Ordered::seen);
    };
    Hashed up, down;
    Ordered sorted;
    for (int32_t i = 0; i < 500; ++i) {
        // 1009 is prime and does not divide 7919, so the 500 keys are distinct and scattered. With
        // a repeated key emplace would keep the first value, and the two filling orders would end
        // with different contents.
        up.names.emplace(i * 7919 % 1009, std::to_string(i));
        up.seen.insert(int64_t{i} * 104729);
    }
    for (int32_t i = 499; i >= 0; --i) {
        down.names.emplace(i * 7919 % 1009, std::to_string(i));
        down.seen.insert(int64_t{i} * 104729);
    }
    for (const auto& [k, v] : up.names) sorted.names.emplace(k, v);
    sorted.seen.insert(up.seen.begin(), up.seen.end());

    const std::string bytes = ko::persist::to_bytes(up);
    EXPECT_EQ(ko::persist::to_bytes(down), bytes);
    // The same payload as ordered containers give (the literals differ in the map code only).
    const std::string ordered = ko::persist::to_bytes(sorted);
    // The last 2000 bytes are the 250 largest keys in seen, eight bytes each, in ascending order.
    EXPECT_EQ(bytes.substr(bytes.size() - 2000), ordered.substr(ordered.size() - 2000));
    Hashed back;
    ko::persist::load_into(bytes, back);
    EXPECT_EQ(ko::persist::to_bytes(back), bytes);
}

// A table kept flat in memory, stored as an ordered map.
struct FlatTable {
    // Parallel lists: values[i] belongs to keys[i], and the keys may be in any order.
    std::vector<float> keys;
    std::vector<int32_t> values;
};

// Rows of one block, stored as nested lists that the writer is handed as
// views of the block (no list is built); read back as the lists.
struct FlatGrid {
    // Row-major, so row r starts at cells[r * cols] and cells holds rows * cols values.
    std::size_t rows = 0, cols = 0;
    std::vector<double> cells;
    bool operator==(const FlatGrid&) const = default;
};

}  // namespace

// The specialisations belong to a template of ko::persist and cannot be declared inside the
// unnamed namespace, which is closed for them and opened again afterwards. They have to come
// before the first record that stores such a member.
template <>
struct ko::persist::stored_as<FlatGrid> {
    using type = std::vector<std::vector<double>>;
    // Returns a view that knows the number of rows and calls row once for each, with a span into
    // cells. It refers to g and does not own it, so it has to be used while the grid is alive and
    // unchanged.
    static auto to_stored(const FlatGrid& g) {
        return make_list_view<std::vector<double>>(g.rows, [&g](auto&& row) {
            for (std::size_t r = 0; r < g.rows; ++r) row(std::span<const double>(g.cells.data() + r * g.cols, g.cols));
        });
    }
    // Rebuilds the block from the lists: the number of lists gives rows and the length of the
    // first gives cols, or 0 when there are none. 300 lists of two values give 300 x 2 and 600
    // cells.
    static void from_stored(type&& stored, FlatGrid& g) {
        g = FlatGrid{stored.size(), stored.empty() ? 0 : stored[0].size(), {}};
        for (const auto& row : stored) g.cells.insert(g.cells.end(), row.begin(), row.end());
    }
};

template <>
struct ko::persist::stored_as<FlatTable> {
    using type = std::map<float, int32_t>;
    // Building the map sorts by key: keys (3, 1, 2) with values (30, 10, 20) become 1:10, 2:20,
    // 3:30. Of two equal keys the first would be kept.
    static type to_stored(const FlatTable& t) {
        type out;
        for (std::size_t i = 0; i < t.keys.size(); ++i) out.emplace(t.keys[i], t.values[i]);
        return out;
    }
    // Clears the target first, then appends in the map's order, so a table comes back sorted by
    // key whatever its order was before. A negative value throws, which the loader turns into its
    // own error.
    static void from_stored(type&& stored, FlatTable& t) {
        t = FlatTable{};
        for (const auto& [k, v] : stored) {
            if (v < 0) throw std::runtime_error("negative value");
            t.keys.push_back(k);
            t.values.push_back(v);
        }
    }
};

namespace {

// Flat and Mapped differ in memory but have the same id and the same bytes, so a class can change
// how it holds a member without changing what is stored.
TEST(PersistStoredAs, AMemberStoresAsItsDeclaredTypeAndRefusesThroughTheLoader) {
    struct Flat {
        int32_t id = 7;
        FlatTable table;
        KO_PERSIST_MEMBERS(&Flat::id, &Flat::table);
    };
    struct Mapped {
        int32_t id = 7;
        std::map<float, int32_t> table;
        KO_PERSIST_MEMBERS(&Mapped::id, &Mapped::table);
    };
    EXPECT_EQ(ko::persist::class_id<Flat>(), ko::persist::class_id<Mapped>());

    Flat flat;
    flat.table = FlatTable{{3.0f, 1.0f, 2.0f}, {30, 10, 20}};
    Mapped mapped;
    mapped.table = {{1.0f, 10}, {2.0f, 20}, {3.0f, 30}};
    const std::string bytes = ko::persist::to_bytes(flat);
    EXPECT_EQ(bytes, ko::persist::to_bytes(mapped));

    Flat back;
    ko::persist::load_into(bytes, back);
    // The order (3, 1, 2) is not restored; the loaded table has the sorted order of the stored
    // map.
    EXPECT_EQ(back.table.keys, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(back.table.values, (std::vector<int32_t>{10, 20, 30}));

    mapped.table[4.0f] = -1;  // refused by the conversion: the loader's error, code 4
    EXPECT_EQ(load_error_of([&] { ko::persist::load_into(ko::persist::to_bytes(mapped), back); }),
              err_code::invalid_buffer);
}

// The writer receives spans in place of the inner vectors and still has to give the id and the
// bytes of a vector of vectors.
TEST(PersistStoredAs, AConversionMayHandTheWriterViewsInsteadOfItsStoredType) {
    struct Flat {
        int32_t id = 7;
        FlatGrid grid;
        KO_PERSIST_MEMBERS(&Flat::id, &Flat::grid);
    };
    struct Nested {
        int32_t id = 7;
        std::vector<std::vector<double>> grid;
        KO_PERSIST_MEMBERS(&Nested::id, &Nested::grid);
    };
    EXPECT_EQ(ko::persist::class_id<Flat>(), ko::persist::class_id<Nested>());

    // 300 rows: a length that needs the two-byte width, found through the views too.
    Flat flat;
    Nested nested;
    flat.grid = FlatGrid{300, 2, {}};
    for (std::size_t r = 0; r < 300; ++r) {
        flat.grid.cells.insert(flat.grid.cells.end(), {r * 0.5, -1.0 * r});
        nested.grid.push_back({r * 0.5, -1.0 * r});
    }
    const std::string bytes = ko::persist::to_bytes(flat);
    EXPECT_EQ(bytes, ko::persist::to_bytes(nested));
    Flat back;
    ko::persist::load_into(bytes, back);
    // The defaulted comparison covers rows and cols besides the cells, so the shape has to be
    // recovered from the lists as well.
    EXPECT_EQ(back.grid, flat.grid);

    Flat empty;
    // A grid without rows writes the same bytes as an empty list; the view is then made with a
    // count of 0 and hands over no row.
    EXPECT_EQ(ko::persist::to_bytes(empty), ko::persist::to_bytes(Nested{}));
}

// ---- written into the caller's storage ----------------------------------------------

// Known to no registry: its image cannot name a class a loader would find.
struct Stray : Part {
    KO_PERSIST_CLASS(Stray);
};

// A root image is measured first, then written into storage of exactly that
// size: the bytes of to_bytes, whether the object is known by its class or
// through its hierarchy's base, and not one byte outside the storage.
TEST(PersistRootImage, WritesTheBytesOfToBytesIntoStorageOfItsSize) {
    // Sixteen marker bytes follow the storage and must keep their value, which shows a write past
    // the end. Storage one byte too small or too large is refused, and its markers show that
    // nothing was written before the refusal.
    auto check = [](const auto& image, const std::string& expected) {
        ASSERT_EQ(image.size(), expected.size());
        std::string storage(expected.size() + 16, '\x5A');
        image.write_to(std::span<char>(storage.data(), expected.size()));
        EXPECT_EQ(hex(storage.substr(0, expected.size())), hex(expected));
        EXPECT_EQ(storage.substr(expected.size()), std::string(16, '\x5A'));
        for (const std::size_t wrong : {expected.size() - 1, expected.size() + 1}) {
            std::string other(wrong, '\x5A');
            EXPECT_THROW(image.write_to(other), std::invalid_argument) << wrong << " bytes";
            EXPECT_EQ(other, std::string(wrong, '\x5A'));
        }
    };
    const Everything everything = sample_everything();
    check(ko::persist::RootImage<Everything>(everything), ko::persist::to_bytes(everything));
    const Texts wide{"ab", {7}, std::string(300, 'x')};  // two-byte lengths
    check(ko::persist::RootImage<Texts>(wide), ko::persist::to_bytes(wide));

    Branch branch;
    branch.parts.push_back(std::make_unique<Leaf>());
    static_cast<Leaf&>(*branch.parts.back()).weight = 0.25f;
    branch.parts.push_back(std::make_unique<Branch>());
    // Known here only as a Part, so the image has to find the writer through the object's id. The
    // bytes must equal those written from the Branch itself.
    const Part& as_part = branch;
    check(ko::persist::RootImage<Part>(as_part), ko::persist::to_bytes(branch));
    const Leaf leaf;
    check(ko::persist::RootImage<Part>(static_cast<const Part&>(leaf)), ko::persist::to_bytes(leaf));

    const Stray stray;
    // Refused as soon as the image is constructed, before there is a size to allocate for.
    EXPECT_THROW(ko::persist::RootImage<Part>{stray}, std::logic_error);
}

}  // namespace
