/*
 * Creates an UnlockedWait and sets how many calls pass between looks; taking the lock back
 * destroys that wait.
 */
#include "algorithms/composites/member_walk.hpp"

#include "python_host/unlocked_wait.hpp"

namespace ko {

void MemberWalk::give_lock_away(double work_per_call) {
    unlocked_ = new ko::python::UnlockedWait();
    every_ = until_look_ = ko::calls_per_look(true, work_per_call);
}

void MemberWalk::take_lock_back() noexcept { delete unlocked_; }

}  // namespace ko
