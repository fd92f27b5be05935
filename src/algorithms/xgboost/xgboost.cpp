#include "algorithms/xgboost/xgboost.hpp"

#include <xgboost/c_api.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "algorithms/xgboost/boosting_window.hpp"

namespace {

constexpr const char* kWho = "AdaptiveXGBoost";
// A booster without rounds has learned no features, and XGBoost refuses to
// predict with it, to save it or to copy it.
constexpr int32_t kMinTreesPerTrain = 1;

// The booster settings that XGBoost refuses when the first mini-batch trains
// (a negative eta, a depth below 0) or that the exact tree method cannot
// grow (no depth limit); NaN would make every margin NaN. Empty when the
// settings can work.
std::string booster_settings_fault(float learning_rate, int32_t max_depth) {
    if (!(learning_rate >= 0.0f)) return "learning_rate must be 0 or more, got " + std::to_string(learning_rate);
    if (max_depth < 1) return "max_depth must be at least 1, got " + std::to_string(max_depth);
    return {};
}

// Every XGBoost call goes through here: a failure throws the library's message.
void check(int rc) {
    if (rc != 0) throw std::runtime_error(std::string("XGBoost: ") + XGBGetLastError());
}

// An owned matrix, freed when the mini-batch is done.
struct Matrix {
    DMatrixHandle handle = nullptr;
    ~Matrix() {
        if (handle != nullptr) XGDMatrixFree(handle);
    }
};

// The booster's serialisation image; empty for no booster.
std::string image_of(void* handle) {
    if (handle == nullptr) return {};
    bst_ulong length = 0;
    const char* data = nullptr;
    check(XGBoosterSerializeToBuffer(handle, &length, &data));
    return std::string(data, static_cast<std::size_t>(length));
}

// The settings every booster trains with after its first round: exact trees,
// grown and pruned (a booster that has refreshed trees, or that was loaded,
// would otherwise keep the refresh updater or pick another tree method).
void set_growth(void* handle) {
    check(XGBoosterSetParam(handle, "verbosity", "0"));
    check(XGBoosterSetParam(handle, "process_type", "default"));
    check(XGBoosterSetParam(handle, "tree_method", "exact"));
    check(XGBoosterSetParam(handle, "updater", "grow_colmaker,prune"));
}

// ---- stored booster images ------------------------------------------------------------
//
// An XGBoost image is UBJSON (the configuration, then the model). XGBoost
// trusts it: a string length past the end, or a child index out of range,
// reads outside the buffer or a tree. A stored image is therefore read here
// first, within its bounds, and its model checked against this booster's
// shape: every "num_class" is the model's class count, every "num_feature"
// its width, each tree's child lists form a tree whose splits are numeric,
// on features within the width, and every tree belongs to a class.

[[noreturn]] void bad_image(const std::string& what) { throw std::runtime_error("XGBoost image: " + what); }

struct UValue {
    enum class Kind { object, array, string, number, other } kind = Kind::other;
    std::vector<std::pair<std::string_view, UValue>> members;  // object
    std::vector<UValue> items;                                 // array of mixed values
    std::vector<double> numbers;                               // array of numbers
    std::string_view text;                                     // string
    double number = 0.0;

    const UValue* find(std::string_view key) const {
        for (const auto& [k, v] : members)
            if (k == key) return &v;
        return nullptr;
    }
    const UValue& at(std::string_view key) const {
        const UValue* v = find(key);
        if (v == nullptr) bad_image("no " + std::string(key));
        return *v;
    }
    // The numbers of an array, typed or not.
    std::vector<double> list() const {
        if (kind != Kind::array) bad_image("a list expected");
        if (!numbers.empty() || items.empty()) return numbers;
        std::vector<double> out;
        for (const auto& item : items) {
            if (item.kind != Kind::number) bad_image("a number list expected");
            out.push_back(item.number);
        }
        return out;
    }
};

class UReader {
public:
    explicit UReader(std::string_view bytes) : data_(bytes) {}

    UValue document() {
        UValue v = value(0);
        if (at_ != data_.size()) bad_image("bytes after the document");
        return v;
    }

private:
    static constexpr int kMaxDepth = 32;

