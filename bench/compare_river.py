"""Throughput and quality of Kolvane against River, record by record from Python.

For each model and stream: records/s of predict+learn for both engines, their
ratio, and accuracy (Hoeffding tree) or ROC AUC (half-space trees) for both.
Both engines get their records prepared beforehand (InputData objects for
Kolvane, dicts for River), so only predict_one + learn_one are timed. The
first record of each run is driven before the clock starts, for both engines
alike: River builds its half-space trees on the first learn (several
seconds), Kolvane in the factory. Rates count the timed records.
"""
import os

# One BLAS thread: the streams are built with numpy, whose idle BLAS threads
# would otherwise spin beside the timed loops.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import time

import numpy as np
from river import anomaly, compose, preprocessing, tree
from sklearn.datasets import load_breast_cancer
from sklearn.metrics import roc_auc_score

from kolvane_bindings import pellary, tarvel

HT = dict(delta=1e-7, tau=0.05, grace_period=200)
HST = dict(n_trees=25, height=15, window_size=250)


def kolvane_tree(n_features, n_classes):
    cfg = {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
        "delta": HT["delta"], "tau": HT["tau"], "gracePeriod": HT["grace_period"],
        "nClasses": n_classes, "leafPredMethod": "mc", "splitMethod": "info_gain"}}
    return tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [cfg]}),
        json.dumps({"numerical": [f"x{i}" for i in range(n_features)]}))


def kolvane_hst(n_features):
    cfg = {"algorithm": "HST", "hstConfig": {
        "nTrees": HST["n_trees"], "height": HST["height"], "windowSize": HST["window_size"]}}
    return tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [cfg]}),
        json.dumps({"numerical": [f"x{i}" for i in range(n_features)]}))


def river_tree():
    return tree.HoeffdingTreeClassifier(split_criterion="info_gain", leaf_prediction="mc", **HT)


def river_hst(n_features):
    return compose.Pipeline(preprocessing.MinMaxScaler(), anomaly.HalfSpaceTrees(seed=1, **HST))


def to_records(X, y):
    out = []
    for row, label in zip(X, y):
        r = pellary.InputData()
        r.numeric = row.tolist()
        r.label = float(label)
        out.append(r)
    return out


def to_dicts(X):
    return [{f"x{i}": float(v) for i, v in enumerate(row)} for row in X]


def run_classifier(X, y, n_classes):
    recs, dicts = to_records(X, y), to_dicts(X)
    model = kolvane_tree(X.shape[1], n_classes)
    hits = model.predict_one(recs[0]).predicted_class() == int(recs[0].label)
    model.learn_one(recs[0])
    t0 = time.perf_counter()
    for r in recs[1:]:
        hits += model.predict_one(r).predicted_class() == int(r.label)
        model.learn_one(r)
    k_time = time.perf_counter() - t0
    k_acc = hits / len(recs)

    model = river_tree()
    hits = model.predict_one(dicts[0]) == y[0]
    model.learn_one(dicts[0], int(y[0]))
    t0 = time.perf_counter()
    for x, label in zip(dicts[1:], y[1:]):
        hits += model.predict_one(x) == label
        model.learn_one(x, int(label))
    r_time = time.perf_counter() - t0
    timed = len(recs) - 1
    return timed / k_time, timed / r_time, k_acc, hits / len(recs)


def run_anomaly(X, y):
    recs, dicts = to_records(X, y), to_dicts(X)
    model = kolvane_hst(X.shape[1])
    scores = [model.predict_one(recs[0]).score()]
    model.learn_one(recs[0])
    t0 = time.perf_counter()
    for r in recs[1:]:
        scores.append(model.predict_one(r).score())
        model.learn_one(r)
    k_time = time.perf_counter() - t0
    k_auc = roc_auc_score(y, scores)

    model = river_hst(X.shape[1])
    scores = [model.score_one(dicts[0])]
    model.learn_one(dicts[0])
    t0 = time.perf_counter()
    for x in dicts[1:]:
        scores.append(model.score_one(x))
        model.learn_one(x)
    r_time = time.perf_counter() - t0
    timed = len(recs) - 1
    return timed / k_time, timed / r_time, k_auc, roc_auc_score(y, scores)


def synthetic_classification(n, rng):
    X = rng.uniform(0, 1, size=(n, 10)).astype(np.float32)
    y = ((X[:, 0] > 0.5) & (X[:, 1] < 0.3)) | (X[:, 2] + X[:, 3] > 1.4)
    flip = rng.uniform(size=n) < 0.05
    return X, (y ^ flip).astype(int)


def synthetic_anomalies(n, rng):
    X = rng.normal(0.5, 0.08, size=(n, 10)).astype(np.float32)
    y = (rng.uniform(size=n) < 0.02).astype(int)
    X[y == 1] = rng.uniform(0, 1, size=(int(y.sum()), 10))
    return X, y


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--records", type=int, default=100_000, help="length of the synthetic streams")
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    bc = load_breast_cancer()
    Xb, yb = bc.data.astype(np.float32), 1 - bc.target   # 1 = malignant
    rows = [
        ("HoeffdingTreeClassifier", "breast cancer (569)", "accuracy", run_classifier(Xb, yb, 2)),
        ("HoeffdingTreeClassifier", f"synthetic ({args.records})", "accuracy",
         run_classifier(*synthetic_classification(args.records, rng), 2)),
        ("MinMax + HST", "breast cancer (569)", "ROC AUC", run_anomaly(Xb, yb)),
        ("MinMax + HST", f"synthetic ({args.records})", "ROC AUC",
         run_anomaly(*synthetic_anomalies(args.records, rng))),
    ]
    head = f"{'model':<24} {'stream':<20} {'kolvane rec/s':>14} {'river rec/s':>12} {'ratio':>7}  {'metric':<9} {'kolvane':>8} {'river':>8}"
    print("one thread each")
    print(head)
    print("-" * len(head))
    for model, stream, metric, (k_rate, r_rate, k_q, r_q) in rows:
        print(f"{model:<24} {stream:<20} {k_rate:>14,.0f} {r_rate:>12,.0f} {k_rate / r_rate:>6.1f}x  "
              f"{metric:<9} {k_q:>8.3f} {r_q:>8.3f}")


if __name__ == "__main__":
    main()
