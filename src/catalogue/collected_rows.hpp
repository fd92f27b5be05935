#pragma once

// The factory rows of every declared family, collected from their family.hpp
// (common/family.hpp): each row's name, its family, its builder, which is
// empty where this build left the family out, and, for a model row, the member
// of ModelConfig's settings it reads.

#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

#include "catalogue/families.hpp"
#include "catalogue/family_headers.hpp"
#include "catalogue/family_list.hpp"
#include "common/family.hpp"
#include "config.pb.h"

namespace ko::catalogue::collect {

template <class Builder>
struct Row {
    std::string_view name;
    Family family;
    Builder build;  // empty where the family is not in this build
    config::ModelConfig::ModelConfigCase settings = config::ModelConfig::MODEL_CONFIG_NOT_SET;  // model rows
};

// Row names are compared exactly; no two rows of one factory share a name.
template <class Builder, std::size_t n>
constexpr bool distinct(const std::array<Row<Builder>, n>& rows) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (rows[i].name == rows[j].name) return false;
    return true;
}

// No two model rows read the same member of the settings.
template <class Builder, std::size_t n>
constexpr bool distinct_settings(const std::array<Row<Builder>, n>& rows) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (rows[i].settings == rows[j].settings) return false;
    return true;
}

template <class Builder, std::size_t n>
constexpr std::array<RowFamily, n> families_of(const std::array<Row<Builder>, n>& rows) {
    std::array<RowFamily, n> out{};
    for (std::size_t i = 0; i < n; ++i) out[i] = {rows[i].name, rows[i].family};
    return out;
}

using ModelBuilder = std::unique_ptr<Model> (*)(const ko::factory::ModelNode&);
using PreProcessorBuilder = std::unique_ptr<PreProcessor> (*)(ko::factory::PreProcessorRequest&);

template <class F>
constexpr std::span<const std::string_view> model_names() {
    if constexpr (requires { F::model_rows; })
        return F::model_rows;
    else
        return {};
}

// A family with model rows names the settings each of them reads.
template <class F>
constexpr std::span<const config::ModelConfig::ModelConfigCase> model_settings() {
    if constexpr (requires { F::model_rows; }) {
        static_assert(std::size(F::model_row_settings) == std::size(F::model_rows),
                      "a family names the settings of each of its model rows");
        return F::model_row_settings;
    } else {
        return {};
    }
}

template <class F>
constexpr std::span<const std::string_view> preprocessor_names() {
    if constexpr (requires { F::preprocessor_rows; })
        return F::preprocessor_rows;
    else
        return {};
}

template <class F, bool in_build>
constexpr ModelBuilder model_builder() {
    if constexpr (in_build && requires { &F::build_model; })
        return &F::build_model;
    else
        return nullptr;
}

template <class F, bool in_build>
constexpr PreProcessorBuilder preprocessor_builder() {
    if constexpr (in_build && requires { &F::build_preprocessor; })
        return &F::build_preprocessor;
    else
        return nullptr;
}

#define KOLVANE_COUNT_MODEL_ROWS(family, option, in_build) +model_names<ko::families::family>().size()
#define KOLVANE_COUNT_PREPROCESSOR_ROWS(family, option, in_build) +preprocessor_names<ko::families::family>().size()
#define KOLVANE_MODEL_ROWS(family, option, in_build)                                          \
    for (std::size_t j = 0; j < model_names<ko::families::family>().size(); ++j)             \
        rows[i++] = {model_names<ko::families::family>()[j], Family::family,                 \
                     model_builder<ko::families::family, (in_build) != 0>(),                 \
                     model_settings<ko::families::family>()[j]};
#define KOLVANE_PREPROCESSOR_ROWS(family, option, in_build)                           \
    for (std::string_view name : preprocessor_names<ko::families::family>())         \
        rows[i++] = {name, Family::family, preprocessor_builder<ko::families::family, (in_build) != 0>()};

inline constexpr auto kModelRows = [] {
    std::array<Row<ModelBuilder>, 0 KOLVANE_FAMILIES(KOLVANE_COUNT_MODEL_ROWS)> rows{};
    std::size_t i = 0;
    KOLVANE_FAMILIES(KOLVANE_MODEL_ROWS)
    return rows;
}();

inline constexpr auto kPreProcessorRows = [] {
    std::array<Row<PreProcessorBuilder>, 0 KOLVANE_FAMILIES(KOLVANE_COUNT_PREPROCESSOR_ROWS)> rows{};
    std::size_t i = 0;
    KOLVANE_FAMILIES(KOLVANE_PREPROCESSOR_ROWS)
    return rows;
}();

#undef KOLVANE_COUNT_MODEL_ROWS
#undef KOLVANE_COUNT_PREPROCESSOR_ROWS
#undef KOLVANE_MODEL_ROWS
#undef KOLVANE_PREPROCESSOR_ROWS

static_assert(distinct(kModelRows), "two families list the same model row");
static_assert(distinct_settings(kModelRows), "two model rows read the same settings");
static_assert(distinct(kPreProcessorRows), "two families list the same preprocessor row");

}  // namespace ko::catalogue::collect
