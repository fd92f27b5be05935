"""Aggregated Mondrian Forests of Kolvane against River's, record by record from Python.

For each stream: progressive quality (predict, then learn the record) of both
engines, records/s of predict+learn for both, and their ratio. Classifiers are
scored by accuracy, regressors by mean absolute error. Both engines run the
same settings (River's defaults: 10 trees, step 1, aggregation on, dirichlet
0.5, split_pure off) and get their records prepared beforehand (InputData
objects for Kolvane, dicts for River), so only predict_one + learn_one are
timed.

Kolvane seeds each forest from the clock and River from `seed`, so the small
real streams are run several times (--repeats) and their quality is reported
as mean and spread; the long synthetic streams once.

Where the quality differs, it comes from what a node's split leaves in the
child that takes over the node's old cell. Kolvane's child carries the
node's statistics and box on (class counts or label mean, record count, box).
Probed with three-record streams, River's classifier forest predicts the
prior in that child right after the split (it starts without the counts),
and River's regressor forest gives it the mean including the record that
caused the split. Kolvane rebuilt with an empty old-side child reproduces
River's accuracy on Phishing within noise; with the child's statistics
carried on, trees of Kolvane's classifier that see one label for their first
records sometimes keep one wide cell that no later record can split (a
single tree lands near 0.74 or near 0.85 on Phishing), and on the continuous
synthetic streams Kolvane's forests are the more accurate. Bananas shows it
most: its first three records are of class 0, and as shipped Kolvane's forest
reaches 0.70 against River's 0.89; shuffled (the same records in an order
drawn with a fixed seed), 0.87 to 0.89 by the order against River's 0.89.
split_pure on, or the stream without its first three records, gives 0.89.

Run: python3 bench/compare_river_amf.py [--records N] [--repeats K]
"""
import os

# One BLAS thread: the streams are built with numpy, whose idle BLAS threads
# would otherwise spin beside the timed loops.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import statistics
import time

import numpy as np
from river import datasets, forest
from sklearn.datasets import load_diabetes, make_friedman1

from kolvane_bindings import pellary, tarvel

AMF = dict(n_estimators=10, step=1.0, use_aggregation=True, dirichlet=0.5, split_pure=False)


def layout(n_features):
    return json.dumps({"numerical": [f"x{i}" for i in range(n_features)]})


def kolvane_classifier(n_features, n_classes):
    cfg = {"algorithm": "AMFClassifier", "amfClassifierConfig": {
        "nClasses": n_classes, "nEstimators": AMF["n_estimators"], "step": AMF["step"],
        "useAggregation": AMF["use_aggregation"], "dirichlet": AMF["dirichlet"], "splitPure": AMF["split_pure"]}}
    return tarvel.create_model_from_config(json.dumps({"modelConfigs": [cfg]}), layout(n_features))


def kolvane_regressor(n_features):
    cfg = {"algorithm": "AMFRegressor", "amfRegressorConfig": {
        "nEstimators": AMF["n_estimators"], "step": AMF["step"], "useAggregation": AMF["use_aggregation"],
        "dirichlet": AMF["dirichlet"]}}
    return tarvel.create_model_from_config(json.dumps({"modelConfigs": [cfg]}), layout(n_features))


def river_classifier(seed):
    return forest.AMFClassifier(seed=seed, **AMF)


def river_regressor(seed):
    return forest.AMFRegressor(seed=seed, n_estimators=AMF["n_estimators"], step=AMF["step"],
                               use_aggregation=AMF["use_aggregation"])


def to_records(X, y):
    out = []
    for row, label in zip(X, y):
        r = pellary.InputData()
        r.numeric = [float(v) for v in row]
        r.label = float(label)
        out.append(r)
    return out


def to_dicts(X):
    return [{f"x{i}": float(v) for i, v in enumerate(row)} for row in X]


def run_kolvane(model, recs, classify):
    """(quality, seconds) of one progressive pass."""
    total = 0.0
    t0 = time.perf_counter()
    if classify:
        for r in recs:
            total += model.predict_one(r).predicted_class() == int(r.label)
            model.learn_one(r)
    else:
        for r in recs:
            total += abs(model.predict_one(r).score() - r.label)
            model.learn_one(r)
    return total / len(recs), time.perf_counter() - t0