    char next() {
        if (at_ >= data_.size()) bad_image("cut short");
        return data_[at_++];
    }
    uint64_t big_endian(std::size_t n) {
        if (data_.size() - at_ < n) bad_image("cut short");
        uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data_[at_ + i]);
        at_ += n;
        return v;
    }
    double scalar(char type) {
        switch (type) {
            case 'i': return static_cast<double>(static_cast<int8_t>(big_endian(1)));
            case 'U': return static_cast<double>(static_cast<uint8_t>(big_endian(1)));
            case 'I': return static_cast<double>(static_cast<int16_t>(big_endian(2)));
            case 'l': return static_cast<double>(static_cast<int32_t>(big_endian(4)));
            case 'L': return static_cast<double>(static_cast<int64_t>(big_endian(8)));
            case 'd': {
                const auto bits = static_cast<uint32_t>(big_endian(4));
                float f;
                std::memcpy(&f, &bits, 4);
                return f;
            }
            case 'D': {
                const uint64_t bits = big_endian(8);
                double d;
                std::memcpy(&d, &bits, 8);
                return d;
            }
            default: bad_image("an unknown number type");
        }
    }
    std::size_t length() {
        const double n = scalar(next());
        if (!(n >= 0.0) || n > static_cast<double>(data_.size() - at_)) bad_image("a length out of range");
        return static_cast<std::size_t>(n);
    }
    std::string_view bytes(std::size_t n) {
        const std::string_view out = data_.substr(at_, n);
        at_ += n;
        return out;
    }
    UValue value(int depth) { return typed(next(), depth); }
    UValue typed(char type, int depth) {
        UValue v;
        switch (type) {
            case 'S':
                v.kind = UValue::Kind::string;
                v.text = bytes(length());
                return v;
            case 'T': case 'F': case 'Z':
                return v;
            case '{': case '[': {
                if (depth >= kMaxDepth) bad_image("nested too deep");
                const bool object = type == '{';
                v.kind = object ? UValue::Kind::object : UValue::Kind::array;
                char element = 0;
                std::size_t count = 0;
                bool counted = false;
                if (at_ < data_.size() && data_[at_] == '$') {
                    ++at_;
                    element = next();
                    if (next() != '#') bad_image("a typed container without a count");
                    count = length();
                    counted = true;
                } else if (at_ < data_.size() && data_[at_] == '#') {
                    ++at_;
                    count = length();
                    counted = true;
                }
                for (std::size_t i = 0; counted ? i < count : true; ++i) {
                    if (!counted) {
                        if (at_ >= data_.size()) bad_image("cut short");
                        if (data_[at_] == (object ? '}' : ']')) {
                            ++at_;
                            break;
                        }
                    }
                    std::string_view key;
                    if (object) key = bytes(length());
                    if (!object && element != 0 && element != '{' && element != '[' && element != 'S') {
                        v.numbers.push_back(scalar(element));
                        continue;
                    }
                    UValue item = element != 0 ? typed(element, depth + 1) : value(depth + 1);
                    if (object)
                        v.members.emplace_back(key, std::move(item));
                    else
                        v.items.push_back(std::move(item));
                }
                return v;
            }
            default:
                v.kind = UValue::Kind::number;
                v.number = scalar(type);
                return v;
        }
    }

    std::string_view data_;
    std::size_t at_ = 0;
};

// Every "num_class" and "num_feature" anywhere, as the text of a number.
void check_counts(const UValue& v, const std::string& classes, const std::string& width) {
    std::vector<const UValue*> stack{&v};
    while (!stack.empty()) {
        const UValue* u = stack.back();
        stack.pop_back();
        for (const auto& [key, member] : u->members) {
            if (key == "num_class" && !(member.kind == UValue::Kind::string && member.text == classes))
                bad_image("a model of another class count");
            if (key == "num_feature" && !(member.kind == UValue::Kind::string && member.text == width))
                bad_image("a model of another width");
            stack.push_back(&member);
        }
        for (const auto& item : u->items) stack.push_back(&item);
    }
}

int64_t count_text(const UValue& v) {
    int64_t n = 0;
    if (v.kind != UValue::Kind::string) bad_image("a count expected");
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || end != v.text.data() + v.text.size()) bad_image("a bad count");
    return n;
}

