#pragma once

// The factory rows of every declared family, collected from their family.hpp
// (common/family.hpp), where each row is declared once: its name, its builder,
// which is empty here where this build left the family out, and, for a model
// row, the member of ModelConfig's settings it reads; and each row's family.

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

using ModelBuilder = decltype(ko::factory::ModelRow::build);
using PreProcessorBuilder = decltype(ko::factory::PreProcessorRow::build);

template <class F>
constexpr std::span<const ko::factory::ModelRow> model_rows_of() {
    if constexpr (requires { F::model_rows; })
        return F::model_rows;
    else
        return {};
}

template <class F>
constexpr std::span<const ko::factory::PreProcessorRow> preprocessor_rows_of() {
    if constexpr (requires { F::preprocessor_rows; })
        return F::preprocessor_rows;
    else
        return {};
}

// A row's builder, empty where its family is not in this build (whose
// builders are not linked).
template <class Builder>
constexpr Builder if_built(bool in_build, Builder build) {
    return in_build ? build : nullptr;
}

#define KOLVANE_COUNT_MODEL_ROWS(family, option, in_build) +model_rows_of<ko::families::family>().size()
#define KOLVANE_COUNT_PREPROCESSOR_ROWS(family, option, in_build) \
    +preprocessor_rows_of<ko::families::family>().size()
#define KOLVANE_MODEL_ROWS(family, option, in_build)                                        \
    for (const ko::factory::ModelRow& row : model_rows_of<ko::families::family>())          \
        rows[i++] = {row.name, Family::family, if_built((in_build) != 0, row.build), row.settings};
#define KOLVANE_PREPROCESSOR_ROWS(family, option, in_build)                                 \
    for (const ko::factory::PreProcessorRow& row : preprocessor_rows_of<ko::families::family>()) \
        rows[i++] = {row.name, Family::family, if_built((in_build) != 0, row.build)};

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