def run_river(model, dicts, y, classify):
    total = 0.0
    t0 = time.perf_counter()
    if classify:
        for x, label in zip(dicts, y):
            total += model.predict_one(x) == label
            model.learn_one(x, label)
    else:
        for x, label in zip(dicts, y):
            total += abs((model.predict_one(x) or 0.0) - label)
            model.learn_one(x, label)
    return total / len(dicts), time.perf_counter() - t0


def compare(name, X, y, classify, repeats):
    X = np.asarray(X, dtype=np.float32)  # Kolvane's values are floats; River sees the same values
    y = np.asarray(y, dtype=np.int64 if classify else np.float32)
    recs, dicts = to_records(X, y), to_dicts(X)
    labels = [int(v) for v in y] if classify else [float(v) for v in y]
    n_classes = int(max(labels)) + 1 if classify else 0
    k_q, k_t, r_q, r_t = [], [], [], []
    for rep in range(repeats):
        model = kolvane_classifier(X.shape[1], n_classes) if classify else kolvane_regressor(X.shape[1])
        q, t = run_kolvane(model, recs, classify)
        k_q.append(q)
        k_t.append(t)
        model = river_classifier(rep + 1) if classify else river_regressor(rep + 1)
        q, t = run_river(model, dicts, labels, classify)
        r_q.append(q)
        r_t.append(t)
    n = len(recs)
    return dict(name=name, n=n, metric="accuracy" if classify else "MAE", repeats=repeats,
                k_rate=n * repeats / sum(k_t), r_rate=n * repeats / sum(r_t),
                k_q=statistics.mean(k_q), k_sd=statistics.pstdev(k_q),
                r_q=statistics.mean(r_q), r_sd=statistics.pstdev(r_q))


def synthetic_classification(n, rng):
    X = rng.uniform(0, 1, size=(n, 10))
    y = ((X[:, 0] > 0.5) & (X[:, 1] < 0.3)) | (X[:, 2] + X[:, 3] > 1.4)
    flip = rng.uniform(size=n) < 0.05
    return X, (y ^ flip).astype(int)


def stream_of(dataset):
    rows = list(dataset)
    keys = list(rows[0][0])
    return [[x[k] for k in keys] for x, _ in rows], [y for _, y in rows]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--records", type=int, default=100_000, help="length of the synthetic streams")
    ap.add_argument("--repeats", type=int, default=5, help="runs of each engine on the real streams")
    args = ap.parse_args()
    rng = np.random.default_rng(0)

    results = []
    X, y = stream_of(datasets.Phishing())
    results.append(compare("AMFClassifier  Phishing (River)", X, [int(v) for v in y], True, args.repeats))
    X, y = stream_of(datasets.Bananas())
    y = [int(v) for v in y]
    results.append(compare("AMFClassifier  Bananas (River), as shipped", X, y, True, args.repeats))
    order = np.random.default_rng(3).permutation(len(y))
    results.append(compare("AMFClassifier  Bananas (River), shuffled", [X[i] for i in order], [y[i] for i in order],
                           True, args.repeats))
    X, y = synthetic_classification(args.records, rng)
    results.append(compare(f"AMFClassifier  synthetic {args.records // 1000}k", X, y, True, 1))
    X, y = stream_of(datasets.TrumpApproval())
    results.append(compare("AMFRegressor   TrumpApproval (River)", X, y, False, args.repeats))
    d = load_diabetes()
    results.append(compare("AMFRegressor   diabetes (scikit-learn)", d.data, d.target, False, args.repeats))
    X, y = make_friedman1(n_samples=args.records, n_features=10, noise=1.0, random_state=0)
    results.append(compare(f"AMFRegressor   Friedman #1 {args.records // 1000}k", X, y, False, 1))

    print("one thread each")
    print(f"{'stream':42} {'n':>7} {'metric':>8} {'Kolvane':>16} {'River':>16} "
          f"{'Kolvane rec/s':>14} {'River rec/s':>12} {'ratio':>7}")
    for r in results:
        spread = lambda q, sd: f"{q:.4f}" + (f" ±{sd:.4f}" if r["repeats"] > 1 else "")
        print(f"{r['name']:42} {r['n']:>7} {r['metric']:>8} {spread(r['k_q'], r['k_sd']):>16} "
              f"{spread(r['r_q'], r['r_sd']):>16} {r['k_rate']:>14,.0f} {r['r_rate']:>12,.0f} "
              f"{r['k_rate'] / r['r_rate']:>6.1f}x")


if __name__ == "__main__":
    main()
