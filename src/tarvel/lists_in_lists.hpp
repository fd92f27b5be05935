#pragma once

#include <string>
#include <string_view>

namespace ko::bindings {

// Where the JSON text `json` first has a list directly inside a list, as
// '"numerical" entry 0' (the member that holds the outer list and the entry
// of it that is a list); empty when it has none. No message of ours has a
// list of lists, and the parser would take the inner list's values as the
// outer one's. Read once from the start, in time and memory linear in the
// text, before the parser sees it: the parser's cost grows faster than
// quadratically in how deep lists nest.
std::string list_in_list(std::string_view json);

}  // namespace ko::bindings
