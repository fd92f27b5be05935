// Library steps as the process ends: a thread inside one stops for good at
// its next point, and the close waits until it has. The close holds for the
// rest of the process, so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/interrupt.hpp"
#include "common/library_steps.hpp"
#include "common/stopped_threads.hpp"

namespace {

// Runs `body` in a child process, which exits 0 when it returns.
template <class Body>
void in_child(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A thread inside a step runs rounds, looking between two of them at the
// point (directly, or through an interruption point);
// the close returns once it has stopped, and it ran on past the close within
// one round at most.
void close_while_a_thread_runs_rounds(bool through_interruption_point) {
    std::atomic<bool> inside{false};
    std::atomic<int> rounds_after_close{0};
    std::thread([&] {
        const ko::library_step step;
        if (through_interruption_point) {
            inside = true;
            for (;;) {
                ko::interruption_point();
                if (ko::library_steps_closed()) ++rounds_after_close;
            }
        }
        inside = true;
        for (;;) {
            ko::library_step_point();
            if (ko::library_steps_closed()) ++rounds_after_close;
        }
    }).detach();
    while (!inside) std::this_thread::yield();
    ko::close_library_steps();
    // The thread counts itself out only where it stops.
    if (rounds_after_close.load() > 1) std::_Exit(2);
}

TEST(LibrarySteps, CloseStopsAThreadAtItsNextPoint) {
    in_child([] { close_while_a_thread_runs_rounds(false); });
}

TEST(LibrarySteps, CloseStopsAThreadAtAnInterruptionPoint) {
    in_child([] { close_while_a_thread_runs_rounds(true); });
}

// A step that ended before the close is not waited for, nor the closing
// thread's own; one that another thread leaves is waited for until it has
// left; a point outside any step never stops its thread.
TEST(LibrarySteps, CloseWaitsOnlyForThreadsInsideSteps) {
    in_child([] {
        {
            const ko::library_step done;
            const ko::library_step nested;
            ko::library_step_point();
        }
        std::atomic<bool> entered{false}, go{false}, left{false};
        std::thread leaving([&] {
            {
                const ko::library_step step;
                entered = true;
                while (!go) std::this_thread::yield();
            }
            left = true;
        });
        while (!entered) std::this_thread::yield();
        go = true;
        {
            const ko::library_step own;
            ko::close_library_steps();
        }
        leaving.join();
        if (!left) std::_Exit(2);
        ko::library_step_point();
        ko::interruption_point();
    });
}

// The closing thread goes on to run the program's exit-time code: its steps,
// the one it closed from and those it starts later, run on through their
// points. Another thread's stops, and is known as stopped once the close
// returns; a thread that is not stopped is not.
TEST(LibrarySteps, TheClosingThreadRunsItsStepsAndOthersAreKnownAsStopped) {
    in_child([] {
        std::atomic<bool> inside{false};
        std::thread::id stopped_id;
        std::thread stopping([&] {
            const ko::library_step step;
            inside = true;
            for (;;) ko::library_step_point();
        });
        stopped_id = stopping.get_id();
        stopping.detach();
        while (!inside) std::this_thread::yield();
        std::thread::id done_id;
        std::thread([&] { done_id = std::this_thread::get_id(); }).join();
        {
            const ko::library_step own;
            ko::close_library_steps();
            ko::library_step_point();
            ko::interruption_point();
        }
        if (!ko::stopped_for_good(stopped_id)) std::_Exit(2);
        if (ko::stopped_for_good(std::this_thread::get_id()) || ko::stopped_for_good(done_id)) std::_Exit(3);
        for (int i = 0; i < 3; ++i) {
            const ko::library_step later;
            ko::library_step_point();
            ko::interruption_point();
        }
        // A thread that starts a step after the close stops at its start.
        std::thread late([] {
            const ko::library_step step;
            std::_Exit(4);
        });
        const std::thread::id late_id = late.get_id();
        late.detach();
        while (!ko::stopped_for_good(late_id)) std::this_thread::yield();
    });
}

}  // namespace
