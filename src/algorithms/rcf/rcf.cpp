/*
 * Implements a random cut forest that scores how unusual a record's numeric values are and how
 * much each feature adds to that. The trees share one point store and each has its own sampler;
 * link wires store, coordinator, trees and executors together, after construction and again after
 * loading. Learning checks the values, runs the update executor and notes when the whole forest is
 * ready, and until then predictions return a neutral answer. A loaded forest is checked by
 * persist_loaded, which compares its parts with one another.
 */
#include "algorithms/rcf/rcf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// Sequence counters stay far below the int64 limit, so counting on never overflows.
constexpr int64_t kMaxUpdates = int64_t{1} << 62;

// max(T k + 1, 2k), without overflow.
int64_t store_capacity_for(int32_t trees, int32_t k) {
    // T k + 1 leaves room for the new point while the samples of full trees still hold T k
    // different ones; 2k keeps the capacity from falling below the initial store size. With k =
    // 256, one tree gives max(257, 512) = 512 and 50 trees give 12801.
    return std::max(int64_t{trees} * k + 1, int64_t{2} * k);
}

// What a forest of these settings cannot be built with, or an empty text.
std::string configuration_fault(int32_t d, int32_t trees, int32_t k) {
    // The order matters: the later products are computed from values already known to be positive.
    if (trees < 1) return "at least one tree, number_of_trees is " + std::to_string(trees);
    if (k < 1) return "a sample_size of at least 1, it is " + std::to_string(k);
    if (d < 1) return "at least one numeric feature, it has " + std::to_string(d);
    const int64_t capacity = store_capacity_for(trees, k);
    if (capacity > kInt32Max)
        return "a store capacity that fits 32 bits, number_of_trees x sample_size + 1 is " + std::to_string(capacity);
    // The product cannot overflow 64 bits, as both factors are below 2^31 by now. For example,
    // 12801 points of 200000 values need 2560200000, above the limit of 2147483647, and are
    // refused.
    if (capacity * d > kInt32Max)
        return "a store that fits 32-bit offsets, " + std::to_string(capacity) + " points of " + std::to_string(d) +
               " values need " + std::to_string(capacity * d);
    return {};
}

}  // namespace

RandomCutForest::RandomCutForest(int32_t point_dimensions_, float time_decay_, int32_t number_of_trees_,
                                 int32_t output_after_, int32_t sample_size_)
    : point_dimensions(point_dimensions_),
      sample_size(sample_size_),
      output_after(output_after_),
      number_of_trees(number_of_trees_),
      time_decay(time_decay_),
      feature_count(point_dimensions_) {
    // Comes before anything is allocated, and the 32-bit arithmetic below relies on it.
    if (const std::string fault = configuration_fault(point_dimensions, number_of_trees, sample_size); !fault.empty())
        throw std::invalid_argument("RandomCutForest needs " + fault);
    // Checked when a forest is made only: a stored forest is as large as its image.
    const double bytes = counted_bytes(point_dimensions, number_of_trees, sample_size);
    if (bytes > static_cast<double>(kMaxForestBytes))
        throw std::invalid_argument(
            "RandomCutForest number_of_trees " + std::to_string(number_of_trees) + " x sample_size " +
            std::to_string(sample_size) + " over " + std::to_string(point_dimensions) +
            " fields would hold up to " + std::to_string(static_cast<long long>(bytes)) + " bytes (" +
            std::to_string(kTreeBytesPerSlotValue) + " x fields + " + std::to_string(kTreeBytesPerSlot) +
            " a sample slot of each tree, " + std::to_string(kStoreBytesPerPointValue) + " x fields + " +
            std::to_string(kStoreBytesPerPoint) + " a stored point, " + std::to_string(kBytesPerTree) +
            " a tree), more than " + std::to_string(kMaxForestBytes) + ": lower number_of_trees or sample_size");
    // Fits 32 bits, because the capacity already checked is at least 2k.
    initial_store_size = 2 * sample_size;
    store_capacity = static_cast<int32_t>(store_capacity_for(number_of_trees, sample_size));
    // Made first: the coordinator and each tree take a raw pointer to this store, which the forest
    // owns and must keep alive as long as they use it.
    point_store = std::make_unique<PointStore>(initial_store_size, point_dimensions, store_capacity);
    coordinator = std::make_unique<PointStoreCoordinator>(point_store.get());
    components.reserve(static_cast<std::size_t>(number_of_trees));
    for (int32_t t = 0; t < number_of_trees; ++t) {
        auto tree = std::make_unique<RandomCutTree>(sample_size, point_store.get(), output_after);
        auto sampler = std::make_unique<CompactSampler>(sample_size, time_decay, 1.0f);
        components.push_back(std::make_unique<Component>(std::move(sampler), std::move(tree)));
    }
    dims.numeric_count = point_dimensions;
    // Last, since the executors register the components that exist at this moment.
    link();
}