void check_tree(const UValue& tree, int32_t width) {
    // XGBoost takes a missing setting as its default: the width must be there.
    count_text(tree.at("tree_param").at("num_feature"));
    const int64_t n = count_text(tree.at("tree_param").at("num_nodes"));
    if (n < 1 || n > (int64_t{1} << 24)) bad_image("a node count out of range");
    const auto nodes = static_cast<std::size_t>(n);
    const auto left = tree.at("left_children").list();
    const auto right = tree.at("right_children").list();
    const auto features = tree.at("split_indices").list();
    for (const char* key : {"split_conditions", "base_weights", "loss_changes", "sum_hessian",
                            "default_left"})
        if (tree.at(key).list().size() != nodes) bad_image(std::string(key) + " of another length");
    if (left.size() != nodes || right.size() != nodes || features.size() != nodes)
        bad_image("child lists of another length");
    for (double t : tree.at("split_type").list())
        if (t != 0.0) bad_image("a categorical split");
    for (const char* key : {"categories", "categories_nodes", "categories_segments", "categories_sizes"})
        if (const UValue* list = tree.find(key); list != nullptr && !list->list().empty()) bad_image("categories");
    // Loading links every node but the root to its parent.
    const auto parents = tree.at("parents").list();
    if (parents.size() != nodes) bad_image("parents of another length");
    for (std::size_t i = 1; i < nodes; ++i)
        if (!(parents[i] >= 0.0 && parents[i] < static_cast<double>(n))) bad_image("a parent out of range");
    // The nodes reached from the root: each once, children in range and side
    // by side (prediction steps to the right child as the left one + 1), splits
    // on features within the width. Every other node is a deleted one.
    std::vector<bool> seen(nodes, false);
    std::vector<std::size_t> stack{0};
    seen[0] = true;
    while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        const double l = left[i], r = right[i];
        if (l == -1.0 && r == -1.0) continue;
        if (!(features[i] >= 0.0 && features[i] < width)) bad_image("a split on a feature out of range");
        if (!(l >= 1.0 && l + 1.0 < static_cast<double>(n)) || l != std::floor(l) || r != l + 1.0)
            bad_image("children out of place");
        for (double c : {l, r}) {
            const auto child = static_cast<std::size_t>(c);
            if (seen[child]) bad_image("a node reached twice");
            seen[child] = true;
            stack.push_back(child);
        }
    }
    int64_t deleted = 0;
    for (std::size_t i = 0; i < nodes; ++i) {
        if (seen[i]) continue;
        // A deleted node's split index is the marker that reads as -1 here.
        if (features[i] != -1.0 && features[i] != 4294967295.0) bad_image("a node outside the tree");
        ++deleted;
    }
    if (count_text(tree.at("tree_param").at("num_deleted")) != deleted) bad_image("a deleted-node count that differs");
}

void check_image(std::string_view image, int32_t classes, int32_t width) {
    const UValue root = UReader(image).document();
    check_counts(root, std::to_string(classes), std::to_string(width));
    // The shape settings must be present, not left to XGBoost's defaults.
    for (const UValue* part : {&root.at("Model").at("learner"), &root.at("Config").at("learner")}) {
        count_text(part->at("learner_model_param").at("num_class"));
        count_text(part->at("learner_model_param").at("num_feature"));
    }
    count_text(root.at("Config").at("learner").at("objective").at("softmax_multiclass_param").at("num_class"));
    const UValue& model = root.at("Model").at("learner").at("gradient_booster").at("model");
    const UValue& trees = model.at("trees");
    if (trees.kind != UValue::Kind::array) bad_image("no tree list");
    const auto info = model.at("tree_info").list();
    const UValue& param = model.at("gbtree_model_param");
    if (count_text(param.at("num_trees")) != static_cast<int64_t>(trees.items.size()) ||
        info.size() != trees.items.size() || count_text(param.at("num_parallel_tree")) != 1)
        bad_image("a tree count that differs from the tree list");
    if (const UValue* leaf_vector = param.find("size_leaf_vector"); leaf_vector && count_text(*leaf_vector) != 0)
        bad_image("leaf vectors");
    for (double group : info)
        if (!(group >= 0.0 && group < classes)) bad_image("a tree of no class");
    for (const auto& tree : trees.items) check_tree(tree, width);
}

