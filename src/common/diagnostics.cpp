/*
 * Passes each line to the installed sink, or to standard output or error when none is set.
 * set_sink returns the former sink, so a caller can put it back later.
 */
#include "common/diagnostics.hpp"

#include <iostream>
#include <utility>

namespace ko::diag {

namespace {

Sink& current() {
    // Built on first use, so a line written while other static objects are being initialised
    // already finds it.
    static Sink sink;
    return sink;
}

}  // namespace

void line(Channel channel, std::string_view text) {
    if (const Sink& sink = current()) {
        sink(channel, text);
        return;
    }
    std::ostream& stream = channel == Channel::out ? std::cout : std::cerr;
    stream << text << std::endl;
}

Sink set_sink(Sink sink) { return std::exchange(current(), std::move(sink)); }

}  // namespace ko::diag
