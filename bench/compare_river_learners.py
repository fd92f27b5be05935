"""Factorization machines, multinomial naive Bayes and SNARIMAX: Kolvane against River.

Same stream, same settings, record by record from Python. For each model:
records/s of predict + learn for both engines, their ratio, and the quality
metric for both (accuracy, MAE, or the MAE of one-step forecasts). For
MultinomialNB the class probabilities of both engines are also compared on
every record whose values were all learned before (where the two formulas
coincide) and the largest difference is printed.

Both engines get their records prepared beforehand (InputData objects for
Kolvane, dicts for River), so only the predict and learn calls are timed.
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
from river import compose, facto, naive_bayes, preprocessing, time_series

from kolvane_bindings import pellary, tarvel

FFM = dict(n_factors=4, l1_weight=0.0, l2_weight=0.001, l1_latent=0.0, l2_latent=0.001, intercept=0.0,
           intercept_lr=0.01, clip_gradient=10.0)


def settle():
    """Before a timed loop: the records made so far stay out of the collector's
    walks, which would otherwise grow with the stream for either engine."""
    gc.collect()
    gc.freeze()


def build(configs, numerical=(), categorical=()):
    return tarvel.create_model_from_config(
        json.dumps({"modelConfigs": configs}),
        json.dumps({"numerical": list(numerical), "categorical": list(categorical)}))


def ffm_config(algorithm):
    member = "ffmClassifierConfig" if algorithm == "FFMClassifier" else "ffmRegressorConfig"
    return {"algorithm": algorithm, member: {
        "nFactors": FFM["n_factors"], "l1Weight": FFM["l1_weight"], "l2Weight": FFM["l2_weight"],
        "l1Latent": FFM["l1_latent"], "l2Latent": FFM["l2_latent"], "intercept": FFM["intercept"],
        "interceptLr": FFM["intercept_lr"], "clipGradient": FFM["clip_gradient"]}}


def river_ffm(kind):
    # Feature names without "_" make every feature its own field, as in Kolvane.
    cls = facto.FFMClassifier if kind == "FFMClassifier" else facto.FFMRegressor
    return compose.Pipeline(preprocessing.MinMaxScaler(), cls(seed=1, **FFM))


def numeric_records(X, y):
    out = []
    for row, label in zip(X, y):
        r = pellary.InputData()
        r.numeric = row.tolist()
        r.label = float(label)
        out.append(r)
    return out


def numeric_dicts(X):
    return [{f"x{i}": float(v) for i, v in enumerate(row)} for row in X]


# ---- factorization machines ---------------------------------------------------------------

def interaction_stream(n, rng, classify):
    X = rng.uniform(0, 1, size=(n, 8)).astype(np.float32)
    signal = 2.0 * X[:, 0] * X[:, 1] - 1.5 * X[:, 2] * X[:, 3] + X[:, 4] - 0.5 + 0.1 * rng.normal(size=n)
    if classify:
        return X, (signal > 0).astype(int)
    return X, (3.0 * signal).astype(np.float32)


def run_ffm(kind, X, y):
    classify = kind == "FFMClassifier"
    recs, dicts = numeric_records(X, y), numeric_dicts(X)
    model = build([ffm_config(kind)], [f"x{i}" for i in range(X.shape[1])])
    # Quality counts from the second record on: River's min-max scaler
    # answers NaN for a record before it has learned one.
    quality = 0.0
    settle()
    t0 = time.perf_counter()
    for i, r in enumerate(recs):
        out = model.predict_one(r)
        if i:
            quality += (out.predicted_class() == int(r.label)) if classify else abs(out.score() - r.label)
        model.learn_one(r)
    k_time = time.perf_counter() - t0
    k_quality = quality / (len(recs) - 1)

    model = river_ffm(kind)
    quality = 0.0
    settle()
    t0 = time.perf_counter()
    for i, (x, label) in enumerate(zip(dicts, y)):
        if classify:
            hit = model.predict_one(x) == bool(label)
            model.learn_one(x, bool(label))
        else:
            hit = abs(model.predict_one(x) - float(label))
            model.learn_one(x, float(label))
        if i:
            quality += hit
    r_time = time.perf_counter() - t0
    return len(recs) / k_time, len(recs) / r_time, k_quality, quality / (len(recs) - 1)


# ---- multinomial naive Bayes --------------------------------------------------------------

def categorical_stream(n, rng, fields=4, values=12, classes=3):
    """Records drawn from a naive Bayes model: each class prefers its own values
    in every field. Field f's value v is the key f * 100 + v, so no two fields
    share a key."""
    prefs = rng.dirichlet(np.full(values, 0.3), size=(classes, fields))
    labels = rng.choice(classes, size=n, p=[0.5, 0.3, 0.2])
    rows = np.empty((n, fields), dtype=np.int64)
    for f in range(fields):
        for c in range(classes):
            idx = np.where(labels == c)[0]
            rows[idx, f] = rng.choice(values, size=len(idx), p=prefs[c, f]) + 100 * f
    return rows, labels


def run_multinomial(rows, labels, classes=3):
    recs = []
    for row, label in zip(rows, labels):
        r = pellary.InputData()
        r.categ = row.tolist()
        r.label = float(label)
        recs.append(r)
    dicts = [{f"c{v}": 1 for v in row} for row in rows]
    fields = [f"f{i}" for i in range(rows.shape[1])]

    def kolvane():
        return build([{"algorithm": "MultinomialNB", "multinomialConfig": {"nClasses": classes, "alpha": 1.0}}],
                     categorical=fields)

    def river():
        return naive_bayes.MultinomialNB(alpha=1.0)

    model = kolvane()
    hits = 0
    settle()
    t0 = time.perf_counter()
    for r in recs:
        hits += model.predict_one(r).predicted_class() == int(r.label)
        model.learn_one(r)
    k_time = time.perf_counter() - t0
    k_acc = hits / len(recs)

    model = river()
    hits = 0
    settle()
    t0 = time.perf_counter()
    for x, label in zip(dicts, labels):
        proba = model.predict_proba_one(x)
        hits += bool(proba) and max(proba, key=proba.get) == label
        model.learn_one(x, int(label))
    r_time = time.perf_counter() - t0

    # Untimed: the probabilities of both, where the formulas coincide: every
    # value of the record learned before (River also scores unseen values),
    # and every class seen.
    ours, theirs = kolvane(), river()
    seen, seen_classes, worst, compared = set(), set(), 0.0, 0
    for r, x, row, label in zip(recs, dicts, rows, labels):
        kp = ours.predict_one(r).class_probabilities
        rp = theirs.predict_proba_one(x)
        if len(seen_classes) == classes and all(v in seen for v in row):
            worst = max(worst, max(abs(kp[c] - rp.get(c, 0.0)) for c in range(classes)))
            compared += 1
        ours.learn_one(r)
        theirs.learn_one(x, int(label))
        seen.update(row.tolist())
        seen_classes.add(int(label))
    return len(recs) / k_time, len(recs) / r_time, k_acc, hits / len(recs), worst, compared


# ---- SNARIMAX -----------------------------------------------------------------------------

SNARIMAX = dict(p=2, d=1, q=1, m=12, sp=0, sd=1, sq=0)


def seasonal_series(n, rng):
    t = np.arange(n)
    return (0.05 * t + 10.0 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.5, size=n)).astype(np.float32)


def run_snarimax(series):
    # Both get two exogenous values, the phase in the season and the time:
    # River's factorization machines cannot score a record of fewer than two
    # features (which its SNARIMAX hands them before it has lags), and its
    # min-max scaler turns a constant feature into NaN.
    n = len(series)
    exogenous = [{"phase": (i % 12) / 11.0, "time": i / n} for i in range(n)]
    recs = []
    for x, y in zip(exogenous, series):
        r = pellary.InputData()
        r.numeric = list(x.values())
        r.label = float(y)
        recs.append(r)
    snarimax = {"algorithm": "SNARIMAX", "snarimaxConfig": dict(horizon=1, **SNARIMAX)}
    model = build([snarimax, ffm_config("FFMRegressor")], list(exogenous[0]))
    errors, last_errors = 0.0, 0.0
    skip = 100
    settle()
    t0 = time.perf_counter()
    for i, r in enumerate(recs):
        if i >= skip:
            errors += abs(model.predict_one(r).score() - r.label)
        model.learn_one(r)
    k_time = time.perf_counter() - t0
    k_mae = errors / (len(recs) - skip)

    # River's min-max scaler inside its SNARIMAX answers NaN for every
    # forecast, so River's child is its FFM regressor alone; Kolvane's row
    # always scales in front of its FFM.
    model = time_series.SNARIMAX(regressor=facto.FFMRegressor(seed=1, **FFM), **SNARIMAX)
    errors = 0.0
    settle()
    t0 = time.perf_counter()
    for i, (x, y) in enumerate(zip(exogenous, series)):
        if i >= skip:
            errors += abs(model.forecast(horizon=1, xs=[x])[0] - float(y))
        model.learn_one(float(y), x=x)
    r_time = time.perf_counter() - t0
    r_mae = errors / (len(recs) - skip)
    for i in range(skip, len(series)):
        last_errors += abs(float(series[i]) - float(series[i - 1]))
    return len(recs) / k_time, len(recs) / r_time, k_mae, r_mae, last_errors / (len(series) - skip)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--records", type=int, default=20_000, help="length of each stream")
    args = ap.parse_args()
    rng = np.random.default_rng(12)
    n = args.records

    rows = [
        ("FFMClassifier", "8 features", "accuracy", run_ffm("FFMClassifier", *interaction_stream(n, rng, True))),
        ("FFMRegressor", "8 features", "MAE", run_ffm("FFMRegressor", *interaction_stream(n, rng, False))),
    ]
    nb = run_multinomial(*categorical_stream(n, rng))
    rows.append(("MultinomialNB", "4 fields, 3 classes", "accuracy", nb[:4]))
    sn = run_snarimax(seasonal_series(n, rng))
    rows.append(("SNARIMAX + FFMRegressor", "season 12, trend", "MAE", sn[:4]))

    head = (f"{'model':<24} {'stream':<20} {'kolvane rec/s':>14} {'river rec/s':>12} {'ratio':>7}  "
            f"{'metric':<9} {'kolvane':>8} {'river':>8}")
    print(f"{n} records per stream, one thread each")
    print(head)
    print("-" * len(head))
    for model, stream, metric, (k_rate, r_rate, k_q, r_q) in rows:
        print(f"{model:<24} {stream:<20} {k_rate:>14,.0f} {r_rate:>12,.0f} {k_rate / r_rate:>6.1f}x  "
              f"{metric:<9} {k_q:>8.3f} {r_q:>8.3f}")
    print(f"MultinomialNB: largest probability difference {nb[4]:.2e} over {nb[5]} records "
          "whose values were all learned before")
    print(f"SNARIMAX: MAE of the last value as the forecast {sn[4]:.3f}")


if __name__ == "__main__":
    main()
