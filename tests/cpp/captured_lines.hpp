/*
 * Swaps in a diagnostic sink that appends to a vector and puts the earlier one back on
 * destruction, so nested captures must end in reverse order.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/diagnostics.hpp"

// Collects the diagnostic lines printed while it lives, as "out: TEXT" or
// "err: TEXT".
class CapturedLines {
public:
    CapturedLines()
        : previous_(ko::diag::set_sink([this](ko::diag::Channel channel, std::string_view text) {
              lines_.push_back((channel == ko::diag::Channel::out ? "out: " : "err: ") + std::string(text));
          })) {}
    ~CapturedLines() { ko::diag::set_sink(std::move(previous_)); }
    // The installed sink holds this object's address, and a copy would restore the earlier sink a
    // second time.
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }

private:
    ko::diag::Sink previous_;
    std::vector<std::string> lines_;
};
