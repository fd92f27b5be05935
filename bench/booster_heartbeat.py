"""Other Python threads while a windowed booster trains one window: a heartbeat
thread notes the time every 10 ms (or, with --busy, spins and notes every
1000th turn) while the record that fills a window of 10,000 rows of 100
fields is learned (AdaptiveXGBoost: 20 trees at depth 6; AdaptiveLGBM: 200
trees). Prints the training's length, the longest gap between two beats and
the beats counted during the training: a call that held the interpreter lock
throughout would show one gap as long as the training.

Run from the repository root after installing the package:
    python3 bench/booster_heartbeat.py [--busy]
"""
import argparse
import json
import random
import threading
import time

from kolvane_bindings import pellary, tarvel

WINDOW, FIELDS = 10000, 100


def booster(algorithm):
    member = "adaptiveXgboostConfig" if algorithm == "AdaptiveXGBoost" else "adaptiveLgbmConfig"
    settings = dict(nClasses=2, learningRate=0.3, maxDepth=6, maxWindowSize=WINDOW, minWindowSize=WINDOW,
                    maxBuffer=3, preTrain=0, detectDrift=False, useUpdater=False,
                    treesPerTrain=20 if algorithm == "AdaptiveXGBoost" else 200)
    if algorithm == "AdaptiveXGBoost":
        settings["percentUpdateTrees"] = 1.0
    return tarvel.create_model_from_config(json.dumps({"modelConfigs": [{"algorithm": algorithm, member: settings}]}),
                                           json.dumps({"numerical": [f"f{i}" for i in range(FIELDS)]}))


def records():
    """The rows that fill one window, the last of them training it."""
    rng = random.Random(1)
    out = []
    for _ in range(WINDOW):
        r = pellary.InputData()
        r.numeric = [rng.random() for _ in range(FIELDS)]
        r.label = float(r.numeric[0] + r.numeric[1] > 1)
        out.append(r)
    return out


def run(algorithm, busy):
    model = booster(algorithm)
    rows = records()
    for r in rows[:-1]:
        model.learn_one(r)
    beats, stop = [], threading.Event()

    def heartbeat():
        turns = 0
        while not stop.is_set():
            turns += 1
            if not busy:
                beats.append(time.perf_counter())
                time.sleep(0.01)
            elif turns % 1000 == 0:
                beats.append(time.perf_counter())

    thread = threading.Thread(target=heartbeat)
    thread.start()
    time.sleep(0.1)
    start = time.perf_counter()
    model.learn_one(rows[-1])
    end = time.perf_counter()
    time.sleep(0.1)
    stop.set()
    thread.join()
    gap = max(b - a for a, b in zip(beats, beats[1:]))
    during = sum(start <= b <= end for b in beats)
    print(f"{algorithm}, {'spinning' if busy else 'sleeping'} heartbeat: window trained in {end - start:.2f} s, "
          f"longest gap between beats {gap:.3f} s, {during} beats during the training")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--busy", action="store_true", help="a heartbeat that spins instead of sleeping")
    args = parser.parse_args()
    for algorithm in ("AdaptiveXGBoost", "AdaptiveLGBM"):
        run(algorithm, args.busy)


if __name__ == "__main__":
    main()
