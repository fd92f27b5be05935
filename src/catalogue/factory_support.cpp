#include "factory_support.hpp"

#include <stdexcept>
#include <string>

namespace ko::factory {

void require_built(ko::catalogue::Family family, std::string_view name) {
    if (!ko::catalogue::built(family)) throw std::runtime_error("not available in this build: " + std::string(name));
}

}  // namespace ko::factory
