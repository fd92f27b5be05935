"""A windowed booster's window beside a busy Python thread: the record that
fills a window of 10,000 rows of 100 fields is learned (AdaptiveXGBoost: 20
trees at depth 6; AdaptiveLGBM: 200 trees), alone and with another Python
thread spinning all along, on the main thread (the one that looks at Ctrl-C)
and on another one. Prints the seconds of each run (the best and the median
of --runs), the learning thread's processor seconds (median), and the ratio
busy / alone of the medians.

The training gives the interpreter lock away; what it still costs beside a
busy thread is each time it takes the lock back (the spinning thread then
holds it for up to a switch interval, 5 ms), and the processor the spinning
thread takes from it on a machine with few free cores: the learning thread's
processor seconds tell the two apart.

Run from the repository root with the package to measure installed, e.g.
A/B against another build's package:
    python3 bench/booster_beside_thread.py [--runs 3] [--algorithm AdaptiveXGBoost]
"""
import argparse
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from booster_heartbeat import booster, records  # noqa: E402  (the same window)


def one_window(algorithm, rows, busy, on_main):
    """Seconds to learn the record that trains the window, and the learning
    thread's processor seconds meanwhile."""
    model = booster(algorithm)
    for r in rows[:-1]:
        model.learn_one(r)
    stop = threading.Event()
    spins = [0]

    def spin():
        while not stop.is_set():
            spins[0] += 1

    spinner = threading.Thread(target=spin) if busy else None
    if spinner:
        spinner.start()
        while spins[0] == 0:
            time.sleep(0.001)
    took = []

    def learn():
        start, cpu = time.perf_counter(), time.thread_time()
        model.learn_one(rows[-1])
        took.append((time.perf_counter() - start, time.thread_time() - cpu))

    if on_main:
        learn()
    else:
        learner = threading.Thread(target=learn)
        learner.start()
        learner.join()
    stop.set()
    if spinner:
        spinner.join()
    return took[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--algorithm", choices=["AdaptiveXGBoost", "AdaptiveLGBM"], action="append")
    args = parser.parse_args()
    rows = records()
    for algorithm in args.algorithm or ["AdaptiveXGBoost", "AdaptiveLGBM"]:
        for on_main in (True, False):
            seconds, cpu = {}, {}
            for busy in (False, True):
                runs = [one_window(algorithm, rows, busy, on_main) for _ in range(args.runs)]
                seconds[busy] = [wall for wall, _ in runs]
                cpu[busy] = statistics.median(used for _, used in runs)
            alone, busy = (statistics.median(seconds[b]) for b in (False, True))
            where = "main thread" if on_main else "other thread"
            print(f"{algorithm:15s} {where:12s} alone {min(seconds[False]):6.2f} s (median {alone:6.2f}, "
                  f"cpu {cpu[False]:6.2f}), beside a spinning thread {min(seconds[True]):6.2f} s "
                  f"(median {busy:6.2f}, cpu {cpu[True]:6.2f}), ratio {busy / alone:5.2f}", flush=True)


if __name__ == "__main__":
    main()
