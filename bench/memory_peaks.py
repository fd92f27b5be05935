"""Memory and time of the learners and anomaly detectors at their limits.

For each case, in a child process of its own: the peak memory of building the
model, of learning its records, of one more record, and of serialize() as a
multiple of the image it returns, with the slowest single call. Peaks are read
from the kernel's high-water mark of the process (reset before each step), so
they count every allocation the step made, the returned bytes included.

    python bench/memory_peaks.py            # every case
    python bench/memory_peaks.py FFM RCF    # the cases whose names contain these
"""
import argparse
import json
import subprocess
import sys

CHILD = r'''
import json, math, random, sys, time
from kolvane_bindings import pellary, tarvel

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key + ":"))

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def step(call):
    """(result, bytes the step peaked above where it started, seconds)"""
    reset_peak()
    before = status("VmRSS")
    start = time.perf_counter()
    result = call()
    took = time.perf_counter() - start
    return result, status("VmHWM") - before, took

case = json.loads(sys.stdin.read())
rng = random.Random(1)
numeric, categorical = case["numeric"], case.get("categorical", 0)
def record(i):
    r = pellary.InputData()
    r.numeric = [rng.random() * (1 + i % 7) for _ in range(numeric)]
    r.categ = [rng.randrange(case.get("categories", 1000)) for _ in range(categorical)]
    r.label = float(rng.randrange(2)) if case.get("classes") else rng.random()
    r.time_tick = 1 + i // 100
    return r

layout = json.dumps({"numerical": [f"x{i}" for i in range(numeric)],
                     "categorical": [f"c{i}" for i in range(categorical)]})
model, build_peak, build_time = step(lambda: tarvel.create_model_from_config(json.dumps({"modelConfigs": case["models"]}), layout))
records = [record(i) for i in range(case["records"] + 1)]
slowest = 0.0
def learn_all():
    global slowest
    for r in records[:-1]:
        t = time.perf_counter()
        model.learn_one(r)
        slowest = max(slowest, time.perf_counter() - t)
_, learn_peak, learn_time = step(learn_all)
_, one_peak, one_time = step(lambda: model.learn_one(records[-1]))
_, predict_peak, predict_time = step(lambda: model.predict_one(records[-1]))
image, save_peak, save_time = step(model.serialize)
print(json.dumps({"build_mb": build_peak / 2**20, "build_s": build_time, "learn_mb": learn_peak / 2**20,
                  "one_record_mb": one_peak / 2**20, "slowest_learn_s": max(slowest, one_time),
                  "predict_s": predict_time, "image_mb": len(image) / 2**20,
                  "save_peak_x": save_peak / max(len(image), 1), "save_s": save_time}))
'''


def ht(**settings):
    return {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
        "delta": 0.01, "tau": 0.05, "gracePeriod": 200, "nClasses": 2, "leafPredMethod": "mc", "splitMethod": "gini",
        **settings}}


FFM = {"algorithm": "FFMRegressor", "ffmRegressorConfig": {"nFactors": 8, "interceptLr": 0.01, "clipGradient": 1.0}}
CASES = {
    # 2048 fields x 2048 fields x 8 factors: 2^25 latent values, 128 MB, the limit.
    "FFMRegressor at the latent limit (2048 fields x 8)": dict(models=[FFM], numeric=2048, records=20),
    "SNARIMAX p=2048 over FFMRegressor": dict(
        models=[{"algorithm": "SNARIMAX", "snarimaxConfig": {"horizon": 1, "p": 2048}}, FFM], numeric=0, records=40),
    # 1.09 GB built, up to 1.61 GB once the samplers hold distinct points (the limit counts that most: 2 GiB).
    # Saving and reloading: bench/rcf_memory_bench.cpp.
    "RCF of 64 trees x 4096 samples x 508 fields": dict(
        models=[{"algorithm": "RCF", "rcfConfig": {"numberOfTrees": 64, "sampleSize": 4096, "outputAfter": -1,
                                                   "timeDecay": 0.0001}}], numeric=508, records=8000),
    "RCF at the size limit, one field (1 tree x 29.8 M samples)": dict(
        models=[{"algorithm": "RCF", "rcfConfig": {"numberOfTrees": 1, "sampleSize": 29826000, "outputAfter": -1,
                                                   "timeDecay": 0.0001}}], numeric=1, records=20000),
    "AMFClassifier at the size limit (4096 trees x 62 fields)": dict(
        models=[{"algorithm": "AMFClassifier", "amfClassifierConfig": {
            "nClasses": 2, "nEstimators": 4096, "step": 1.0, "useAggregation": True, "dirichlet": 0.5}}],
        numeric=62, classes=2, records=20),
    "HST at its node limit (2^22 nodes over 1 field)": dict(
        models=[{"algorithm": "HST", "hstConfig": {"nTrees": 128, "height": 14, "windowSize": 250}}], numeric=1,
        records=600),
    "HST at its nodes x fields limit (1 tree of height 21 over 256 fields)": dict(
        models=[{"algorithm": "HST", "hstConfig": {"nTrees": 1, "height": 21, "windowSize": 250}}], numeric=256,
        records=600),
    "HoeffdingTreeClassifier, 50 fields, 20k records": dict(models=[ht()], numeric=50, categorical=5, classes=2,
                                                             records=20000),
    "MStream at its table limit": dict(
        models=[{"algorithm": "MStream", "mstreamConfig": {"numRows": 1024, "numBuckets": 65536, "factor": 0.8}}],
        numeric=0, categorical=0, records=200),
    "SGTRegressor, 50 fields, 20k records": dict(
        models=[{"algorithm": "SGTRegressor", "sgtRegressorConfig": {"delta": 0.01, "gracePeriod": 200,
                                                                      "lambda": 0.1}}], numeric=50, records=20000),
}


def main(filters):
    for name, case in CASES.items():
        if filters and not any(f in name for f in filters):
            continue
        done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(case), capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{name}: failed: {done.stderr.strip().splitlines()[-1:]}")
            continue
        m = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"{name}: build {m['build_mb']:.0f} MB in {m['build_s']:.2f} s; learning peak {m['learn_mb']:.0f} MB; "
              f"one more record {m['one_record_mb']:.1f} MB; slowest learn {m['slowest_learn_s']:.3f} s, "
              f"predict {m['predict_s']:.3f} s; image {m['image_mb']:.1f} MB, serialize peak "
              f"{m['save_peak_x']:.2f} x the image in {m['save_s']:.2f} s")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", metavar="NAME", help="run only the cases whose names contain one of these")
    main(parser.parse_args().names)
