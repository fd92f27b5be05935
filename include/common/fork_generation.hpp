#pragma once

#include <cstdint>

namespace ko {

// How many forks separate this process from the one that loaded the engine:
// 0 there, one more in each fork's child than in its parent. A handle that
// belongs to one process (a connection, a library's thread pool) records the
// generation it was made in; in another generation it is not used, since the
// parent may still be using it.
std::uint64_t fork_generation();

}  // namespace ko
