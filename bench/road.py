"""Time per record through Python: Kolvane, River and the empty-call floor, side by side.

One record is one predict, one read of the result and one learn:

    Kolvane  model.predict_one(record).predicted_class(); model.learn_one(record)
             (.score() instead of .predicted_class() for the anomaly detector)
    River    model.predict_one(x); model.learn_one(x, y)
             (score_one / learn_one for the anomaly detector)
    floor    the same three Kolvane-shaped calls on bench/road_floor.cpp, whose
             calls do no work: record converted by reference, a new empty
             OutputData returned, its getter read, learn returns at once.

Records are prepared before the clock starts (InputData objects for Kolvane
and the floor, dicts for River), and the first record of each run is driven
before it starts (River builds its half-space trees then). Every cell is a
fresh model driven over the whole stream; each is run --repeats times and the
median is printed, in microseconds per record. The Hoeffding tree also reports its accuracy and the
anomaly detector its ROC AUC, so a faster engine that got worse shows.

Run through bench/road.sh, which builds the modules and lays them out.
"""
import argparse
import json
import statistics
import time

import numpy as np

from kolvane_bindings import pellary, tarvel

HT = dict(delta=1e-7, tau=0.05, grace_period=200)
HST = dict(n_trees=25, height=15, window_size=250)


# ---- models -------------------------------------------------------------------------

def layout(n_features):
    return json.dumps({"numerical": [f"x{i}" for i in range(n_features)]})


def kolvane_tree(n_features):
    cfg = {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
        "delta": HT["delta"], "tau": HT["tau"], "gracePeriod": HT["grace_period"],
        "nClasses": 2, "leafPredMethod": "mc", "splitMethod": "info_gain"}}
    return tarvel.create_model_from_config(json.dumps({"modelConfigs": [cfg]}), layout(n_features))


def kolvane_hst(n_features):
    # The factory puts a MinMax scaler of the whole width in front.
    cfg = {"algorithm": "HST", "hstConfig": {
        "nTrees": HST["n_trees"], "height": HST["height"], "windowSize": HST["window_size"]}}
    return tarvel.create_model_from_config(json.dumps({"modelConfigs": [cfg]}), layout(n_features))


def river_tree(_n_features):
    from river import tree
    return tree.HoeffdingTreeClassifier(split_criterion="info_gain", leaf_prediction="mc", **HT)


def river_hst(_n_features):
    from river import anomaly, compose, preprocessing
    return compose.Pipeline(preprocessing.MinMaxScaler(), anomaly.HalfSpaceTrees(seed=1, **HST))


def floor_model(_n_features):
    import road_floor
    return road_floor.Floor()


# ---- streams ------------------------------------------------------------------------

def classification(n, n_features, rng):
    """Uniform features; the label is a rule over the first four, 5% flipped."""
    X = rng.uniform(0, 1, size=(n, n_features)).astype(np.float32)
    y = ((X[:, 0] > 0.5) & (X[:, 1] < 0.3)) | (X[:, 2] + X[:, 3] > 1.4)
    y ^= rng.uniform(size=n) < 0.05
    return X, y.astype(int)


def anomalies(n, n_features, rng):
    """A tight cloud around 0.5 with 2% uniform outliers (label 1)."""
    X = rng.normal(0.5, 0.08, size=(n, n_features)).astype(np.float32)
    y = (rng.uniform(size=n) < 0.02).astype(int)
    X[y == 1] = rng.uniform(0, 1, size=(int(y.sum()), n_features))
    return X, y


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


# ---- timed loops (identical shapes for Kolvane and the floor) -----------------------------

# The first record is driven before the clock starts: River builds its
# half-space trees on the first learn (several seconds), Kolvane in the factory.

def drive_classifier(model, records):
    out = []
    put, predict, learn = out.append, model.predict_one, model.learn_one
    put(predict(records[0]).predicted_class())
    learn(records[0])
    rest = records[1:]
    t0 = time.perf_counter()
    for r in rest:
        put(predict(r).predicted_class())
        learn(r)
    return time.perf_counter() - t0, out


def drive_detector(model, records):
    out = []
    put, predict, learn = out.append, model.predict_one, model.learn_one
    put(predict(records[0]).score())
    learn(records[0])
    rest = records[1:]
    t0 = time.perf_counter()
    for r in rest:
        put(predict(r).score())
        learn(r)
    return time.perf_counter() - t0, out


