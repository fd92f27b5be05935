#pragma once

#include <limits>

#include "common/interrupt.hpp"
#include "common/model.hpp"
#include "common/work_per_record.hpp"

namespace ko::python {
class UnlockedWait;
}

namespace ko {

// The one way a composite calls its members for one record of its own (a
// bagging's or a boosting's pass, one-vs-rest's class models, a sampler's
// repeats, a selection's predictions and learns, an embedding's two steps):
//
//   - the long-step decision, made once as the walk begins, over what the
//     walk's member calls are expected to cost (ko::long_step over each
//     member's Model::work_per_call times its expected calls): a long walk
//     gives the interpreter lock away until it ends, so that the process's
//     other Python threads run meanwhile (the model's gate keeps other calls
//     of this model out); a member that runs Python code takes the lock
//     itself for its call;
//   - the per-member rule (common/interrupt.hpp): after each member call the
//     composite first updates what it keeps about that call (`keep`: a
//     weight, a reward, a count, a detector), with nothing that can throw in
//     between, and only then the walk looks for Ctrl-C
//     (ko::interruption_point), once per ko::calls_per_look calls: after
//     every call while the walk holds the lock.
//
// A walk lives on the composite's stack for the part of its call that calls
// its members; what may touch Python objects (copying or dropping a member)
// comes before it begins or after it ends.
class MemberWalk {
public:
    // What the walk's calls are for: a learn, which looks after every call
    // while the walk holds the lock; or a prediction, whose calls change
    // nothing of the composite's own, which looks only in a long walk.
    enum class Looks { every_call, long_walk_only };

    // A walk of `calls` member calls expected to cost `work` units in all.
    MemberWalk(double calls, double work, Looks looks = Looks::every_call) {
        if (calls > 0.0 && ko::long_step(calls, work / calls))
            give_lock_away(work / calls);
        else if (looks == Looks::long_walk_only)
            every_ = until_look_ = std::numeric_limits<long long>::max();
    }
    ~MemberWalk() {
        if (unlocked_ != nullptr) take_lock_back();
    }
    MemberWalk(const MemberWalk&) = delete;
    MemberWalk& operator=(const MemberWalk&) = delete;

    // `member` learns `record`; then `keep()`, then the look.
    void learn(Model& member, const input_data& record) {
        member.learn_prechecked(record);
        called();
    }
    template <class Keep>
    void learn(Model& member, const input_data& record, Keep&& keep) {
        member.learn_prechecked(record);
        keep();
        called();
    }
    // `member` predicts `record` into `out`; then `keep()`, then the look.
    void predict(Model& member, const input_data& record, output::Output& out) {
        member.predict_prechecked(record, out);
        called();
    }
    template <class Keep>
    void predict(Model& member, const input_data& record, output::Output& out, Keep&& keep) {
        member.predict_prechecked(record, out);
        keep();
        called();
    }

    // The same, with the member's prediction as a composite reads its classes
    // (Model::predict_classes).
    void predict_classes(Model& member, const input_data& record, output::Output& out) {
        member.predict_classes(record, out);
        called();
    }
    template <class Keep>
    void predict_classes(Model& member, const input_data& record, output::Output& out, Keep&& keep) {
        member.predict_classes(record, out);
        keep();
        called();
    }

private:
    void called() {
        if (--until_look_ > 0) return;
        until_look_ = every_;
        ko::interruption_point();
    }

    void give_lock_away(double work_per_call);
    void take_lock_back() noexcept;

    ko::python::UnlockedWait* unlocked_ = nullptr;  // owned, while the lock is given away
    long long every_ = 1;       // calls between two looks
    long long until_look_ = 1;  // calls until the next one
};

// What one call of each member of a composite costs (the sum of their
// Model::work_per_call), for a composite whose members are fixed once it is
// built: worked out on first use and kept, since the members' settings fix
// it. Not stored: a copy keeps it, a loaded composite works it out again.
class MembersWork {
public:
    template <class Members>
    double of(const Members& members) const {
        if (units_ < 0.0) {
            double sum = 0.0;
            for (const auto& m : members)
                if (m) sum += m->work_per_call();
            units_ = sum;
        }
        return units_;
    }
    // After the members changed.
    void forget() { units_ = -1.0; }

private:
    mutable double units_ = -1.0;
};

}  // namespace ko
