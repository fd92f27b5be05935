#pragma once

// A scope in which the calling thread waits for something outside the engine
// (a server, a database, a timer) without holding the Python interpreter lock,
// so that the process's other Python threads run meanwhile, a server among
// them that the wait may be for.
//
// Entering the scope gives the lock back when this thread holds it, and
// leaving takes it again (while the interpreter shuts down, a thread that
// leaves stops there for good: take_back.hpp); a thread that does not hold it
// (no interpreter in the process, or a thread of the engine's own program) is
// left as it is.
// Nothing inside the scope may touch a Python object, and a lock taken inside
// the scope is given up before the scope ends: leaving takes the interpreter
// lock back, which no thread does while holding another lock (the lock order,
// take_back.hpp).
//
// The lock is released only where the Python host is part of the build: the
// libraries that wait this way link kolvane_python_host and are compiled with
// KOLVANE_PYTHON_HOST=1 then. Without it the scope does nothing. Every file
// that includes this header belongs to one of those libraries, so all of them
// see the same definition.

namespace ko::python {

#if KOLVANE_PYTHON_HOST

class UnlockedWait {
public:
    UnlockedWait() noexcept;
    ~UnlockedWait();
    UnlockedWait(const UnlockedWait&) = delete;
    UnlockedWait& operator=(const UnlockedWait&) = delete;

private:
    // The thread state given back to the interpreter, or null when this
    // thread did not hold the lock.
    void* saved_ = nullptr;
};

#else

class UnlockedWait {
public:
    UnlockedWait() noexcept {}
    UnlockedWait(const UnlockedWait&) = delete;
    UnlockedWait& operator=(const UnlockedWait&) = delete;
};

#endif

}  // namespace ko::python