def drive_river_classifier(model, dicts, y):
    out = []
    put, predict, learn = out.append, model.predict_one, model.learn_one
    put(predict(dicts[0]))
    learn(dicts[0], y[0])
    rest = list(zip(dicts[1:], y[1:]))
    t0 = time.perf_counter()
    for x, label in rest:
        put(predict(x))
        learn(x, label)
    return time.perf_counter() - t0, out


def drive_river_detector(model, dicts, _y):
    out = []
    put, score, learn = out.append, model.score_one, model.learn_one
    put(score(dicts[0]))
    learn(dicts[0])
    rest = dicts[1:]
    t0 = time.perf_counter()
    for x in rest:
        put(score(x))
        learn(x)
    return time.perf_counter() - t0, out


def accuracy(y, predicted):
    return float(np.mean(np.asarray(predicted, dtype=float) == y))


def roc_auc(y, scores):
    from sklearn.metrics import roc_auc_score
    return float(roc_auc_score(y, scores))


def median_cell(make, drive, data, n_features, repeats, quality, y):
    """Median µs per record over `repeats` fresh models, and the quality of the last run."""
    times = []
    out = None
    for _ in range(repeats):
        model = make(n_features)
        seconds, out = drive(model, *data)
        times.append(seconds / (len(data[0]) - 1) * 1e6)
    return statistics.median(times), (quality(y, out) if quality else None)


# ---- main ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--records", type=int, default=200_000, help="records per stream (default 200000)")
    ap.add_argument("--river-hst-records", type=int, default=20_000,
                    help="records River's half-space trees get (a few ms each; default 20000; "
                         "past the first record its time per record stays level)")
    ap.add_argument("--repeats", type=int, default=3, help="runs per cell, the median is printed (default 3)")
    ap.add_argument("--no-river", action="store_true", help="leave River out")
    args = ap.parse_args()

    try:
        import road_floor  # noqa: F401
        have_floor = True
    except ImportError:
        have_floor = False

    rows = [
        ("Hoeffding tree", 4, classification, kolvane_tree, river_tree, drive_classifier,
         drive_river_classifier, accuracy, args.records),
        ("Hoeffding tree", 30, classification, kolvane_tree, river_tree, drive_classifier,
         drive_river_classifier, accuracy, args.records),
        ("MinMax + HST", 4, anomalies, kolvane_hst, river_hst, drive_detector,
         drive_river_detector, roc_auc, min(args.records, args.river_hst_records)),
    ]

    head = (f"{'model':<16} {'features':>8} {'records':>8}  {'Kolvane µs':>10} {'River µs':>10} "
            f"{'floor µs':>9}  {'K/floor':>7} {'River/K':>7}  {'quality K':>9} {'quality R':>9}")
    print(head)
    print("-" * len(head))
    for name, n_features, stream, make_k, make_r, drive_k, drive_r, quality, river_n in rows:
        rng = np.random.default_rng(7)
        X, y = stream(args.records, n_features, rng)
        records = to_records(X, y)
        k_us, k_q = median_cell(make_k, drive_k, (records,), n_features, args.repeats, quality, y)
        f_us = (median_cell(floor_model, drive_k, (records,), n_features, args.repeats, None, y)[0]
                if have_floor else float("nan"))
        if args.no_river:
            r_us, r_q = float("nan"), float("nan")
        else:
            dicts, yr = to_dicts(X[:river_n]), [int(v) for v in y[:river_n]]
            r_us, r_q = median_cell(make_r, drive_r, (dicts, yr), n_features, args.repeats, quality,
                                    y[:river_n])
        records_text = f"{args.records // 1000}k" if river_n == args.records or args.no_river \
            else f"{args.records // 1000}k/{river_n // 1000}k"
        print(f"{name:<16} {n_features:>8} {records_text:>8}  {k_us:>10.2f} {r_us:>10.2f} {f_us:>9.2f}  "
              f"{k_us / f_us:>6.2f}x {r_us / k_us:>6.1f}x  {k_q:>9.3f} {r_q:>9.3f}", flush=True)
    print()
    print("µs per record (median of %d runs): predict + read the result + learn, records prepared beforehand; "
          "one thread each." % args.repeats)
    print("floor: the same three calls on a do-nothing module (bench/road_floor.cpp)"
          + ("" if have_floor else " -- not built, run bench/road.sh"))
    print("records a/b: Kolvane and the floor got a, River b.")


if __name__ == "__main__":
    main()
