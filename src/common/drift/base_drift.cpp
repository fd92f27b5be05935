#include "common/drift/base_drift.hpp"

// The registry of drift detector classes is the catalogue's (src/catalogue).

std::unique_ptr<BaseDrift> BaseDrift::deserialize(std::string const& buffer) {
    return ko::persist::load<BaseDrift>(buffer);
}
