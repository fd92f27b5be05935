/*
 * Checks the text of a stored LightGBM model before a booster is loaded from it, and throws
 * std::runtime_error at the first thing that does not fit. check_model_text reads the header, cuts
 * the rest into blocks by the header's tree_sizes, and passes each block to check_tree, which
 * checks the split lists and walks the child links. The parsing helpers return views into the
 * caller's text, so that text must outlive them.
 */
#include "model_text.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ko::lgbm {

namespace {

[[noreturn]] void bad_text(const std::string& what) { throw std::runtime_error("LightGBM model text: " + what); }

// The whole text must be one number: the end check refuses "12x", and ec reports an empty text or
// a value beyond int64.
bool parse_int(std::string_view text, int64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Empty text gives an empty list, as for the splits of a one-leaf tree. Two spaces in a row leave
// an empty piece, which parse_int refuses.
std::vector<int64_t> parse_ints(std::string_view text, const char* what) {
    std::vector<int64_t> out;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        int64_t v = 0;
        if (!parse_int(text.substr(0, space), v)) bad_text(std::string("a bad number in ") + what);
        out.push_back(v);
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return out;
}

// Counts separators without parsing the values: "0.5 1.5" has one space and so two fields.
std::size_t count_fields(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 1;
    for (char c : text) n += c == ' ' ? 1 : 0;
    return n;
}

// The key=value lines of `block`, by key.
std::map<std::string_view, std::string_view> key_values(std::string_view block) {
    std::map<std::string_view, std::string_view> out;
    while (!block.empty()) {
        const std::size_t eol = block.find('\n');
        const std::string_view line = block.substr(0, eol);
        const std::size_t eq = line.find('=');
        // The split is at the first '=', so a value may hold more of them. A repeated key keeps
        // its last value, and lines without '=' are passed over.
        if (eq != std::string_view::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        if (eol == std::string_view::npos) break;
        block.remove_prefix(eol + 1);
    }
    return out;
}

std::string_view field(const std::map<std::string_view, std::string_view>& kv, std::string_view key) {
    const auto it = kv.find(key);
    if (it == kv.end()) bad_text("no " + std::string(key));
    return it->second;
}

int64_t int_field(const std::map<std::string_view, std::string_view>& kv, std::string_view key) {
    int64_t v = 0;
    if (!parse_int(field(kv, key), v)) bad_text("a bad " + std::string(key));
    return v;
}

void check_tree(std::string_view block, int32_t width) {
    // LightGBM reads a tree's lines as key=value up to the blank line after
    // them, looking for each '=' without a bound: a line without one would
    // send it past the line, and past the text after the last tree.
    for (std::string_view rest = block; !rest.empty();) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        if (line.empty()) break;
        if (line.find('=') == std::string_view::npos) bad_text("a tree line without a value");
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    const auto kv = key_values(block);
    const int64_t leaves = int_field(kv, "num_leaves");
    // Checked before the count is used: at least 1 keeps leaves - 1 from going negative in the
    // cast below, and the upper bound limits the vectors sized from it.
    if (leaves < 1 || leaves > (int64_t{1} << 20)) bad_text("a leaf count out of range");
    if (int_field(kv, "num_cat") != 0) bad_text("categorical splits");
    if (kv.count("is_linear") != 0 && int_field(kv, "is_linear") != 0) bad_text("a linear tree");
    // A binary tree has one split fewer than leaves: 31 leaves need exactly 30 entries in every
    // split list.
    const auto inner = static_cast<std::size_t>(leaves - 1);
    if (count_fields(field(kv, "leaf_value")) != static_cast<std::size_t>(leaves)) bad_text("leaf values");
    if (count_fields(field(kv, "threshold")) != inner) bad_text("thresholds");
    const auto features = parse_ints(field(kv, "split_feature"), "split_feature");
    const auto types = parse_ints(field(kv, "decision_type"), "decision_type");
    const auto left = parse_ints(field(kv, "left_child"), "left_child");
    const auto right = parse_ints(field(kv, "right_child"), "right_child");
    if (features.size() != inner || types.size() != inner || left.size() != inner || right.size() != inner)
        bad_text("split lists of another length");
    for (std::size_t i = 0; i < inner; ++i) {
        if (features[i] < 0 || features[i] >= width) bad_text("a split on a feature out of range");
        // Bit 0 marks a categorical split in LightGBM's format, so only even values pass: 2 is
        // accepted, 3 is not.
        if (types[i] < 0 || types[i] > 127 || (types[i] & 1) != 0) bad_text("a split type out of range");
    }
    // A single leaf has no root split, so there would be no element 0 for the walk to mark or
    // read.
    if (inner == 0) return;
    // Every node and leaf is reached exactly once from the root.
    std::vector<bool> seen_node(inner, false), seen_leaf(static_cast<std::size_t>(leaves), false);
    // An explicit stack rather than recursion, so a tree that is one long chain cannot exhaust the
    // call stack.
    std::vector<std::size_t> stack{0};
    seen_node[0] = true;
    std::size_t reached = 1;
    while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        for (int64_t child : {left[node], right[node]}) {
            if (child >= 0) {
                // The range test must come first, as it guards the index into seen_node. Refusing
                // a node seen before rules out cycles and shared subtrees, and so also ends the
                // walk.
                if (static_cast<std::size_t>(child) >= inner || seen_node[static_cast<std::size_t>(child)])
                    bad_text("a child out of place");
                seen_node[static_cast<std::size_t>(child)] = true;
                ++reached;
                stack.push_back(static_cast<std::size_t>(child));
            } else {
                // A negative child is the complement of a leaf index: -1 is leaf 0, -3 is leaf 2.
                // The result is never negative, so the upper bound is enough.
                const int64_t leaf = ~child;
                if (leaf >= leaves || seen_leaf[static_cast<std::size_t>(leaf)]) bad_text("a leaf out of place");
                seen_leaf[static_cast<std::size_t>(leaf)] = true;
                ++reached;
            }
        }
    }
    // Repeats were refused above, so a full count means nothing was left out. With 3 leaves, left
    // = {-1, -2} and right = {1, -3} reach 2 nodes and 3 leaves, the 5 required; a root with two
    // leaf children would stop at 3.
    if (reached != inner + static_cast<std::size_t>(leaves)) bad_text("nodes outside the tree");
}

}  // namespace

// Returns normally only if the text passes. classes must be above 0, since the tree count is
// divided by it; width is the number of features, which bounds the split indices.
void check_model_text(std::string_view text, int32_t classes, int32_t width) {
    // LightGBM ends a line at a carriage return too, and its loader reads the
    // text up to the first NUL: neither is in a text it writes.
    if (text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        bad_text("a carriage return or a NUL");
    const std::size_t header_end = text.find("\n\n");
    if (header_end == std::string_view::npos) bad_text("no end of header");
    // The trees start right after the header: LightGBM takes the first line
    // that starts with "Tree=" for the first tree.
    for (std::size_t at = 0; at < header_end;) {
        if (text.substr(at, 5) == "Tree=") bad_text("a tree inside the header");
        const std::size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos || eol >= header_end) break;
        at = eol + 1;
    }
    const auto header = key_values(text.substr(0, header_end + 1));
    const std::string n = std::to_string(classes);
    // Compared as text, so another spelling of the same number is refused too. max_feature_idx is
    // the last index, not the count: a width of 4 needs "3".
    if (field(header, "num_class") != n || field(header, "num_tree_per_iteration") != n ||
        field(header, "objective") != "multiclass num_class:" + n ||
        field(header, "max_feature_idx") != std::to_string(width - 1))
        bad_text("a model of another shape");
    if (header.count("average_output") != 0 || header.count("monotone_constraints") != 0)
        bad_text("settings this model never uses");
    const auto sizes = parse_ints(field(header, "tree_sizes"), "tree_sizes");
    // Each iteration adds one tree per class: with 3 classes, 6 trees are two iterations and 7 are
    // refused. An empty list passes as a model without iterations.
    if (sizes.size() % static_cast<std::size_t>(classes) != 0) bad_text("a tree count that is no whole iteration");
    std::size_t at = header_end + 2;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string head = "Tree=" + std::to_string(i) + "\n";
        // Compared with what is left of the text: at never passes its end, so the subtraction
        // cannot wrap and the block is never cut short.
        if (sizes[i] < 0 || static_cast<uint64_t>(sizes[i]) > text.size() - at) bad_text("a tree size out of range");
        const std::string_view block = text.substr(at, static_cast<std::size_t>(sizes[i]));
        // The length test stands before the last substr, whose start would otherwise wrap on a
        // tiny block. For tree 0 the head is 7 characters, so a block needs at least 9. The number
        // in the head ties each block to its place in tree_sizes.
        if (block.substr(0, head.size()) != head || block.size() < head.size() + 2 ||
            block.substr(block.size() - 2) != "\n\n")
            bad_text("a tree block out of place");
        check_tree(block.substr(head.size()), width);
        at += block.size();
    }
    // The marker must follow directly where the last size ended, so tree_sizes accounts for every
    // tree. At the very end of the text substr gives an empty view, which fails the comparison.
    if (text.substr(at, 13) != "end of trees\n") bad_text("no end of trees");
}

}  // namespace ko::lgbm
