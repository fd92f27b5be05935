#include "factory_support.hpp"

#include <stdexcept>

#include "common/diagnostics.hpp"
#include "common/kolvane_config.hpp"

namespace ko::factory {

void not_available(std::string_view name) {
    throw std::runtime_error("algorithm not available yet: " + std::string(name));
}

void require_built(ko::catalogue::Family family, std::string_view name) {
    if (!ko::catalogue::built(family)) throw std::runtime_error("not available in this build: " + std::string(name));
}

std::string text_model_or_default(const std::string& configured, std::string_view owner) {
    if (!configured.empty()) return configured;
    const std::string& fallback = KolvaneConfig::get_instance().default_bert_model;
    ko::diag::line(ko::diag::Channel::err,
                   "No model specified for " + std::string(owner) + ", using default " + fallback);
    return fallback;
}

}  // namespace ko::factory
