"""Throughput and quality of Kolvane's Random Cut Forest against rrcf, record by record from Python.

Both forests get the same number of trees and the same points per tree, and see
the same streams in the same order. For each stream: records/s of both, their
ratio, and the ROC AUC of both against the stream's anomaly labels, as the mean
(and spread) over several draws of the stream.

Kolvane scores each record before learning it (predict_one, then learn_one),
from the first record on (outputAfter 1), as rrcf does. rrcf is driven the way
its streaming use goes: each tree keeps a sliding window of the last
`sample_size` points (forget the oldest, insert the new one) and the record's
score is its mean collusive displacement over the trees, right after its
insertion. Records are prepared beforehand for both (InputData objects for
Kolvane, numpy rows for rrcf), so only the learning and scoring calls are timed.

Streams, each drawn anew per repeat:
  synthetic   the stream of the C++ tests: 2-d standard Gaussian points with 20
              far outliers (radius 8) after the first 500 records;
  breast      scikit-learn's breast cancer table: every benign case and 20
              malignant ones, shuffled (features standardised over the table);
  digits      scikit-learn's handwritten digits: every digit but 0, and 30 zeros
              as the anomalies, shuffled (pixel values as they are).
"""
import argparse
import json
import sys
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits
from sklearn.metrics import roc_auc_score

from kolvane_bindings import pellary, tarvel


def kolvane_rcf(n_features, trees, sample_size, time_decay):
    cfg = {"algorithm": "RCF", "rcfConfig": {
        "numberOfTrees": trees, "sampleSize": sample_size, "outputAfter": 1, "timeDecay": time_decay}}
    return tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [cfg]}),
        json.dumps({"numerical": [f"x{i}" for i in range(n_features)]}))


def run_kolvane(X, trees, sample_size, time_decay):
    records = []
    for row in X:
        r = pellary.InputData()
        r.numeric = row.tolist()
        records.append(r)
    model = kolvane_rcf(X.shape[1], trees, sample_size, time_decay)
    scores = []
    t0 = time.perf_counter()
    for r in records:
        scores.append(model.predict_one(r).score())
        model.learn_one(r)
    return len(records) / (time.perf_counter() - t0), scores


rrcf = None  # imported in main(), which says how to install it when it is missing


def run_rrcf(X, trees, sample_size, seed):
    np.random.seed(seed)
    forest = [rrcf.RCTree() for _ in range(trees)]
    rows = [row for row in X.astype(np.float64)]
    scores = []
    t0 = time.perf_counter()
    for i, row in enumerate(rows):
        total = 0.0
        for tree in forest:
            if len(tree.leaves) >= sample_size:
                tree.forget_point(i - sample_size)
            tree.insert_point(row, index=i)
            total += tree.codisp(i)
        scores.append(total / trees)
    return len(rows) / (time.perf_counter() - t0), scores


def synthetic(rng, n=5000, outliers=20):
    X = rng.normal(0.0, 1.0, size=(n, 2)).astype(np.float32)
    y = np.zeros(n, dtype=int)
    at = 500 + rng.choice(n - 500, size=outliers, replace=False)
    angle = rng.uniform(0.0, 2.0 * np.pi, size=outliers)
    X[at] = np.stack([8.0 * np.cos(angle), 8.0 * np.sin(angle)], axis=1)
    y[at] = 1
    return X, y


def shuffled(rng, X, y):
    order = rng.permutation(len(y))
    return X[order].astype(np.float32), y[order]


def breast(rng, anomalies=20):
    bc = load_breast_cancer()
    X = (bc.data - bc.data.mean(axis=0)) / bc.data.std(axis=0)
    malignant = np.flatnonzero(bc.target == 0)
    keep = np.concatenate([np.flatnonzero(bc.target == 1), rng.choice(malignant, size=anomalies, replace=False)])
    return shuffled(rng, X[keep], (bc.target[keep] == 0).astype(int))


def digits(rng, anomalies=30):
    d = load_digits()
    zeros = np.flatnonzero(d.target == 0)
    keep = np.concatenate([np.flatnonzero(d.target != 0), rng.choice(zeros, size=anomalies, replace=False)])
    return shuffled(rng, d.data[keep], (d.target[keep] == 0).astype(int))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--trees", type=int, default=40, help="trees of both forests")
    ap.add_argument("--sample-size", type=int, default=256, help="points per tree of both forests")
    ap.add_argument("--time-decay", type=float, default=None,
                    help="Kolvane's sampler decay (default: 1 / (10 x sample size))")
    ap.add_argument("--repeats", type=int, default=5, help="draws of each stream")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    global rrcf
    try:
        import rrcf
    except ImportError as missing:
        sys.exit(f"rrcf is not installed ({missing}): 'bash bench/run.sh compare_rrcf.py' installs it with the other "
                 "benchmark-only packages of bench/requirements.txt, and runs this script")
    decay = args.time_decay if args.time_decay is not None else 1.0 / (10 * args.sample_size)

    print(f"{args.trees} trees of {args.sample_size} points each; Kolvane time decay {decay:.3g}; "
          f"ROC AUC as mean (sd) over {args.repeats} draws of each stream")
    head = (f"{'stream':<28} {'kolvane rec/s':>14} {'rrcf rec/s':>11} {'ratio':>7}  "
            f"{'AUC kolvane':>15} {'AUC rrcf':>15}")
    print("one thread each")
    print(head)
    print("-" * len(head))
    for name, make in (("synthetic", synthetic), ("breast cancer", breast), ("digits", digits)):
        records = 0
        k_time = r_time = 0.0
        k_auc, r_auc = [], []
        for repeat in range(args.repeats):
            X, y = make(np.random.default_rng(args.seed + repeat))
            k_rate, k_scores = run_kolvane(X, args.trees, args.sample_size, decay)
            r_rate, r_scores = run_rrcf(X, args.trees, args.sample_size, args.seed + repeat)
            records += len(y)
            k_time += len(y) / k_rate
            r_time += len(y) / r_rate
            k_auc.append(roc_auc_score(y, k_scores))
            r_auc.append(roc_auc_score(y, r_scores))
        label = f"{name} ({len(y)} x {X.shape[1]}, {int(y.sum())} out)"
        print(f"{label:<28} {records / k_time:>14,.0f} {records / r_time:>11,.0f} {r_time / k_time:>6.0f}x  "
              f"{np.mean(k_auc):>8.4f} ({np.std(k_auc):.3f}) {np.mean(r_auc):>8.4f} ({np.std(r_auc):.3f})",
              flush=True)


if __name__ == "__main__":
    main()
