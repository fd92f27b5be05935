#pragma once

#include <functional>
#include <string_view>

// The engine has no logger: the few diagnostic lines it prints go through
// this one sink, to standard output or standard error as each caller says.
namespace ko::diag {

enum class Channel { out, err };

// Prints `text` and a newline on `channel`, then flushes it.
void line(Channel channel, std::string_view text);

// Replaces where lines go (tests capture them); an empty function restores
// the standard streams. Returns the previous sink.
using Sink = std::function<void(Channel, std::string_view)>;
Sink set_sink(Sink sink);

}  // namespace ko::diag
