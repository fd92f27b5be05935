/*
 * Words the hint for a name that was not recognised. names_hint asks nearest_names for the known
 * names at the least edit distance and offers those, or lists every known name when it gets none
 * back; quoted_names does the joining for both.
 */
#include "catalogue/nearest_names.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace {

// std::tolower is undefined for negative values other than EOF, and a plain char above 127 may be
// negative, hence the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The edit distance of a and b without regard to case, a swap of two
// neighbours counting one edit. Three rows of the table: names are short.
std::size_t distance(std::string_view a, std::string_view b) {
    // These are rows i - 2, i - 1 and i of the table. last starts as the distances from an empty
    // prefix of a: j insertions to reach j characters.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
            // A swap continues from the cell two rows up and two columns back. For "UBC" against
            // "UCB" that cell is 0, so the distance is 1, where two replacements would make 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the buffers without copying: last becomes the row just filled and before the one
        // above it. row keeps stale values, which the next pass overwrites from column 0.
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

constexpr std::size_t kMostNamed = 3;

}  // namespace

std::vector<std::string_view> ko::catalogue::nearest_names(std::string_view given,
                                                           std::span<const std::string_view> known) {
    const std::size_t farthest = std::max<std::size_t>(2, given.size() / 3);
    std::size_t least = farthest + 1;
    std::vector<std::string_view> out;
    for (const std::string_view name : known) {
        const std::size_t d = distance(given, name);
        if (d > least) continue;
        // A strictly nearer name drops those gathered so far, while a tie joins them in the order
        // of known. Distances 2, 2, 1 leave only the third name.
        if (d < least) out.clear();
        least = d;
        if (out.size() < kMostNamed) out.push_back(name);
    }
    return out;
}

std::string ko::catalogue::quoted_names(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    return out;
}

std::string ko::catalogue::names_hint(std::string_view given, std::span<const std::string_view> known,
                                      std::string_view setting) {
    const std::vector<std::string_view> near = nearest_names(given, known);
    if (!near.empty()) return " (did you mean " + quoted_names(near) + "?)";
    return " (" + std::string(setting) + " takes " + quoted_names(known) + ")";
}
