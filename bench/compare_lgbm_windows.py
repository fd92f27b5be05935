"""Windowed LightGBM against the lightgbm package doing the same windowed
continued training.

One 3-class stream (a, b and c uniform in [0, 1); the class is the band of
a + b: below 0.7, 0.7 to 1.3, above 1.3), 8,000 records. The first 6,000 are
learned record by record in fixed windows of W rows; the accuracy is that of
the last 2,000, predicted and not learned. The engine's AdaptiveLGBM (and
AdaptiveXGBoost for reference) runs with 2 trees per mini-batch, learning rate
0.3, depth 4, preTrain 1 and maxBuffer 1, 2, 16 and 1000 (1: the booster of
the last mini-batch alone; 1000: every mini-batch's trees kept), with and
without useUpdater. The peer trains each full window into the booster so far
(lightgbm.train with init_model), keeping every mini-batch's trees.

Run from the repository root after installing the package (and lightgbm):
    python3 bench/compare_lgbm_windows.py [--windows 50 200 500]
"""
import argparse
import json

import lightgbm
import numpy as np

from kolvane_bindings import pellary, tarvel

CLASSES = 3
TREES = 2
RATE = 0.3
DEPTH = 4
LEARNED = 6000
HELD_OUT = 2000
BUFFERS = (1, 2, 16, 1000)


def stream(seed=5):
    rng = np.random.default_rng(seed)
    x = rng.random((LEARNED + HELD_OUT, 3), dtype=np.float32)
    s = x[:, 0] + x[:, 1]
    y = np.where(s < 0.7, 0, np.where(s > 1.3, 2, 1))
    return x, y


def engine_accuracy(algorithm, x, y, window, max_buffer, updater):
    member = "adaptiveXgboostConfig" if algorithm == "AdaptiveXGBoost" else "adaptiveLgbmConfig"
    settings = {"nClasses": CLASSES, "learningRate": RATE, "maxDepth": DEPTH, "maxWindowSize": window,
                "minWindowSize": window, "maxBuffer": max_buffer, "preTrain": 1, "detectDrift": False,
                "useUpdater": updater, "treesPerTrain": TREES}
    if algorithm == "AdaptiveXGBoost":
        settings["percentUpdateTrees"] = 1.0
    model = tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [{"algorithm": algorithm, member: settings}]}),
        json.dumps({"numerical": ["a", "b", "c"]}))
    r = pellary.InputData()
    for row, label in zip(x[:LEARNED], y[:LEARNED]):
        r.numeric = row.tolist()
        r.label = float(label)
        model.learn_one(r)
    right = 0
    for row, label in zip(x[LEARNED:], y[LEARNED:]):
        r.numeric = row.tolist()
        right += model.predict_one(r).predicted_class() == label
    return right / HELD_OUT


def peer_accuracy(x, y, window):
    params = {"objective": "multiclass", "learning_rate": RATE, "metric": "multi_logloss", "max_depth": DEPTH,
              "num_class": CLASSES, "num_threads": 1, "verbosity": -1}
    booster = None
    for start in range(0, LEARNED - window + 1, window):
        data = lightgbm.Dataset(x[start:start + window], label=y[start:start + window], params={"verbosity": -1})
        booster = lightgbm.train(params, data, TREES, init_model=booster, keep_training_booster=True)
    predicted = np.argmax(booster.predict(x[LEARNED:], num_threads=1), axis=1)
    return float(np.mean(predicted == y[LEARNED:]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows", type=int, nargs="+", default=[50, 200, 500])
    args = parser.parse_args()
    x, y = stream()
    majority = max(np.mean(y[LEARNED:] == k) for k in range(CLASSES))
    print(f"{LEARNED} records learned in fixed windows, accuracy over the next {HELD_OUT} (majority class "
          f"{majority:.3f}); {TREES} trees per mini-batch, learning rate {RATE}, depth {DEPTH}, preTrain 1; "
          f"one thread each")
    buffers = " / ".join(str(b) for b in BUFFERS)
    print(f"{'window':>6}  {'booster':26} {'maxBuffer ' + buffers:>36}  {'lightgbm init_model':>19}")
    for window in args.windows:
        peer = peer_accuracy(x, y, window)
        for algorithm in ("AdaptiveLGBM", "AdaptiveXGBoost"):
            for updater in (False, True):
                accuracies = " / ".join(f"{engine_accuracy(algorithm, x, y, window, b, updater):.3f}"
                                        for b in BUFFERS)
                name = algorithm + (" useUpdater" if updater else "")
                shown = f"{peer:.3f}" if algorithm == "AdaptiveLGBM" and not updater else ""
                print(f"{window:>6}  {name:26} {accuracies:>36}  {shown:>19}", flush=True)


if __name__ == "__main__":
    main()
