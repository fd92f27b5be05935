"""Hoeffding trees and stochastic gradient trees against River, record by record from Python.

For each model and stream: progressive quality (accuracy for the classifier,
MAE for the regressors; each record is predicted before it is learned) and
records/s of predict_one + learn_one for both engines, and their ratio.
Records are prepared beforehand (InputData objects for Kolvane, dicts for
River), so only the two calls are timed; with --build-in-loop the classifier
table builds each record inside the timed loop instead (an InputData, a dict,
from the same list of values), as a caller streaming rows would.

Matched settings: the same grace period, delta, tau, lambda and gamma; River's
Hoeffding tree regressor predicts the leaf mean (leaf_prediction="mean") and
keeps exact per-value statistics (EBSTSplitter), as Kolvane's does; both
gradient trees sit behind a min-max scaler (Kolvane's factory puts one in
front of them). River's gradient trees bin values (their default dynamic
quantizer); Kolvane's keep one bin per distinct value.

The Hoeffding tree classifier runs on multi-class streams, with either split
criterion and River's default (Gaussian) splitter: a covtype-like stream (7
classes, the ensembles' benchmark's), and streams of class prototypes in 12
dimensions with 2, 4, 7 and 10 classes (the class-count sweep).

The classifier table's last column, "River ahead", is River's accuracy less
Kolvane's in points, from the two accuracies of that run. Where they differ,
two causes are known. River's Hoeffding bound counts the weight a leaf
inherits from its parent's split (its starting class counts), Kolvane's counts
what the leaf learned since its creation, as the engine defines it. Kolvane's
deeper leaves so wait longer before they split, the more so the wider the
criterion's range: log2(classes) for info_gain (2.8 bits for 7 classes; River
takes log2 of the classes present at the leaf) against 1 - 1/classes for Gini
(River: 1, so Kolvane's Gini splits sooner). And River's Gaussian splitter
takes its thresholds from a normal fit per class, which suits a stream of
Gaussian prototypes, where Kolvane tries the exact values seen.

The "call floor" line times the same two calls on a Kolvane regressor built
for records without fields: what the bindings cost with no learning at all.
"""
import os

# One BLAS thread: the streams are built with numpy, whose idle BLAS threads
# would otherwise spin beside the timed loops.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import time

import numpy as np
from river import compose, datasets, preprocessing, tree

from kolvane_bindings import pellary, tarvel

HTR = dict(grace_period=200, delta=1e-7, tau=0.05)
HTC = dict(grace_period=100, delta=1e-5, tau=0.05)
SGT = dict(grace_period=200, delta=1e-7, lambda_value=0.1, gamma=1.0)


# ---- models -------------------------------------------------------------------------------

def kolvane(algorithm, member, settings, n_features):
    cfg = {"algorithm": algorithm, member: settings}
    return tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [cfg]}),
        json.dumps({"numerical": [f"x{i}" for i in range(n_features)]}))


def kolvane_htr(n_features):
    return kolvane("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", {
        "delta": HTR["delta"], "tau": HTR["tau"], "gracePeriod": HTR["grace_period"], "leafPredMethod": "mean"},
        n_features)


def kolvane_sgt(kind, n_features):
    member = "sgtClassifierConfig" if kind == "SGTClassifier" else "sgtRegressorConfig"
    return kolvane(kind, member, {"delta": SGT["delta"], "gracePeriod": SGT["grace_period"],
                                  "lambda": SGT["lambda_value"], "gamma": SGT["gamma"]}, n_features)


def kolvane_htc(criterion, n_features, n_classes):
    return kolvane("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", {
        "delta": HTC["delta"], "tau": HTC["tau"], "gracePeriod": HTC["grace_period"], "nClasses": n_classes,
        "leafPredMethod": "mc", "splitMethod": criterion}, n_features)


def river_htc(criterion):
    return tree.HoeffdingTreeClassifier(split_criterion=criterion, leaf_prediction="mc", **HTC)


def river_htr():
    return tree.HoeffdingTreeRegressor(leaf_prediction="mean", splitter=tree.splitter.EBSTSplitter(), **HTR)


def river_sgt(kind):
    model = tree.SGTClassifier(**SGT) if kind == "SGTClassifier" else tree.SGTRegressor(**SGT)
    return compose.Pipeline(preprocessing.MinMaxScaler(), model)


# ---- streams --------------------------------------------------------------------------------

def from_river(dataset, limit=None):
    X, y = [], []
    for i, (x, label) in enumerate(dataset):
        if limit is not None and i >= limit:
            break
        X.append([float(v) for v in x.values()])
        y.append(float(label))
    return np.array(X, dtype=np.float64), np.array(y, dtype=np.float64)