// A new booster rebuilt from an image (none for an empty image), without
// its parameters yet.
AdaptiveXGBoost::Booster booster_from(const std::string& image) {
    if (image.empty()) return nullptr;
    BoosterHandle handle = nullptr;
    check(XGBoosterCreate(nullptr, 0, &handle));
    AdaptiveXGBoost::Booster owned(handle);
    check(XGBoosterUnserializeFromBuffer(handle, image.data(), static_cast<bst_ulong>(image.size())));
    return owned;
}

int32_t rounds_of(void* handle) {
    if (handle == nullptr) return 0;
    int rounds = 0;
    check(XGBoosterBoostedRounds(handle, &rounds));
    return rounds;
}

}  // namespace

void AdaptiveXGBoost::BoosterFree::operator()(void* handle) const {
    if (handle != nullptr) XGBoosterFree(handle);
}

AdaptiveXGBoost::AdaptiveXGBoost(int32_t n_classes_, int32_t n_numeric, float learning_rate_, int32_t max_depth_,
                                 int32_t max_window_size_, int32_t min_window_size_, int32_t max_buffer_,
                                 int32_t pre_train, bool detect_drift_, bool use_updater_, int32_t trees_per_train_,
                                 float percent_update_trees_)
    : learning_rate(learning_rate_),
      max_depth(max_depth_),
      max_window_size(max_window_size_),
      min_window_size(min_window_size_),
      max_buffer(max_buffer_),
      n_classes(n_classes_),
      detect_drift(detect_drift_),
      use_updater(use_updater_),
      trees_per_train(trees_per_train_),
      percent_update_trees(percent_update_trees_) {
    ko::boosting::require_settings(kWho, n_classes, n_numeric, max_window_size, min_window_size, max_buffer,
                                   pre_train, trees_per_train, kMinTreesPerTrain);
    if (const std::string fault = booster_settings_fault(learning_rate, max_depth); !fault.empty())
        throw std::invalid_argument(std::string(kWho) + ": " + fault);
    if (!(percent_update_trees >= 0.0f && percent_update_trees <= 1.0f))
        throw std::invalid_argument("AdaptiveXGBoost: percent_update_trees must be in [0, 1], got " +
                                    std::to_string(percent_update_trees));
    dims.numeric_count = n_numeric;
    pre_train_start = max_buffer - pre_train;
    ko::boosting::reset_window_size(*this);
    if (detect_drift) drift_detector = ko::boosting::default_detector();
}

AdaptiveXGBoost::AdaptiveXGBoost(const AdaptiveXGBoost& other)
    : Model(other),
      learning_rate(other.learning_rate),
      max_depth(other.max_depth),
      max_window_size(other.max_window_size),
      min_window_size(other.min_window_size),
      x_buffer(other.x_buffer),
      y_buffer(other.y_buffer),
      max_buffer(other.max_buffer),
      batch_count(other.batch_count),
      n_classes(other.n_classes),
      detect_drift(other.detect_drift),
      use_updater(other.use_updater),
      trees_per_train(other.trees_per_train),
      percent_update_trees(other.percent_update_trees),
      pre_train_start(other.pre_train_start),
      dynamic_window_size(other.dynamic_window_size),
      window_size(other.window_size),
      booster(reloaded(other.booster.get())),
      temp_booster(reloaded(other.temp_booster.get())),
      drift_detector(other.drift_detector ? other.drift_detector->clone() : nullptr) {}

AdaptiveXGBoost::Booster AdaptiveXGBoost::reloaded(void* handle) const { return with_params(booster_from(image_of(handle))); }

// An image carries the trees and the learner's state, but the parameters set
// on a booster are not all in it (the tree updaters come back with their
// defaults): every booster rebuilt from an image gets them again.
AdaptiveXGBoost::Booster AdaptiveXGBoost::with_params(Booster handle) const {
    if (handle) set_booster_params(handle.get());
    return handle;
}

AdaptiveXGBoost::~AdaptiveXGBoost() = default;

void AdaptiveXGBoost::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    // A mini-batch with an infinite value is refused by XGBoost when it is
    // built; prediction compares such a value with the split values as it is.
    if (learning) refuse_values(shape, shape.numeric, refused_values::infinite, kWho);
}

void AdaptiveXGBoost::check_label(float label) const { ko::boosting::require_class_label(kWho, label, n_classes); }

void AdaptiveXGBoost::learn_one(const input_data& record) {
    check_record(record, true);
    learn_prechecked(record);
}

