/*
 * Shared helpers for building algorithms: one reports an algorithm that cannot be built yet, the
 * other picks the configured text model or falls back to the global default with a notice on
 * stderr.
 */
#include "factory_support.hpp"

#include <iostream>
#include <stdexcept>

#include "common/kolvane_config.hpp"

namespace ko::factory {

void not_available(std::string_view name) {
    throw std::runtime_error("algorithm not available yet: " + std::string(name));
}

std::string text_model_or_default(const std::string& configured, std::string_view owner) {
    if (!configured.empty()) return configured;
    const std::string& fallback = KolvaneConfig::get_instance().default_bert_model;
    std::cerr << "No model specified for " << owner << ", using default " << fallback << '\n';
    return fallback;
}

}  // namespace ko::factory
