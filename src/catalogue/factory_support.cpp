/*
 * Words the factories' refusals and throws the one for a family left out of the build. The two
 * unknown_ functions only return their text, so the caller decides whether to throw it. Both pass
 * the name through given(), which turns an empty name into a note that the setting is absent.
 */
#include "factory_support.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "collected_rows.hpp"

namespace ko::factory {

void require_built(ko::catalogue::Family family, std::string_view name) {
    if (!ko::catalogue::built(family)) throw std::runtime_error("not available in this build: " + std::string(name));
}

std::string given(std::string_view name, const char* key) {
    return name.empty() ? "the entry has no \"" + std::string(key) + "\"" : std::string(name);
}

std::string unknown_contextual_bandit(std::string_view name) {
    return "invalid contextual bandit: " + given(name, "contextualbandit") +
           " (ContextualBanditModelSelection's contextualbandit takes \"LinTS\" or \"LinUCB\")";
}

std::string unknown_preprocessor(std::string_view name) {
    using ko::catalogue::collect::kPreProcessorRows;
    std::string names;
    // The first name stands bare, the last follows "or" and those between follow a comma: three
    // rows give "A", "B" or "C". The test for the first comes first, so a single row gets no "or".
    for (std::size_t i = 0; i < kPreProcessorRows.size(); ++i)
        names += (i == 0 ? "\"" : i + 1 == kPreProcessorRows.size() ? " or \"" : ", \"") +
                 std::string(kPreProcessorRows[i].name) + "\"";
    return "invalid preprocessor: " + given(name, "preprocessorName") + " (PreProcessor's preprocessorName takes " +
           names + ")";
}

}  // namespace ko::factory
