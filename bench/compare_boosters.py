"""The windowed boosters against the xgboost and lightgbm Python packages.

One stream (scikit-learn's bundled digits, 10 classes, in a fixed shuffled
order), predicted then learned record by record. The peers follow the same
window scheme from Python: rows are buffered, every full window (doubling
from --min-window up to --max-window) trains --trees rounds on the whole
window, continuing the booster trained so far (xgboost.train with xgb_model,
lightgbm.train with init_model), and every record is predicted by the latest
booster. The engine's boosters run without drift detection, tree updates or
booster swaps, so both sides do the same work. Printed: records/s of
predict + learn for both, their ratio, and the progressive accuracy of both.
"""
import argparse
import gc
import json
import time

import lightgbm
import numpy as np
import xgboost
from sklearn.datasets import load_digits

from kolvane_bindings import pellary, tarvel


def windows(min_window, max_window):
    w = min_window if min_window > 0 else max_window
    while True:
        yield w
        w = min(w * 2, max_window) if w < max_window else w


def mini_batches(rows, min_window, max_window):
    """How many windows the rows fill."""
    count = 0
    for w in windows(min_window, max_window):
        if rows < w:
            return count
        rows -= w
        count += 1


class PeerXGBoost:
    def __init__(self, args, n_classes):
        self.params = {"objective": "multi:softmax", "eta": args.learning_rate, "eval_metric": "mlogloss",
                       "max_depth": args.max_depth, "num_class": n_classes, "nthread": 1,
                       "tree_method": "exact", "verbosity": 0}
        self.trees = args.trees
        self.booster = None

    def train(self, x, y):
        data = xgboost.DMatrix(x, label=y, nthread=1)
        self.booster = xgboost.train(self.params, data, self.trees, xgb_model=self.booster)

    def predict(self, row):
        if self.booster is None:
            return 0
        margins = self.booster.inplace_predict(row.reshape(1, -1), predict_type="margin")
        return int(np.argmax(margins))


class PeerLightGBM:
    def __init__(self, args, n_classes):
        self.params = {"objective": "multiclass", "learning_rate": args.learning_rate, "metric": "multi_logloss",
                       "max_depth": args.max_depth, "num_class": n_classes, "num_threads": 1, "verbosity": -1}
        self.trees = args.trees
        self.booster = None

    def train(self, x, y):
        data = lightgbm.Dataset(x, label=y, params={"verbosity": -1})
        self.booster = lightgbm.train(self.params, data, self.trees, init_model=self.booster)

    def predict(self, row):
        if self.booster is None:
            return 0
        return int(np.argmax(self.booster.predict(row.reshape(1, -1), num_threads=1)))


def run_peer(peer, x, y, args):
    sizes = windows(args.min_window, args.max_window)
    window = next(sizes)
    start = 0
    right = 0
    began = time.perf_counter()
    for i in range(len(y)):
        right += peer.predict(x[i]) == y[i]
        if i + 1 - start >= window:
            peer.train(x[start:i + 1], y[start:i + 1])
            start += window
            window = next(sizes)
    return len(y) / (time.perf_counter() - began), right / len(y)


def run_engine(algorithm, x, y, args, n_classes):
    member = "adaptiveXgboostConfig" if algorithm == "AdaptiveXGBoost" else "adaptiveLgbmConfig"
    # The main booster is never replaced within the run, as the peers' booster is not.
    never = mini_batches(len(y), args.min_window, args.max_window) + 1
    settings = {"nClasses": n_classes, "learningRate": args.learning_rate, "maxDepth": args.max_depth,
                "maxWindowSize": args.max_window, "minWindowSize": args.min_window, "maxBuffer": never,
                "preTrain": 0, "detectDrift": False, "useUpdater": False, "treesPerTrain": args.trees}
    model = tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [{"algorithm": algorithm, member: settings}]}),
        json.dumps({"numerical": [f"f{k}" for k in range(x.shape[1])]}))
    records = []
    for row, label in zip(x, y):
        r = pellary.InputData()
        r.numeric = row.tolist()
        r.label = float(label)
        records.append(r)
    gc.collect()
    right = 0
    began = time.perf_counter()
    for r, label in zip(records, y):
        right += model.predict_one(r).predicted_class() == label
        model.learn_one(r)
    return len(y) / (time.perf_counter() - began), right / len(y)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--min-window", type=int, default=64)
    parser.add_argument("--max-window", type=int, default=512)
    parser.add_argument("--trees", type=int, default=5)
    parser.add_argument("--max-depth", type=int, default=4)
    parser.add_argument("--learning-rate", type=float, default=0.3)
    args = parser.parse_args()

    x, y = load_digits(return_X_y=True)
    order = np.random.default_rng(7).permutation(len(y))
    x = np.ascontiguousarray(x[order], dtype=np.float32)
    y = y[order].astype(np.int64)
    n_classes = int(y.max()) + 1
    print(f"digits: {len(y)} records, {x.shape[1]} features, {n_classes} classes; windows {args.min_window} to "
          f"{args.max_window}, {args.trees} rounds per window, depth {args.max_depth}, one thread each")
    print(f"{'booster':18} {'engine rec/s':>13} {'peer rec/s':>11} {'ratio':>7} {'engine acc':>11} {'peer acc':>9}")
    for algorithm, peer in (("AdaptiveXGBoost", PeerXGBoost), ("AdaptiveLGBM", PeerLightGBM)):
        engine_speed, engine_accuracy = run_engine(algorithm, x, y, args, n_classes)
        peer_speed, peer_accuracy = run_peer(peer(args, n_classes), x, y, args)
        print(f"{algorithm:18} {engine_speed:13.0f} {peer_speed:11.0f} {engine_speed / peer_speed:7.2f} "
              f"{engine_accuracy:11.3f} {peer_accuracy:9.3f}")


if __name__ == "__main__":
    main()
