/*
 * Checks that a composite model and its children agree on the number of classes, and throws
 * invalid_argument with a message naming the node, the child and its position. A count below 1
 * means there is nothing to compare, so the agreement checks let it pass; kNoClasses is refused
 * separately where the node reads class probabilities.
 */
#include "common/family.hpp"

#include <stdexcept>
#include <string>

#include "common/model.hpp"

namespace ko::factory {

namespace {

// The algorithm of the child at `position` of the node.
std::string child_name(const ModelNode& node, std::size_t position) {
    // The two branches differ in type, so the result is a temporary string, which the reference
    // keeps alive. A position past the end gives the generic name.
    const std::string& algorithm = position < node.configs.size() ? node.configs[position].algorithm() : "";
    return algorithm.empty() ? std::string("a child") : algorithm;
}

// Refuses a child whose predictions give no class probabilities, which the node reads.
void require_class_probabilities(const ModelNode& node, const Model& child, std::size_t position) {
    if (child.class_count() != kNoClasses) return;
    throw std::invalid_argument(node.algorithm() + " cannot use " + child_name(node, position) +
                                ": it gives no class probabilities (entry " + std::to_string(position) +
                                " after it), and " + node.algorithm() + " reads its members' class probabilities");
}

}  // namespace

void require_child_classes(const ModelNode& node, int32_t n_classes, const Model& child, std::size_t position) {
    const int32_t theirs = child.class_count();
    // Only two known counts can contradict each other.
    if (n_classes < 1 || theirs < 1 || theirs == n_classes) return;
    throw std::invalid_argument(node.algorithm() + " has n_classes " + std::to_string(n_classes) + ", but its child " +
                                child_name(node, position) + " (entry " + std::to_string(position) +
                                " after it) predicts " + std::to_string(theirs) +
                                " classes: give both the same n_classes");
}

void require_member_classes(const ModelNode& node, int32_t n_classes, const Model& child, std::size_t position) {
    require_class_probabilities(node, child, position);
    require_child_classes(node, n_classes, child, position);
}

// Used for a node that separates one class from the rest: the child must give probabilities and,
// if its class count is known, have exactly two.
void require_binary_child(const ModelNode& node, const Model& child, std::size_t position) {
    require_class_probabilities(node, child, position);
    const int32_t theirs = child.class_count();
    if (theirs < 1 || theirs == 2) return;
    throw std::invalid_argument(node.algorithm() + "'s child " + child_name(node, position) + " (entry " +
                                std::to_string(position) + " after it) predicts " + std::to_string(theirs) +
                                " classes, but it tells one class from the rest: give it n_classes 2");
}

void require_same_classes(const ModelNode& node, const std::vector<std::unique_ptr<Model>>& children) {
    // children.size() serves as "none found yet". The first child with a known count becomes the
    // reference for all later ones.
    std::size_t first = children.size();
    for (std::size_t i = 0; i < children.size(); ++i) {
        // A null child is treated like one without classes.
        const int32_t theirs = children[i] ? children[i]->class_count() : kNoClasses;
        if (theirs < 1) continue;
        if (first == children.size()) {
            first = i;
            continue;
        }
        const int32_t ours = children[first]->class_count();
        // Child i is entry i + 1 of the node's configs. For counts 3, 3, 5 the message names
        // entries 1 and 3.
        if (theirs != ours)
            throw std::invalid_argument(node.algorithm() + "'s children predict different numbers of classes: " +
                                        child_name(node, first + 1) + " (entry " + std::to_string(first + 1) +
                                        " after it) " + std::to_string(ours) + ", " + child_name(node, i + 1) +
                                        " (entry " + std::to_string(i + 1) + " after it) " + std::to_string(theirs) +
                                        ": give them the same n_classes");
    }
}

}  // namespace ko::factory
