/*
 * Checks a stored XGBoost model, held as UBJSON bytes, against the expected class count and
 * feature width. UReader turns the bytes into a tree of UValue, and check_image walks that tree:
 * first the counts wherever they occur, then the settings that must be present, then each decision
 * tree node by node. The first mismatch throws runtime_error, so a normal return means that every
 * check passed. The parsed values hold views into the image, whose bytes must outlive them.
 */
#include "stored_image.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ko::xgb {

namespace {

[[noreturn]] void bad_image(const std::string& what) { throw std::runtime_error("XGBoost image: " + what); }

// One parsed value, where kind tells which of the other fields is filled. Booleans and null stay
// as other, because no check needs their value. Keys and text are views into the image and own
// nothing.
struct UValue {
    enum class Kind { object, array, string, number, other } kind = Kind::other;
    std::vector<std::pair<std::string_view, UValue>> members;  // object
    std::vector<UValue> items;                                 // array of mixed values
    std::vector<double> numbers;                               // array of numbers
    std::string_view text;                                     // string
    double number = 0.0;

    // Anything but an object has no members, so the lookup gives null here and an error in at.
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
        // Arrays with a declared number type fill numbers, and untyped ones fill items. When both
        // are empty the list is simply empty.
        if (!numbers.empty() || items.empty()) return numbers;
        std::vector<double> out;
        for (const auto& item : items) {
            if (item.kind != Kind::number) bad_image("a number list expected");
            out.push_back(item.number);
        }
        return out;
    }
};

// Reads forward with at_ as the only position. Each read checks the bytes left before moving on,
// so at_ stays within the data and size minus at_ cannot wrap around.
class UReader {
public:
    explicit UReader(std::string_view bytes) : data_(bytes) {}

    UValue document() {
        // The document must use up the whole image, so trailing bytes are an error.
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
        // The most significant byte comes first: the bytes 1 and 2 give 258.
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data_[at_ + i]);
        at_ += n;
        return v;
    }
    // Every number becomes a double, so the checks need only one type. The casts settle the sign:
    // the byte 255 is -1 under 'i' and 255 under 'U'.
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
                // Copying the bits reinterprets them as a float without breaking the aliasing
                // rules.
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
        // Negative and NaN lengths fail the first test. Limiting the length to the bytes left
        // covers the unchecked read in bytes() and also bounds the element count of a container.
        if (!(n >= 0.0) || n > static_cast<double>(data_.size() - at_)) bad_image("a length out of range");
        return static_cast<std::size_t>(n);
    }
    std::string_view bytes(std::size_t n) {
        const std::string_view out = data_.substr(at_, n);
        at_ += n;
        return out;
    }
    UValue value(int depth) { return typed(next(), depth); }
    // Takes a type marker that has already been read, because a typed container states the marker
    // once for all its elements.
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
                // Containers recurse, so the limit bounds the call stack: 32 levels are accepted
                // and the next one is refused.
                if (depth >= kMaxDepth) bad_image("nested too deep");
                const bool object = type == '{';
                v.kind = object ? UValue::Kind::object : UValue::Kind::array;
                char element = 0;
                std::size_t count = 0;
                bool counted = false;
                // '$' declares the element type and '#' the count. For example, [$d#U, a byte 3
                // and then twelve bytes make an array of three floats, with no closing bracket.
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
                // A counted container ends by its count, and an uncounted one at its closing
                // bracket.
                for (std::size_t i = 0; counted ? i < count : true; ++i) {
                    if (!counted) {
                        if (at_ >= data_.size()) bad_image("cut short");
                        if (data_[at_] == (object ? '}' : ']')) {
                            ++at_;
                            break;
                        }
                    }
                    std::string_view key;
                    // Keys carry no 'S' marker, only a length and the characters.
                    if (object) key = bytes(length());
                    // Numbers of a declared type go straight into numbers, without a UValue for
                    // each.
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
                // Any other marker must be a number type, and scalar refuses those it does not
                // know.
                v.number = scalar(type);
                return v;
        }
    }

    std::string_view data_;
    std::size_t at_ = 0;
};

// Every "num_class" and "num_feature" anywhere, as the text of a number.
void check_counts(const UValue& v, const std::string& classes, const std::string& width) {
    // An explicit stack visits every object and mixed array. Arrays of plain numbers hold no keys
    // and need no visit.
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
    // The entire text must be one integer: "12" gives 12, while "12x", "+5" and an empty text are
    // refused.
    if (ec != std::errc() || end != v.text.data() + v.text.size()) bad_image("a bad count");
    return n;
}

