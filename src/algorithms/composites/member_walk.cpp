#include "algorithms/composites/member_walk.hpp"

#include "common/work_per_record.hpp"
#include "python_host/unlocked_wait.hpp"

namespace ko {

MemberWalk::MemberWalk(double calls, double work) {
    if (!(calls > 0.0) || !ko::long_step(calls, work / calls)) return;
    unlocked_ = std::make_unique<ko::python::UnlockedWait>();
    every_ = until_look_ = ko::calls_per_look(true, work / calls);
}

MemberWalk::~MemberWalk() = default;

}  // namespace ko
