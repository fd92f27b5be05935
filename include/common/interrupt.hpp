#pragma once

// Stopping long native work on request (Ctrl-C). The host that runs the
// engine (the Python binding) installs a check that throws `interrupted` when
// its user asked to stop; loops that can run for long (training a booster,
// generating tokens) call interruption_point() between steps, at places where
// stopping leaves every model whole. Without a host check it does nothing.
namespace ko {

// Thrown by the host's check. Deliberately not a std::exception, so that no
// handler that turns engine errors into others swallows or renames it: it
// reaches the host as it left the check.
struct interrupted {};

using interrupt_check = void (*)();

// Installs the check (nullptr removes it). Call before any model runs.
void set_interrupt_check(interrupt_check check);

// Runs the installed check, which throws `interrupted` to stop the work.
void interruption_point();

}  // namespace ko