RandomCutForest::~RandomCutForest() = default;

// Counts each tree as full and the store at its capacity, so the result is the same whatever the
// forest has learned so far.
double RandomCutForest::counted_bytes(int32_t point_dimensions, int32_t number_of_trees, int32_t sample_size) {
    // In double: each factor is below 2^31.
    const double d = point_dimensions;
    const double trees = static_cast<double>(number_of_trees) *
                         (kBytesPerTree + static_cast<double>(sample_size) *
                                              (kTreeBytesPerSlot + kTreeBytesPerSlotValue * d));
    const double points = static_cast<double>(store_capacity_for(number_of_trees, sample_size));
    return trees + points * (kStoreBytesPerPoint + kStoreBytesPerPointValue * d);
}

// Sets the raw pointers between the parts anew. The executors are replaced, not extended, so a
// second call does not register a component twice. The null checks let it pass over parts a loaded
// state lacks, which persist_loaded reports as errors.
void RandomCutForest::link() {
    if (coordinator) coordinator->pointStore = point_store.get();
    traversal_executor = std::make_unique<SequentialForestTraversalExecutor>();
    update_executor = std::make_unique<SequentialForestUpdateExecutor>(coordinator.get());
    for (auto& component : components) {
        if (component && component->tree) component->tree->setPointStore(point_store.get());
        traversal_executor->addComponent(component.get());
        update_executor->addComponent(component.get());
    }
}

void RandomCutForest::deserialize_hooks() { link(); }

void RandomCutForest::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    // NaN and infinity are refused in the numeric values, in learning and predicting alike.
    refuse_values(shape, shape.numeric, refused_values::not_finite, "RandomCutForest");
}

// Guards the entry points that take a bare span as well as the record path. The count is checked
// first; then the first bad value is named by its position, so {1, NaN, inf} reports value 1.
void RandomCutForest::check_values(std::span<const float> values) const {
    require_count(point_dimensions, values.size(), "numeric");
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            throw std::invalid_argument("RandomCutForest takes finite values only, numeric value " +
                                        std::to_string(i) + " is " + std::to_string(values[i]));
}

void RandomCutForest::learn_prechecked(const input_data& record) {
    check_values(record.numeric);
    learn_values(record.numeric);
}

void RandomCutForest::learn_one(std::span<const float> values) {
    check_values(values);
    learn_values(values);
}

void RandomCutForest::learn_values(std::span<const float> values) {
    update_executor->update(values);
    // Once set, the flag stays set and the components are not asked again.
    if (!output_ready)
        output_ready = std::all_of(components.begin(), components.end(),
                                   [](const auto& component) { return component->isOutputReady(); });
}

// Learns under a sequence index chosen by the caller. Unlike learn_values it leaves output_ready
// as it is, so calls to this method alone do not switch predictions on.
void RandomCutForest::update(std::span<const float> values, int64_t sequenceIndex) {
    check_values(values);
    update_executor->update(values, sequenceIndex);
}

// Neither checks the input nor averages the score: the caller gets the sum over the trees, which
// predict_one_fs divides.
float RandomCutForest::traverseForest(std::span<const float> values, std::span<float> featureScores) const {
    return traversal_executor->traverseForest(values, featureScores);
}