void check_tree(const UValue& tree, int32_t width) {
    // XGBoost takes a missing setting as its default: the width must be there.
    count_text(tree.at("tree_param").at("num_feature"));
    const int64_t n = count_text(tree.at("tree_param").at("num_nodes"));
    // Bounds the per-node work and the vector of visited flags below, and guarantees that a root
    // exists.
    if (n < 1 || n > (int64_t{1} << 24)) bad_image("a node count out of range");
    const auto nodes = static_cast<std::size_t>(n);
    const auto left = tree.at("left_children").list();
    const auto right = tree.at("right_children").list();
    const auto features = tree.at("split_indices").list();
    for (const char* key : {"split_conditions", "base_weights", "loss_changes", "sum_hessian",
                            "default_left"})
        if (tree.at(key).list().size() != nodes) bad_image(std::string(key) + " of another length");
    // Equal lengths let the loops below index every list with the same node number.
    if (left.size() != nodes || right.size() != nodes || features.size() != nodes)
        bad_image("child lists of another length");
    for (double t : tree.at("split_type").list())
        if (t != 0.0) bad_image("a categorical split");
    for (const char* key : {"categories", "categories_nodes", "categories_segments", "categories_sizes"})
        if (const UValue* list = tree.find(key); list != nullptr && !list->list().empty()) bad_image("categories");
    // Loading links every node but the root to its parent.
    const auto parents = tree.at("parents").list();
    if (parents.size() != nodes) bad_image("parents of another length");
    // Starts at 1, as node 0 is the root and has no parent to check.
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
        // Two -1 entries mark a leaf. A single -1 falls through and is refused as children out of
        // place.
        if (l == -1.0 && r == -1.0) continue;
        if (!(features[i] >= 0.0 && features[i] < width)) bad_image("a split on a feature out of range");
        // With 7 nodes, children 5 and 6 pass, while a left child of 6 fails because its neighbour
        // would be node 7. The floor test makes the casts to an index below exact.
        if (!(l >= 1.0 && l + 1.0 < static_cast<double>(n)) || l != std::floor(l) || r != l + 1.0)
            bad_image("children out of place");
        for (double c : {l, r}) {
            const auto child = static_cast<std::size_t>(c);
            // Refusing a second visit rules out cycles and shared subtrees, and so also ensures
            // that the walk ends.
            if (seen[child]) bad_image("a node reached twice");
            seen[child] = true;
            stack.push_back(child);
        }
    }
    // Nodes the walk did not reach must carry the deleted marker, and their number must match the
    // stored one. The same 32 one-bits read as -1 from a signed 32-bit field and as 4294967295
    // from a 64-bit one, so both forms are accepted.
    int64_t deleted = 0;
    for (std::size_t i = 0; i < nodes; ++i) {
        if (seen[i]) continue;
        // A deleted node's split index is the marker that reads as -1 here.
        if (features[i] != -1.0 && features[i] != 4294967295.0) bad_image("a node outside the tree");
        ++deleted;
    }
    if (count_text(tree.at("tree_param").at("num_deleted")) != deleted) bad_image("a deleted-node count that differs");
}

}  // namespace

void check_image(std::string_view image, int32_t classes, int32_t width) {
    const UValue root = UReader(image).document();
    // Compares each occurrence with the expected text but says nothing about absent ones. The
    // lookups that follow fail when a setting is missing, so together they establish both presence
    // and value.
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
    // The stated tree count, the list of class numbers and the tree list must all agree, with one
    // tree per class and round.
    if (count_text(param.at("num_trees")) != static_cast<int64_t>(trees.items.size()) ||
        info.size() != trees.items.size() || count_text(param.at("num_parallel_tree")) != 1)
        bad_image("a tree count that differs from the tree list");
    // The setting may be absent, but if present it must be 0.
    if (const UValue* leaf_vector = param.find("size_leaf_vector"); leaf_vector && count_text(*leaf_vector) != 0)
        bad_image("leaf vectors");
    // Each entry names the class its tree adds to, so with 3 classes only values from 0 up to but
    // not including 3 pass.
    for (double group : info)
        if (!(group >= 0.0 && group < classes)) bad_image("a tree of no class");
    // An empty tree list passes, since there is then nothing to check.
    for (const auto& tree : trees.items) check_tree(tree, width);
}

}  // namespace ko::xgb
