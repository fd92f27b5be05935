"""Bagging, boosting and one-vs-rest of Kolvane against River, record by record.

Both engines run the same ensembles over a Hoeffding tree base with the same
settings on the same streams: River's bundled Phishing (binary), scikit-learn's
bundled digits (10 classes) and a covtype-like synthetic stream (7 classes).
Where the accuracy on a multi-class stream differs, see compare_river_trees.py:
River's trees count a leaf's inherited weight in their Hoeffding bound, the
engine's only what the leaf learned itself, so its members' deeper leaves
split later (the more so as bagging has each member learn a record about w
times).
For each: prequential accuracy (predict, then learn) and records/s of
predict+learn for both engines, and the throughput ratio. Records are prepared
beforehand for both (InputData objects, dicts), so only the model calls are
timed; with --build-in-loop each record is built inside the timed loop
instead, from the same list of values. A fourth stream, class prototypes in
12 dimensions (7 classes, compare_river_trees.py's), runs when asked for.
"""
import os

# One BLAS thread: the streams are built with numpy, whose idle BLAS threads
# would otherwise spin beside the timed loops.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import time

import numpy as np
from river import datasets, ensemble, multiclass, tree
from sklearn.datasets import load_digits, make_classification

from kolvane_bindings import pellary, tarvel

HT = dict(delta=1e-5, tau=0.05, grace_period=100)
N_MODELS = 10
W = 6.0
SEED = 1


def kolvane_tree_config(n_classes):
    return {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
        "delta": HT["delta"], "tau": HT["tau"], "gracePeriod": HT["grace_period"],
        "nClasses": n_classes, "leafPredMethod": "mc", "splitMethod": "info_gain"}}


def kolvane_model(kind, n_features, n_classes):
    if kind == "bagging":
        head = {"algorithm": "LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig": {
            "nModels": N_MODELS, "nClasses": n_classes, "w": W, "baggingMethod": "bag", "seed": SEED}}
        nodes = [head, kolvane_tree_config(n_classes)]
    elif kind == "boosting":
        head = {"algorithm": "AdaBoostClassifier", "adaboostClassifierConfig": {
            "nModels": N_MODELS, "nClasses": n_classes, "seed": SEED}}
        nodes = [head, kolvane_tree_config(n_classes)]
    else:
        head = {"algorithm": "OVR", "ovrModelSelectionConfig": {"nClasses": n_classes}}
        nodes = [head, kolvane_tree_config(2)]
    return tarvel.create_model_from_config(
        json.dumps({"modelConfigs": nodes}),
        json.dumps({"numerical": [f"x{i}" for i in range(n_features)]}))


def river_tree():
    return tree.HoeffdingTreeClassifier(split_criterion="info_gain", leaf_prediction="mc", **HT)


def river_model(kind):
    if kind == "bagging":
        return ensemble.LeveragingBaggingClassifier(model=river_tree(), n_models=N_MODELS, w=W, bagging_method="bag",
                                                    seed=SEED)
    if kind == "boosting":
        return ensemble.AdaBoostClassifier(model=river_tree(), n_models=N_MODELS, seed=SEED)
    return multiclass.OneVsRestClassifier(classifier=river_tree())


def phishing():
    rows = list(datasets.Phishing())
    keys = list(rows[0][0].keys())
    X = np.array([[float(x[k]) for k in keys] for x, _ in rows])
    y = np.array([int(label) for _, label in rows])
    return X, y, 2


def digits():
    # The bundled images come nearly in class order (0, 1, ..., 9, 0, ...);
    # one fixed shuffle makes a stream a majority vote cannot follow by luck.
    d = load_digits()
    order = np.random.default_rng(3).permutation(len(d.target))
    return d.data[order].astype(float), d.target[order].astype(int), 10


def covtype_like(n):
    X, y = make_classification(n_samples=n, n_features=10, n_informative=7, n_redundant=2, n_classes=7,
                               n_clusters_per_class=2, weights=[0.36, 0.49, 0.06, 0.005, 0.016, 0.03, 0.039],
                               flip_y=0.02, random_state=7)
    return X, y.astype(int), 7


