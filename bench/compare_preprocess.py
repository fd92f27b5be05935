"""Throughput of Kolvane's encoders and scalers against River's, and MStream on
a stream with bursts, record by record from Python.

The stream: a source / destination / port triple of categories and two
numerics, 100k records, 100 records per tick; in a few ticks a new
source/destination pair floods in.

Encoders and scalers: each Kolvane preprocessor sits in front of the
cheapest model there is (a one-node half-space tree), so a learn_one call
runs the preprocessor, the model's min-max scaler and the model; River runs
the transformer alone (learn_one, then transform_one). Records are prepared
beforehand for both (InputData objects, dicts), so only the calls are timed.
With --engine-bench (the preprocess_bench program of bench/CMakeLists.txt),
the same stream is also learned inside the engine without Python, each
preprocessor alone, and its records/s and ratio to River are printed too.

MStream: each record is scored, then learned; the ROC AUC of the scores
against the burst labels. River has no multi-aspect stream detector, so that
row has no peer.
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np
from river import feature_extraction, preprocessing, stats
from sklearn.metrics import roc_auc_score

from kolvane_bindings import pellary, tarvel

N_HOSTS, N_PORTS, PER_TICK = 50, 10, 100
CHEAP_MODEL = {"algorithm": "HST", "hstConfig": {"nTrees": 1, "height": 0, "windowSize": 1 << 30}}


def burst_stream(n, rng):
    """(source, destination, port, size, duration, tick, is_burst, label) columns."""
    ticks = np.arange(n) // PER_TICK
    burst = (ticks > 20) & (ticks % 37 == 0) & (np.arange(n) % 2 == 0)
    src = rng.integers(0, N_HOSTS, n)
    dst = rng.integers(0, N_HOSTS, n)
    port = rng.integers(0, N_PORTS, n)
    size = rng.normal(0.3, 0.05, n)
    duration = rng.normal(0.5, 0.1, n)
    src[burst], dst[burst], port[burst] = 1000 + ticks[burst], 2000 + ticks[burst], 7
    size[burst], duration[burst] = 0.9, 0.05
    label = ((size > 0.3) ^ (port % 3 == 0)).astype(float)
    return src, dst, port, size.astype(np.float32), duration.astype(np.float32), ticks, burst, label


def kolvane_records(cols, text):
    src, dst, port, size, duration, ticks, _, label = cols
    out = []
    for i in range(len(src)):
        r = pellary.InputData()
        r.numeric = [float(size[i]), float(duration[i])]
        if text:
            r.text = [f"h{src[i]}", f"h{dst[i]}", f"p{port[i]}"]
        else:
            r.categ = [int(src[i]), int(dst[i]), int(port[i])]
        r.time_tick = int(ticks[i])
        r.label = float(label[i])
        out.append(r)
    return out


def river_dicts(cols):
    src, dst, port, size, duration, _, _, label = cols
    return [({"src": f"h{src[i]}", "dst": f"h{dst[i]}", "port": f"p{port[i]}",
              "size": float(size[i]), "duration": float(duration[i])}, float(label[i])) for i in range(len(src))]


def kolvane_preprocessor(settings, textual):
    cfg = {"algorithm": "PreProcessor", "preprocessorConfig": settings}
    layout = {"numerical": ["size", "duration"], "textual": ["src", "dst", "port"] if textual else []}
    return tarvel.create_model_from_config(json.dumps({"modelConfigs": [cfg, CHEAP_MODEL]}), json.dumps(layout))


def time_kolvane(model, records):
    t0 = time.perf_counter()
    for r in records:
        model.learn_one(r)
    return len(records) / (time.perf_counter() - t0)


def time_river(transformer, rows, numeric_only, supervised=False):
    t0 = time.perf_counter()
    for x, y in rows:
        if numeric_only:
            x = {"size": x["size"], "duration": x["duration"]}
        if supervised:
            transformer.learn_one(x, y)
        else:
            transformer.learn_one(x)
        transformer.transform_one(x)
    return len(rows) / (time.perf_counter() - t0)


def categorical_only(rows):
    return [({"src": x["src"], "dst": x["dst"], "port": x["port"]}, y) for x, y in rows]


def engine_rates(program, cols, categories):
    """Records/s of each preprocessor inside the engine, on the same stream."""
    src, dst, port, size, duration, _, _, label = cols
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        for i in range(len(src)):
            f.write(f"h{src[i]} h{dst[i]} p{port[i]} {size[i]!r} {duration[i]!r} {label[i]!r}\n")
        path = f.name
    try:
        out = subprocess.run([program, path, *map(str, categories)], check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    return {name: float(value) for name, value in (line.split() for line in out.stdout.splitlines())}


def mstream_row(cols):
    records = kolvane_records(cols, text=False)
    cfg = {"algorithm": "MStream", "mstreamConfig": {"numRows": 2, "numBuckets": 1024, "factor": 0.85}}
    layout = {"numerical": ["size", "duration"], "categorical": ["src", "dst", "port"]}
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": [cfg]}), json.dumps(layout))
    scores = []
    t0 = time.perf_counter()
    for r in records:
        scores.append(model.predict_one(r).score())
        model.learn_one(r)
    rate = len(records) / (time.perf_counter() - t0)
    return rate, roc_auc_score(cols[6], scores)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--records", type=int, default=100_000, help="length of the stream")
    ap.add_argument("--engine-bench", help="path of the preprocess_bench program, for the in-engine figures")
    args = ap.parse_args()
    cols = burst_stream(args.records, np.random.default_rng(7))
    text_records = kolvane_records(cols, text=True)
    plain = [pellary.InputData() for _ in text_records]
    for p, r in zip(plain, text_records):
        p.numeric, p.label = r.numeric, r.label
    rows = river_dicts(cols)
    # Declared category counts: one column per usual host and port (OneHot adds one more).
    categories = [N_HOSTS, N_HOSTS, N_PORTS]

    runs = [
        ("OneHot", "OneHotEncoder",
         time_kolvane(kolvane_preprocessor({"preprocessorName": "OneHot", "textCategories": categories}, True),
                      text_records),
         time_river(preprocessing.OneHotEncoder(), categorical_only(rows), False)),
        ("Label", "OrdinalEncoder",
         time_kolvane(kolvane_preprocessor({"preprocessorName": "Label", "textCategories": categories}, True),
                      text_records),
         time_river(preprocessing.OrdinalEncoder(), categorical_only(rows), False)),
        ("Target", "TargetAgg(src, dst, port)",
         time_kolvane(kolvane_preprocessor({"preprocessorName": "Target", "textCategories": categories}, True),
                      text_records),
         time_river(feature_extraction.TargetAgg(by=["src"], how=stats.Mean())
                    + feature_extraction.TargetAgg(by=["dst"], how=stats.Mean())
                    + feature_extraction.TargetAgg(by=["port"], how=stats.Mean()),
                    categorical_only(rows), False, supervised=True)),
        ("Normal", "StandardScaler",
         time_kolvane(kolvane_preprocessor({"preprocessorName": "Normal"}, False), plain),
         time_river(preprocessing.StandardScaler(), rows, True)),
        ("MinMax", "MinMaxScaler",
         time_kolvane(kolvane_preprocessor({"preprocessorName": "MinMax"}, False), plain),
         time_river(preprocessing.MinMaxScaler(), rows, True)),
        ("Robust", "RobustScaler",
         time_kolvane(kolvane_preprocessor({"preprocessorName": "Robust"}, False), plain),
         time_river(preprocessing.RobustScaler(), rows, True)),
    ]
    engine = engine_rates(args.engine_bench, cols, categories) if args.engine_bench else {}
    head = (f"{'kolvane':<10} {'river':<26} {'kolvane rec/s':>14} {'river rec/s':>12} {'ratio':>7}"
            + (f" {'in-engine rec/s':>16} {'ratio':>7}" if engine else ""))
    print(f"encoders and scalers, learn + transform, {args.records} records (kolvane: from Python, "
          f"in front of a one-node model); one thread each")
    print(head)
    print("-" * len(head))
    for ours, theirs, k_rate, r_rate in runs:
        line = f"{ours:<10} {theirs:<26} {k_rate:>14,.0f} {r_rate:>12,.0f} {k_rate / r_rate:>6.1f}x"
        if engine:
            line += f" {engine[ours]:>16,.0f} {engine[ours] / r_rate:>6.1f}x"
        print(line)

    rate, auc = mstream_row(cols)
    print()
    print(f"MStream on the burst stream ({args.records} records, {int(cols[6].sum())} in bursts): "
          f"{rate:,.0f} rec/s (predict + learn), ROC AUC {auc:.3f}")


if __name__ == "__main__":
    main()