float RandomCutForest::predict_one_fs(std::span<const float> values, std::span<float> featureScores) const {
    check_values(values);
    require_count(point_dimensions, featureScores.size(), "feature score");
    // The divisor is the full number of trees: a sum of 60 over 50 trees gives 1.2.
    if (output_ready) return traverseForest(values, featureScores) / static_cast<float>(number_of_trees);
    // Not ready yet: the score is 0 and the features share the attribution evenly, 0.25 each for
    // four. The size is not zero here, since it equals point_dimensions, which is at least 1.
    const auto even = static_cast<float>(1.0 / static_cast<double>(values.size()));
    std::fill(featureScores.begin(), featureScores.end(), even);
    return 0.0f;
}

void RandomCutForest::predict_prechecked(const input_data& record, output::Output& result) {
    // A member used as a buffer, so predictions on one forest must not overlap. It takes the
    // record's width, which predict_one_fs then compares with the forest's.
    scores.assign(record.numeric.size(), 0.0f);
    const float score = predict_one_fs(record.numeric, scores);
    result.set_score(score);
    result.mutable_feature_score()->Assign(scores.begin(), scores.end());
}

// Throws at the first part of a loaded state that does not fit the rest. Each step leans on the
// earlier ones: settings before sizes computed from them, null checks before the parts are read.
void RandomCutForest::persist_loaded() const {
    auto bad = [](const std::string& what) { throw std::runtime_error("invalid RandomCutForest state: " + what); };
    if (const std::string fault = configuration_fault(point_dimensions, number_of_trees, sample_size); !fault.empty())
        bad("it needs " + fault);
    if (feature_count != point_dimensions) bad("feature_count differs from point_dimensions");
    if (dims.numeric_count != point_dimensions) bad("the numeric width differs from point_dimensions");
    if (initial_store_size != 2 * sample_size) bad("initial_store_size is not 2 x sample_size");
    if (store_capacity != store_capacity_for(number_of_trees, sample_size))
        bad("store_capacity is not max(number_of_trees x sample_size + 1, 2 x sample_size)");
    if (!point_store || !coordinator) bad("no point store or no coordinator");
    if (coordinator->updateCount < 0 || coordinator->updateCount > kMaxUpdates)
        bad("an update count outside [0, 2^62]");
    // An update raises both counts together, so a difference means that store and coordinator do
    // not belong to the same state.
    if (point_store->addCount != coordinator->updateCount) bad("the store's add count differs from the update count");
    if (point_store->capacity != store_capacity || point_store->pointDimensions != point_dimensions)
        bad("a point store of other settings than the forest's");
    if (const char* fault = point_store->fault()) bad(std::string("the point store: ") + fault);
    if (components.size() != static_cast<std::size_t>(number_of_trees))
        bad("the component count differs from number_of_trees");

    // An output_after of -1 stands for a quarter of the sample size, rounded down: 256 gives 64.
    // The trees are compared with this resolved value.
    const int32_t treeOutputAfter = output_after == -1 ? sample_size / 4 : output_after;
    const int32_t indexes = point_store->locationListLength();
    // Counts, for each index of the store, how often the samplers hold it; compared with the
    // store's own counts at the end.
    std::vector<int64_t> references(static_cast<std::size_t>(indexes), 0);
    for (std::size_t t = 0; t < components.size(); ++t) {
        const auto& component = components[t];
        if (!component || !component->tree || !component->sampler) bad("a missing tree or sampler");
        const CompactSampler& sampler = *component->sampler;
        // Must precede the span below, which trusts the sampler's begin and end.
        if (!sampler.coherent() || sampler.capacity != sample_size)
            bad("the sampler of tree " + std::to_string(t) + " does not hold together");
        const std::span<const int32_t> sample(sampler.begin(), sampler.end());
        if (const char* fault = component->tree->fault(sample_size, treeOutputAfter, point_dimensions, indexes, sample))
            bad("tree " + std::to_string(t) + ": " + fault);
        // Needs p within [0, indexes); the tree's check, given both the sample and that bound,
        // runs first.
        for (const int32_t p : sample) ++references[static_cast<std::size_t>(p)];
    }
    // Between updates the samplers are the sole holders of references: a point in the samples of
    // three trees must have count 3, and an index in no sample count 0.
    for (int32_t i = 0; i < indexes; ++i)
        if (references[static_cast<std::size_t>(i)] != point_store->getRefCount(i))
            bad("the reference count of point " + std::to_string(i) + " differs from the samplers' references");
}