def friedman(n, seed):
    """Friedman #1: ten uniform features, five of them informative, unit noise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 10))
    y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
         + rng.normal(size=n))
    return X, y


def friedman_classes(n, seed):
    """Friedman #1 thresholded at its median: a balanced binary stream."""
    X, y = friedman(n, seed)
    return X, (y > np.median(y)).astype(np.float64)


def covtype_like(n):
    """The 7-class stream of compare_river_ensembles.py."""
    from sklearn.datasets import make_classification
    X, y = make_classification(n_samples=n, n_features=10, n_informative=7, n_redundant=2, n_classes=7,
                               n_clusters_per_class=2, weights=[0.36, 0.49, 0.06, 0.005, 0.016, 0.03, 0.039],
                               flip_y=0.02, random_state=7)
    return X, y.astype(np.float64)


def prototypes(n, n_classes, seed, n_features=12):
    """Each class a random prototype in 12 dimensions; records are prototypes plus unit Gaussian noise."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=1.5, size=(n_classes, n_features))
    y = rng.integers(0, n_classes, size=n)
    return centers[y] + rng.normal(size=(n, n_features)), y.astype(np.float64)


def to_records(X, y):
    out = []
    for row, label in zip(X, y):
        r = pellary.InputData()
        r.numeric = row.astype(np.float32).tolist()
        r.label = float(label)
        out.append(r)
    return out


def to_dicts(X):
    return [{f"x{i}": float(v) for i, v in enumerate(row)} for row in X]


# ---- runs -----------------------------------------------------------------------------------

def run_kolvane(model, records, classify):
    hits, errors = 0, 0.0
    start = time.perf_counter()
    for r in records:
        out = model.predict_one(r)
        if classify:
            hits += out.predicted_class() == int(r.label)
        else:
            errors += abs(out.score() - r.label)
        model.learn_one(r)
    elapsed = time.perf_counter() - start
    return (hits if classify else errors) / len(records), len(records) / elapsed


def run_river(model, dicts, y, classify):
    hits, errors = 0, 0.0
    start = time.perf_counter()
    for x, label in zip(dicts, y):
        if classify:
            p = model.predict_one(x)
            hits += int(bool(p)) == int(label)
            model.learn_one(x, bool(label))
        else:
            p = model.predict_one(x)
            errors += abs((p or 0.0) - label)
            model.learn_one(x, label)
    elapsed = time.perf_counter() - start
    return (hits if classify else errors) / len(y), len(y) / elapsed


def run_kolvane_rows(model, rows, y):
    """As run_kolvane for a classifier, each record built inside the timed loop."""
    hits = 0
    start = time.perf_counter()
    for row, label in zip(rows, y):
        r = pellary.InputData()
        r.numeric = row
        r.label = label
        hits += model.predict_one(r).predicted_class() == int(label)
        model.learn_one(r)
    return hits / len(y), len(y) / (time.perf_counter() - start)


def run_river_rows(model, rows, y):
    """As run_river_classes, each record built inside the timed loop."""
    hits = 0
    start = time.perf_counter()
    for row, label in zip(rows, y):
        x = {f"x{i}": v for i, v in enumerate(row)}
        hits += model.predict_one(x) == int(label)
        model.learn_one(x, int(label))
    return hits / len(y), len(y) / (time.perf_counter() - start)


def run_river_classes(model, dicts, y):
    hits = 0
    start = time.perf_counter()
    for x, label in zip(dicts, y):
        hits += model.predict_one(x) == int(label)
        model.learn_one(x, int(label))
    elapsed = time.perf_counter() - start
    return hits / len(y), len(y) / elapsed


def call_floor(n):
    model = kolvane_htr(0)
    records = to_records(np.zeros((n, 0)), np.zeros(n))
    start = time.perf_counter()
    for r in records:
        model.predict_one(r)
        model.learn_one(r)
    return n / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000, help="records of each synthetic stream")
    ap.add_argument("--classes-n", type=int, default=60_000, help="records of each multi-class stream")
    ap.add_argument("--only", choices=["regressors", "classifier"], help="run one part only")
    ap.add_argument("--build-in-loop", action="store_true",
                    help="classifier table: build each record inside the timed loop")
    ap.add_argument("--repeats", type=int, default=3,
                    help="classifier table: runs of each engine, alternating; the best rate is shown")
    ap.add_argument("--classes", help="classifier table: only these class counts of the prototype streams "
                                      "(comma-separated; 7 also runs the covtype-like stream)")
    args = ap.parse_args()
    if args.only != "regressors":
        counts = [int(c) for c in args.classes.split(",")] if args.classes else [2, 4, 7, 10]
        classifier_table(args.classes_n, args.build_in_loop, counts, args.repeats)
    if args.only == "classifier":
        return

    phishing = from_river(datasets.Phishing())
    trump = from_river(datasets.TrumpApproval())
    streams = {
        "Phishing (1250, real)": phishing,
        "TrumpApproval (1001, real)": trump,
        f"Friedman #1 ({args.n}, synthetic)": friedman(args.n, 42),
        f"Friedman #1 > median ({args.n}, synthetic)": friedman_classes(args.n, 43),
    }
    plan = [
        ("HoeffdingTreeRegressor", "TrumpApproval (1001, real)"),
        ("HoeffdingTreeRegressor", f"Friedman #1 ({args.n}, synthetic)"),
        ("SGTRegressor", "TrumpApproval (1001, real)"),
        ("SGTRegressor", f"Friedman #1 ({args.n}, synthetic)"),
        ("SGTClassifier", "Phishing (1250, real)"),
        ("SGTClassifier", f"Friedman #1 > median ({args.n}, synthetic)"),
    ]
    header = f"{'model':<24}{'stream':<38}{'metric':<9}{'Kolvane':>10}{'River':>10}" \
             f"{'Kolvane rec/s':>15}{'River rec/s':>13}{'ratio':>8}"
    print("one thread each")
    print(header)
    print("-" * len(header))
    for name, stream in plan:
        X, y = streams[stream]
        classify = name == "SGTClassifier"
        if name == "HoeffdingTreeRegressor":
            ours, theirs = kolvane_htr(X.shape[1]), river_htr()
        else:
            ours, theirs = kolvane_sgt(name, X.shape[1]), river_sgt(name)
        q_k, s_k = run_kolvane(ours, to_records(X, y), classify)
        q_r, s_r = run_river(theirs, to_dicts(X), y, classify)
        metric = "accuracy" if classify else "MAE"
        fmt = (lambda q: f"{100 * q:9.2f}%") if classify else (lambda q: f"{q:10.4f}")
        print(f"{name:<24}{stream:<38}{metric:<9}{fmt(q_k)}{fmt(q_r)}{s_k:15,.0f}{s_r:13,.0f}{s_k / s_r:7.1f}x",
              flush=True)
    print(f"\ncall floor (predict_one + learn_one on a model without fields): {call_floor(200_000):,.0f} rec/s")


def classifier_table(n, build_in_loop, class_counts, repeats):
    streams = [(f"covtype-like 7 cl ({n})", *covtype_like(n), 7)] if 7 in class_counts else []
    for n_classes in class_counts:
        streams.append((f"prototypes {n_classes} cl ({n})", *prototypes(n, n_classes, 40 + n_classes), n_classes))
    header = f"{'HoeffdingTreeClassifier':<24}{'stream':<28}{'Kolvane acc':>12}{'River acc':>10}" \
             f"{'Kolvane rec/s':>15}{'River rec/s':>13}{'ratio':>8}{'River ahead':>13}"
    print(header)
    print(("records built inside the timed loop" if build_in_loop else "records prepared beforehand")
          + f"; rates: the best of {repeats} runs"
          + "\n" + "-" * len(header))
    for name, X, y, n_classes in streams:
        for criterion in ("gini", "info_gain"):
            # Both engines are deterministic: every run scores the same; the
            # best rate of the runs is the one least disturbed by the machine.
            s_k = s_r = 0.0
            for _ in range(repeats):
                ours = kolvane_htc(criterion, X.shape[1], n_classes)
                if build_in_loop:
                    rows, labels = X.tolist(), y.tolist()
                    q_k, k = run_kolvane_rows(ours, rows, labels)
                    q_r, r = run_river_rows(river_htc(criterion), rows, labels)
                else:
                    q_k, k = run_kolvane(ours, to_records(X, y), True)
                    q_r, r = run_river_classes(river_htc(criterion), to_dicts(X), y)
                s_k, s_r = max(s_k, k), max(s_r, r)
            print(f"{criterion:<24}{name:<28}{100 * q_k:11.2f}%{100 * q_r:9.2f}%{s_k:15,.0f}{s_r:13,.0f}"
                  f"{s_k / s_r:7.1f}x{100 * (q_r - q_k):+10.1f} pt", flush=True)
    print()


if __name__ == "__main__":
    main()
