#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "config.pb.h"

class Model;

// Builds the model tree that `configs` describes in pre-order: entry 0 is the
// node, the entries after it its children (each algorithm takes them by its
// own rule). Every entry must become a node of the tree: a list with an entry
// that no node takes (one after a complete tree, say) is refused with
// std::invalid_argument naming the first such entry. `input` is the record
// layout the node will see; it is not changed. `name_space` is the caller's
// namespace, needed only by models that are loaded by name from the stores.
//
// Never returns an empty pointer: every failure throws, and nothing of a
// half-built tree survives. A node whose family this build left out throws
// std::runtime_error "not available in this build: NAME" (see
// catalogue/families.hpp).
std::unique_ptr<Model> modelFromConfig(std::optional<std::string_view> name_space,
                                       std::span<const config::ModelConfig> configs,
                                       const config::InputConfig& input);