void AdaptiveXGBoost::learn_prechecked(const input_data& record) { partial_fit(record.numeric, record.label); }

void AdaptiveXGBoost::predict_one(const input_data& record, output::Output& result) {
    check_record(record, false);
    predict_prechecked(record, result);
}

void AdaptiveXGBoost::predict_prechecked(const input_data& record, output::Output& result) {
    const std::vector<float> margins = predict_one_proba(record.numeric);
    // Margins become probabilities, so that meta-models can average them.
    std::vector<float> p(margins.size(), 0.0f);
    if (booster) {
        float top = margins.empty() ? 0.0f : margins.front();
        for (float m : margins) top = std::max(top, m);
        double total = 0.0;
        for (std::size_t i = 0; i < margins.size(); ++i) total += std::exp(static_cast<double>(margins[i] - top));
        for (std::size_t i = 0; i < margins.size(); ++i)
            p[i] = static_cast<float>(std::exp(static_cast<double>(margins[i] - top)) / total);
    }
    result.set_score(p.size() > 1 ? p[1] : 0.0f);
    result.clear_class_probabilities();
    for (float x : p) result.add_class_probabilities(x);
    result.set_predicted_class(ko::boosting::first_largest(margins));
}

void AdaptiveXGBoost::partial_fit(const std::vector<float>& features, float label) {
    ko::boosting::partial_fit(*this, features, label);
}

std::vector<float> AdaptiveXGBoost::predict_one_proba(const std::vector<float>& features) const {
    std::vector<float> out(static_cast<std::size_t>(n_classes), 0.0f);
    if (!booster) return out;
    const std::string values = "{\"data\": [" + std::to_string(reinterpret_cast<std::uintptr_t>(features.data())) +
                               ", true], \"shape\": [1, " + std::to_string(features.size()) +
                               "], \"typestr\": \"<f4\", \"version\": 3}";
    static constexpr const char* kConfig =
        "{\"type\": 1, \"iteration_begin\": 0, \"iteration_end\": 0, \"strict_shape\": true, \"cache_id\": 0, "
        "\"missing\": NaN}";
    const bst_ulong* shape = nullptr;
    bst_ulong dimension = 0;
    const float* result = nullptr;
    check(XGBoosterPredictFromDense(booster.get(), values.c_str(), kConfig, nullptr, &shape, &dimension, &result));
    bst_ulong count = dimension == 0 ? 0 : 1;
    for (bst_ulong i = 0; i < dimension; ++i) count *= shape[i];
    if (count < static_cast<bst_ulong>(n_classes))
        throw std::runtime_error("AdaptiveXGBoost: the booster gives " + std::to_string(count) +
                                 " margins for " + std::to_string(n_classes) + " classes");
    std::copy(result, result + n_classes, out.begin());
    return out;
}

int32_t AdaptiveXGBoost::predict_class(const std::vector<float>& features) const {
    if (!booster) return 0;
    return ko::boosting::first_largest(predict_one_proba(features));
}

int32_t AdaptiveXGBoost::boosted_rounds() const { return rounds_of(booster.get()); }

int32_t AdaptiveXGBoost::temp_boosted_rounds() const { return rounds_of(temp_booster.get()); }

std::string AdaptiveXGBoost::dump_trees() const {
    if (!booster) return {};
    bst_ulong count = 0;
    const char** trees = nullptr;
    check(XGBoosterDumpModelEx(booster.get(), "", 0, "text", &count, &trees));
    std::string out;
    for (bst_ulong i = 0; i < count; ++i) out += std::string("booster[") + std::to_string(i) + "]:\n" + trees[i];
    return out;
}

void AdaptiveXGBoost::set_booster_params(void* handle) const {
    char eta[64];
    std::snprintf(eta, sizeof eta, "%f", static_cast<double>(learning_rate));
    check(XGBoosterSetParam(handle, "objective", "multi:softmax"));
    check(XGBoosterSetParam(handle, "eta", eta));
    check(XGBoosterSetParam(handle, "eval_metric", "mlogloss"));
    check(XGBoosterSetParam(handle, "max_depth", std::to_string(max_depth).c_str()));
    check(XGBoosterSetParam(handle, "num_class", std::to_string(n_classes).c_str()));
    check(XGBoosterSetParam(handle, "nthread", "1"));
    set_growth(handle);
}

