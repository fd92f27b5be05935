"""Bandit model selection against River, record by record from Python.

Kolvane's BanditModelSelection and River's model_selection.BanditClassifier,
each over three Hoeffding tree classifiers of matched settings (the same
grace period, delta and tau, majority-class leaves; split criteria
info_gain, gini and hellinger), rewarded by accuracy, for each of Kolvane's bandits against River's nearest
policy (UCB / UCB, EpsGreedy / EpsilonGreedy; GaussianTS / UCB, as River's
Thompson sampling cannot take a metric as its reward object).

The two differ in how much each record costs, by design: Kolvane's selection
lets every child predict each labelled record (every arm is rewarded on
every record) and then one child learns it; River's rewards and trains only
the arm its policy pulls. So the records/s compare the whole selection step
as each engine defines it.

Streams: River's bundled Phishing (binary) and a four-class synthetic
stream from scikit-learn's make_classification (ten features, seed 1). Each record is predicted before
it is learned (progressive accuracy). Records are prepared beforehand
(InputData objects for Kolvane, dicts for River), so only the two calls are
timed.
"""
import os

# One BLAS thread: the streams are built with numpy, whose idle BLAS threads
# would otherwise spin beside the timed loops.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import gc
import json
import time

import numpy as np
from river import bandit, datasets, metrics, model_selection, tree
from sklearn.datasets import make_classification

from kolvane_bindings import pellary, tarvel

HT = dict(delta=1e-7, tau=0.05, grace_period=200)
CRITERIA = ("info_gain", "gini", "hellinger")


def kolvane_selection(n_features, n_classes, policy):
    children = [{"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
        "delta": HT["delta"], "tau": HT["tau"], "gracePeriod": HT["grace_period"], "nClasses": n_classes,
        "leafPredMethod": "mc", "splitMethod": c}} for c in CRITERIA]
    root = {"algorithm": "BanditModelSelection",
            "banditModelSelectionConfig": {"bandit": policy, "metricName": "WindowedAccuracy"}}
    return tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [root] + children}),
        json.dumps({"numerical": [f"x{i}" for i in range(n_features)]}))


# Each Kolvane bandit and River's nearest policy.
POLICIES = {
    "UCB": lambda: bandit.UCB(delta=1.0, seed=1),
    "EpsGreedy": lambda: bandit.EpsilonGreedy(epsilon=0.5, decay=0.01, seed=1),
    # River's Thompson sampling draws from a distribution as its reward
    # object, and its bandit selection replaces that object with the metric,
    # so UCB stands in.
    "GaussianTS": lambda: bandit.UCB(delta=1.0, seed=1),
}


def river_selection(policy):
    models = [tree.HoeffdingTreeClassifier(split_criterion=c, leaf_prediction="mc", **HT) for c in CRITERIA]
    return model_selection.BanditClassifier(models, metric=metrics.Accuracy(), policy=POLICIES[policy]())


def phishing():
    X, y = [], []
    for x, label in datasets.Phishing():
        X.append([float(v) for v in x.values()])
        y.append(int(label))
    return np.array(X), np.array(y), 2


def synthetic(n):
    X, y = make_classification(n_samples=n, n_features=10, n_informative=6, n_redundant=2, n_classes=4,
                               n_clusters_per_class=2, random_state=1)
    return X, y.astype(int), 4


def settle():
    gc.collect()
    gc.freeze()


def run_kolvane(model, X, y):
    records = []
    for row, label in zip(X, y):
        r = pellary.InputData()
        r.numeric = row.astype(np.float32).tolist()
        r.label = float(label)
        records.append(r)
    settle()
    hits = 0
    start = time.perf_counter()
    for r, label in zip(records, y):
        hits += model.predict_one(r).predicted_class() == label
        model.learn_one(r)
    elapsed = time.perf_counter() - start
    gc.unfreeze()
    return hits / len(y), len(y) / elapsed


def run_river(model, X, y, binary):
    dicts = [{f"x{i}": float(v) for i, v in enumerate(row)} for row in X]
    labels = [bool(v) if binary else int(v) for v in y]
    settle()
    hits = 0
    start = time.perf_counter()
    for x, label in zip(dicts, labels):
        p = model.predict_one(x)
        hits += p == label
        model.learn_one(x, label)
    elapsed = time.perf_counter() - start
    gc.unfreeze()
    return hits / len(y), len(y) / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="passes over each stream (the best is kept)")
    parser.add_argument("--records", type=int, default=20000, help="records of the synthetic stream")
    args = parser.parse_args()
    rows = []
    streams = (("Phishing (1250)", phishing()), (f"synthetic ({args.records}, 4 classes)", synthetic(args.records)))
    for name, (X, y, n_classes) in streams:
        for policy in POLICIES:
            best_k = best_r = None
            for _ in range(args.repeat):
                k = run_kolvane(kolvane_selection(X.shape[1], n_classes, policy), X, y)
                r = run_river(river_selection(policy), X, y, n_classes == 2)
                best_k = k if best_k is None or k[1] > best_k[1] else best_k
                best_r = r if best_r is None or r[1] > best_r[1] else best_r
            rows.append((f"{name}, {policy}", best_k, best_r))
    print("one thread each")
    print(f"{'bandit selection over 3 trees':<46}{'Kolvane acc':>12}{'River acc':>11}"
          f"{'Kolvane rec/s':>15}{'River rec/s':>13}{'ratio':>8}")
    for name, (ka, ks), (ra, rs) in rows:
        print(f"{name:<46}{ka:>12.4f}{ra:>11.4f}{ks:>15.0f}{rs:>13.0f}{ks / rs:>7.1f}x")

if __name__ == "__main__":
    main()