def prototypes(n, n_classes=7, seed=47, n_features=12):
    """Each class a random prototype in 12 dimensions; records are prototypes plus unit Gaussian noise."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=1.5, size=(n_classes, n_features))
    y = rng.integers(0, n_classes, size=n)
    return centers[y] + rng.normal(size=(n, n_features)), y.astype(int), n_classes


def run_kolvane(kind, X, y, n_classes, build_in_loop):
    model = kolvane_model(kind, X.shape[1], n_classes)
    hits = 0
    if build_in_loop:
        rows, labels = X.tolist(), y.tolist()
        t0 = time.perf_counter()
        for row, label in zip(rows, labels):
            r = pellary.InputData()
            r.numeric = row
            r.label = label
            hits += model.predict_one(r).predicted_class() == label
            model.learn_one(r)
    else:
        records = []
        for row, label in zip(X, y):
            r = pellary.InputData()
            r.numeric = row.tolist()
            r.label = float(label)
            records.append(r)
        t0 = time.perf_counter()
        for r in records:
            hits += model.predict_one(r).predicted_class() == int(r.label)
            model.learn_one(r)
    return len(y) / (time.perf_counter() - t0), hits / len(y)


def run_river(kind, X, y, build_in_loop):
    model = river_model(kind)
    hits = 0
    if build_in_loop:
        rows, labels = X.tolist(), y.tolist()
        t0 = time.perf_counter()
        for row, label in zip(rows, labels):
            x = {f"x{i}": v for i, v in enumerate(row)}
            hits += model.predict_one(x) == label
            model.learn_one(x, label)
    else:
        dicts = [{f"x{i}": float(v) for i, v in enumerate(row)} for row in X]
        t0 = time.perf_counter()
        for x, label in zip(dicts, y):
            hits += model.predict_one(x) == label
            model.learn_one(x, int(label))
    return len(y) / (time.perf_counter() - t0), hits / len(y)


def run(kind, X, y, n_classes, build_in_loop, repeats):
    # Both engines are deterministic: every run scores the same; the best
    # rate of the runs is the one least disturbed by the machine.
    k_rate = r_rate = 0.0
    for _ in range(repeats):
        k, k_acc = run_kolvane(kind, X, y, n_classes, build_in_loop)
        r, r_acc = run_river(kind, X, y, build_in_loop)
        k_rate, r_rate = max(k_rate, k), max(r_rate, r)
    return k_rate, r_rate, k_acc, r_acc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--synthetic", type=int, default=20000, help="records of the covtype-like stream")
    parser.add_argument("--only", choices=["bagging", "boosting", "ovr"], help="run one ensemble only")
    parser.add_argument("--stream", choices=["phishing", "digits", "covtype-like", "prototypes"],
                        help="run one stream only (prototypes runs only when named)")
    parser.add_argument("--build-in-loop", action="store_true", help="build each record inside the timed loop")
    parser.add_argument("--repeats", type=int, default=1, help="runs of each engine; the best rate is shown")
    args = parser.parse_args()
    streams = [("phishing", phishing), ("digits", digits), ("covtype-like", lambda: covtype_like(args.synthetic)),
               ("prototypes", lambda: prototypes(args.synthetic))]
    streams = [(name, make()) for name, make in streams
               if args.stream == name or (args.stream is None and name != "prototypes")]
    kinds = [args.only] if args.only else ["bagging", "boosting", "ovr"]
    print("one thread each")
    print(f"{'ensemble':<10} {'stream':<14} {'records':>8} {'kolvane rec/s':>14} {'river rec/s':>12} {'ratio':>7} "
          f"{'kolvane acc':>12} {'river acc':>10}")
    for kind in kinds:
        for name, (X, y, n_classes) in streams:
            k_rate, r_rate, k_acc, r_acc = run(kind, X, y, n_classes, args.build_in_loop, args.repeats)
            print(f"{kind:<10} {name:<14} {len(y):>8} {k_rate:>14.0f} {r_rate:>12.0f} {k_rate / r_rate:>7.1f} "
                  f"{k_acc:>12.4f} {r_acc:>10.4f}", flush=True)


if __name__ == "__main__":
    main()