void AdaptiveXGBoost::train_booster(Booster& handle) {
    const auto nrow = static_cast<bst_ulong>(y_buffer.size());
    const auto ncol = static_cast<bst_ulong>(x_buffer.size() / y_buffer.size());
    Matrix matrix;
    // Missing values are NaN, as in prediction; one thread, like the booster.
    check(XGDMatrixCreateFromMat_omp(x_buffer.data(), nrow, ncol, std::numeric_limits<float>::quiet_NaN(),
                                     &matrix.handle, 1));
    check(XGDMatrixSetFloatInfo(matrix.handle, "label", y_buffer.data(), nrow));
    if (!handle) {
        BoosterHandle created = nullptr;
        check(XGBoosterCreate(&matrix.handle, 1, &created));
        Booster fresh(created);
        set_booster_params(created);
        for (int32_t i = 0; i < trees_per_train; ++i) check(XGBoosterUpdateOneIter(created, i, matrix.handle));
        handle = std::move(fresh);
        return;
    }
    int32_t extra = 0;
    if (use_updater) {
        const int32_t rounds = rounds_of(handle.get());
        const auto k = static_cast<int32_t>(static_cast<float>(rounds) * percent_update_trees);
        check(XGBoosterSetParam(handle.get(), "process_type", "update"));
        check(XGBoosterSetParam(handle.get(), "updater", "refresh"));
        for (int32_t i = 0; i < k; ++i) check(XGBoosterUpdateOneIter(handle.get(), i, matrix.handle));
        // The refreshed booster, reloaded from its own image: the update queue
        // and the round count of the refresh are left behind, the trees stay.
        Booster fresh = reloaded(handle.get());
        handle = std::move(fresh);
        extra = rounds - rounds_of(handle.get());
    }
    const int32_t rounds = trees_per_train + std::max(extra, 0);
    for (int32_t i = 0; i < rounds; ++i) check(XGBoosterUpdateOneIter(handle.get(), i, matrix.handle));
}

void AdaptiveXGBoost::swap_boosters() {
    booster = std::move(temp_booster);
    temp_booster.reset();
}

std::string AdaptiveXGBoost::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

void AdaptiveXGBoost::serialize_hooks() {
    booster_bytes = image_of(booster.get());
    temp_booster_bytes = image_of(temp_booster.get());
    drift_bytes = drift_detector ? drift_detector->serialize() : std::string();
}

void AdaptiveXGBoost::persist_loaded() const {
    ko::boosting::check_loaded_window(*this, kWho, kMinTreesPerTrain);
    if (const std::string fault = booster_settings_fault(learning_rate, max_depth); !fault.empty())
        throw std::runtime_error("invalid AdaptiveXGBoost state: " + fault);
    if (!(percent_update_trees >= 0.0f && percent_update_trees <= 1.0f))
        throw std::runtime_error("invalid AdaptiveXGBoost state: percent_update_trees outside [0, 1]");
}

void AdaptiveXGBoost::deserialize_hooks() {
    // A stored image the library refuses is a damaged state.
    ko::boosting::rebuild_loaded([&] {
        if (!drift_bytes.empty()) drift_detector = BaseDrift::deserialize(drift_bytes);
        drift_bytes.clear();
        for (const std::string* image : {&booster_bytes, &temp_booster_bytes})
            if (!image->empty()) check_image(*image, n_classes, dims.numeric_count);
        booster = with_params(booster_from(booster_bytes));
        temp_booster = with_params(booster_from(temp_booster_bytes));
        booster_bytes.clear();
        temp_booster_bytes.clear();
        for (void* handle : {booster.get(), temp_booster.get()}) {
            if (handle == nullptr) continue;
            bst_ulong features = 0;
            check(XGBoosterGetNumFeature(handle, &features));
            if (features != static_cast<bst_ulong>(dims.numeric_count))
                throw std::runtime_error("a booster of another width");
        }
    });
}

bool AdaptiveXGBoost::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const AdaptiveXGBoost*>(&other);
    if (o == nullptr) return false;
    return ko::boosting::same_window(*this, *o) &&
           percent_update_trees == o->percent_update_trees &&
           image_of(booster.get()) == image_of(o->booster.get()) &&
           image_of(temp_booster.get()) == image_of(o->temp_booster.get());
}
