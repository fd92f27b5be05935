// The reading follows what the parser takes: strings in double or single
// quotes (with backslash escapes), and member names also bare ({numerical:
// [...]}). Brackets inside strings are text. A text that is not JSON is read
// as far as it goes; the parser refuses it afterwards.
#include "lists_in_lists.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

bool ends_word(char c) {
    switch (c) {
        case '"': case '\'': case ':': case ',': case '[': case ']': case '{': case '}':
        case ' ': case '\t': case '\n': case '\r':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string ko::bindings::list_in_list(std::string_view json) {
    struct List {
        std::string_view field;  // the member that holds the list
        std::size_t entry = 0;   // the entries begun so far, less one
    };
    std::vector<bool> is_list;  // per open list or object, outermost first
    std::vector<List> lists;    // the open lists
    std::string_view word;      // the last string or bare word: a member's name before ':'
    std::string_view member;    // the member whose value comes next
    std::size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        switch (c) {
            case '"':
            case '\'': {
                const std::size_t start = ++i;
                while (i < json.size() && json[i] != c) i += json[i] == '\\' ? 2 : 1;
                i = std::min(i, json.size());
                word = json.substr(start, i - start);
                ++i;  // the closing quote
                break;
            }
            case ':':
                member = word;
                ++i;
                break;
            case ',':
                if (!is_list.empty() && is_list.back()) ++lists.back().entry;
                ++i;
                break;
            case '[':
                if (!is_list.empty() && is_list.back()) {
                    const List& outer = lists.back();
                    std::string entry = "entry ";
                    entry += std::to_string(outer.entry);
                    if (!outer.field.empty()) {
                        std::string named(1, '"');
                        named += outer.field;
                        named += "\" ";
                        return named + entry;
                    }
                    entry += is_list.size() == 1 ? " of the top-level list" : " of a list";
                    return entry;
                }
                is_list.push_back(true);
                lists.push_back({member});
                ++i;
                break;
            case '{':
                is_list.push_back(false);
                ++i;
                break;
            case ']':
            case '}':
                if (!is_list.empty()) {
                    if (is_list.back()) lists.pop_back();
                    is_list.pop_back();
                }
                ++i;
                break;
            default:
                if (ends_word(c)) {
                    ++i;
                } else {
                    const std::size_t start = i;
                    while (i < json.size() && !ends_word(json[i])) ++i;
                    word = json.substr(start, i - start);
                }
                break;
        }
    }
    return "";
}
