"""Ctrl-C as the tests press it, many times a second: a timer's signal every
`every` seconds, whose handler the interpreter runs where it looks for
signals: between two bytecodes, or inside a native call at the engine's
interruption points. Each look that `observe()` answers with a value (not
None) is counted, with that value; the handler raises KeyboardInterrupt at
the `at`-th, once: it stops the timer first, and later looks (a signal
already on its way) do nothing. A native call that never looks while it runs
gets one look, as it returns, whatever its length.

    with interrupts(at=3) as looks:
        ...
"""
import contextlib
import signal


@contextlib.contextmanager
def interrupts(at, observe=lambda: True, every=0.01):
    looks = []

    def look(signum, frame):
        if len(looks) == at:
            return
        value = observe()
        if value is None:
            return
        looks.append(value)
        if len(looks) == at:
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, look)
    signal.setitimer(signal.ITIMER_REAL, every, every)
    try:
        yield looks
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
