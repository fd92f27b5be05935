"""Other Python threads while a composite walks its members: a heartbeat
thread notes the time every 5 ms while the main thread learns and predicts a
few records through a composite whose walk is long (very many small networks,
or a few large ones). Prints, per shape, the time of the calls and the longest
gap between two beats: a composite that held the interpreter lock for its
whole call shows a gap as long as its longest call; one that gives the lock
away in a long step shows gaps of a few milliseconds.

Run from the repository root after installing the package (compare builds A/B
by running it with each one's package installed):
    python3 bench/composite_stall.py            # every shape
    python3 bench/composite_stall.py OVR Ada    # the shapes whose names hold these
"""
import argparse
import json
import random
import threading
import time

from kolvane_bindings import pellary, tarvel

FIELDS = 8
SMALL = {"algorithm": "ONN", "onnConfig": {"maxNumHiddenLayers": 2, "qtdNeuronHiddenLayer": 4, "nClasses": 2}}
LARGE = {"algorithm": "ONN", "onnConfig": {"maxNumHiddenLayers": 16, "qtdNeuronHiddenLayer": 1024, "nClasses": 2}}


def bagging(n, method="bag"):
    return {"algorithm": "LeveragingBaggingClassifier",
            "leveragingBaggingClassifierConfig": {"nModels": n, "nClasses": 2, "w": 6, "baggingMethod": method,
                                                  "seed": 1}}


def hetero_bagging(n):
    return {"algorithm": "HeteroLeveragingBaggingClassifier",
            "heteroLeveragingBaggingClassifierConfig": {"numChildren": n, "nClasses": 2, "w": 1,
                                                        "baggingMethod": "bag", "seed": 1}}


def boosting(n):
    return {"algorithm": "AdaBoostClassifier", "adaboostClassifierConfig": {"nModels": n, "nClasses": 2, "seed": 1}}


def ovr(n):
    return {"algorithm": "OVR", "ovrModelSelectionConfig": {"nClasses": n}}


def selection():
    return {"algorithm": "BanditModelSelection",
            "banditModelSelectionConfig": {"bandit": "EpsGreedy", "metricName": "WindowedAccuracy"}}


def sampler():
    return {"algorithm": "RandomSampler", "randomSamplerConfig": {
        "nClasses": 2, "desiredDist": [0.5, 0.5], "samplingMethod": "over", "seed": 1}}


# name: (model list, records learned and predicted, labels cycle over classes)
SHAPES = {
    "LeveragingBagging(1024)[small ONN]": ([bagging(1024), SMALL], 2, 2),
    "LeveragingBagging(4)[ONN 16 x 1024]": ([bagging(4), LARGE], 1, 2),
    "HeteroLeveragingBagging[4 x ONN 16 x 1024]": ([hetero_bagging(4)] + [LARGE] * 4, 1, 2),
    "AdaBoost(2048)[small ONN]": ([boosting(2048), SMALL], 2, 2),
    "OVR(256)[small ONN]": ([ovr(256), SMALL], 256, 256),
    "RandomSampler over[ONN 16 x 1024]": ([sampler(), LARGE], 4, 2),
    "BanditModelSelection[4 x ONN 16 x 1024]": ([selection()] + [LARGE] * 4, 1, 2),
}


def run(name):
    nodes, count, classes = SHAPES[name]
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}),
                                            json.dumps({"numerical": [f"x{i}" for i in range(FIELDS)]}))
    rng = random.Random(1)
    rows = []
    for i in range(count):
        r = pellary.InputData()
        r.numeric = [rng.random() for _ in range(FIELDS)]
        r.label = float(i % classes)
        rows.append(r)
    beats, stop = [], threading.Event()

    def heartbeat():
        while not stop.is_set():
            beats.append(time.perf_counter())
            time.sleep(0.005)

    thread = threading.Thread(target=heartbeat)
    thread.start()
    time.sleep(0.05)
    start = time.perf_counter()
    longest = 0.0
    for r in rows:
        t = time.perf_counter()
        model.learn_one(r)
        model.predict_one(r)
        longest = max(longest, time.perf_counter() - t)
    end = time.perf_counter()
    time.sleep(0.05)
    stop.set()
    thread.join()
    gap = max(b - a for a, b in zip(beats, beats[1:]))
    print(f"{name}: {len(rows)} learn+predict in {end - start:.2f} s (longest {longest:.2f} s), "
          f"longest gap between beats {gap:.3f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="run the shapes whose names hold one of these")
    args = parser.parse_args()
    for name in SHAPES:
        if not args.names or any(n in name for n in args.names):
            run(name)


if __name__ == "__main__":
    main()
