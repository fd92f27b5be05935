"""What a unit of the work-per-record limit costs, composite by composite.

The factory counts what one record (a learn_one or a predict_one of the root)
is expected to cost the models of a tree, in units (docs/README.md, "Work per
record"), and refuses a tree above 2^20 of them. For each case this bench
builds the tree in a child process of its own, learns a stream of records
(prequential: predict, then learn) and prints the units counted beside the
records/s and the microseconds each unit took: the first record alone (every
model allocates its first state), and the mean over the stream after it.

    python bench/work_per_record.py                  # every case
    python bench/work_per_record.py selection OVR    # the cases whose names hold these
    python bench/work_per_record.py --records 2000   # a longer stream

The units are computed here by the documented rule (units() below), which the
tests hold the factory to.
"""
import argparse
import json
import subprocess
import sys

CHILD = r'''
import json, random, sys, time
from kolvane_bindings import pellary, tarvel

case = json.loads(sys.stdin.read())
rng = random.Random(1)
width, classes = case["width"], case["classes"]
records = []
for i in range(case["records"] + 1):
    r = pellary.InputData()
    label = rng.randrange(classes)
    # Classes apart in the first fields, so trees split.
    r.numeric = [rng.gauss(label if k < 4 else 0.0, 1.0) for k in range(width)]
    r.label = float(label)
    records.append(r)
start = time.perf_counter()
model = tarvel.create_model_from_config(json.dumps({"modelConfigs": case["models"]}),
                                        json.dumps({"numerical": [f"x{k}" for k in range(width)]}))
build = time.perf_counter() - start
start = time.perf_counter()
model.learn_one(records[0])
first = time.perf_counter() - start
learn = predict = 0.0
for r in records[1:]:
    t0 = time.perf_counter()
    model.predict_one(r)
    t1 = time.perf_counter()
    model.learn_one(r)
    t2 = time.perf_counter()
    predict += t1 - t0
    learn += t2 - t1
n = len(records) - 1
print(json.dumps({"build_s": build, "first_s": first, "learn_s": learn / n, "predict_s": predict / n}))
'''

VALUES_PER_UNIT = 16


def call_units(width):
    """What one call of a model over `width` values counts."""
    return 1.0 + width / VALUES_PER_UNIT


def units(models, width, at=0):
    """(units of the tree from entry `at`, the entry after it): what one call
    of its root counts, by the documented rule."""
    entry = models[at]
    name = entry["algorithm"]
    settings = next((v for k, v in entry.items() if k != "algorithm"), {})
    own = call_units(width)
    if name in ("HoeffdingTreeClassifier", "HoeffdingTreeRegressor", "GaussianNB", "MultinomialNB",
                "SGTClassifier", "ONN", "RandomProjectionEmbedding"):
        return own, at + 1
    if name == "OVR":
        child, after = units(models, width, at + 1)
        return own + settings["nClasses"] * child, after
    if name in ("LeveragingBaggingClassifier", "AdaBoostClassifier"):
        child, after = units(models, width, at + 1)
        return own + settings["nModels"] * calls_per_member(name, settings) * child, after
    if name == "BanditModelSelection":
        total, after = own, at + 1
        while after < len(models):
            child, after = units(models, width, after)
            total += 2 * child
        return total, after
    if name == "RandomSampler":
        child, after = units(models, width, at + 1)
        return own + max(sampler_learns(settings), 1.0) * child, after
    if name == "EmbeddingModel":
        embedder, after = units(models, width, at + 1)
        model, after = units(models, width, after)
        return own + 2 * embedder + model, after
    raise ValueError(f"no rule here for {name}")



def calls_per_member(name, s):
    if name == "AdaBoostClassifier":
        return 2.0
    method = s.get("baggingMethod", "bag")
    return {"bag": 1.0 + s.get("w", 6.0), "wt": 3.0, "me": 3.0, "half": 2.0, "subag": 2.0}[method]


def sampler_learns(s):
    method, desired = s.get("samplingMethod", ""), [x for x in s["desiredDist"] if x > 0]
    if method == "under":
        return 1.0
    if method == "over":
        return sum(desired) / min(desired)
    return s.get("samplingRate", 1.0) * sum(desired)


def ht(classes=2):
    return {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
        "delta": 1e-5, "tau": 0.05, "gracePeriod": 100, "nClasses": classes, "leafPredMethod": "mc",
        "splitMethod": "info_gain"}}


def sgt():
    return {"algorithm": "SGTClassifier", "sgtClassifierConfig": {"delta": 0.01, "gracePeriod": 200, "lambda": 0.1}}


def onn():
    return {"algorithm": "ONN", "onnConfig": {"maxNumHiddenLayers": 2, "qtdNeuronHiddenLayer": 16, "nClasses": 2,
                                              "b": 0.99, "n": 0.01, "s": 0.2}}


def gnb(classes=2):
    return {"algorithm": "GaussianNB", "gaussianConfig": {"nClasses": classes}}


def selection(n, child):
    return [{"algorithm": "BanditModelSelection", "banditModelSelectionConfig": {
        "bandit": "UCB", "metricName": "WindowedAccuracy"}}] + [child] * n


def bagging(n, method="bag", w=6.0):
    return {"algorithm": "LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig": {
        "nModels": n, "nClasses": 2, "w": w, "baggingMethod": method, "seed": 1}}


def adaboost(n):
    return {"algorithm": "AdaBoostClassifier", "adaboostClassifierConfig": {"nModels": n, "nClasses": 2, "seed": 1}}


def ovr(n):
    return {"algorithm": "OVR", "ovrModelSelectionConfig": {"nClasses": n}}


def sampler(method, rate=1.0, desired=(0.5, 0.5)):
    return {"algorithm": "RandomSampler", "randomSamplerConfig": {
        "nClasses": 2, "desiredDist": list(desired), "samplingMethod": method, "samplingRate": rate, "seed": 3}}


def projection(n):
    return [{"algorithm": "EmbeddingModel"},
            {"algorithm": "RandomProjectionEmbedding", "randomProjectionConfig": {
                "nEmbeddings": n, "typeEmbedding": "Gaussian"}}]


# name: (model list, numeric width, classes of the stream)
CASES = {
    "HoeffdingTreeClassifier alone, 10 fields": ([ht()], 10, 2),
    "HoeffdingTreeClassifier alone, 1000 fields": ([ht()], 1000, 2),
    "GaussianNB alone, 10 fields": ([gnb()], 10, 2),
    "selection over 100 trees, 10 fields": (selection(100, ht()), 10, 2),
    "selection over 1000 trees, 10 fields": (selection(1000, ht()), 10, 2),
    "selection over 10000 trees, 10 fields": (selection(10000, ht()), 10, 2),
    "selection over 50000 trees, 10 fields": (selection(50000, ht()), 10, 2),
    "selection over 1000 GaussianNB, 10 fields": (selection(1000, gnb()), 10, 2),
    "bagging of 10 trees, w 6, 10 fields": ([bagging(10), ht()], 10, 2),
    "bagging of 100 trees, w 6, 10 fields": ([bagging(100), ht()], 10, 2),
    "bagging of 1000 trees, \"subag\", 10 fields": ([bagging(1000, "subag"), ht()], 10, 2),
    "bagging of 100 trees, w 6, 1000 fields": ([bagging(100), ht()], 1000, 2),
    "bagging of 10 in bagging of 10, w 6, 10 fields": ([bagging(10), bagging(10), ht()], 10, 2),
    "AdaBoost of 10 trees, 10 fields": ([adaboost(10), ht()], 10, 2),
    "AdaBoost of 1000 trees, 10 fields": ([adaboost(1000), ht()], 10, 2),
    "OVR of 10 classes, 10 fields": ([ovr(10), ht()], 10, 10),
    "OVR of 1000 classes, 10 fields": ([ovr(1000), ht()], 10, 1000),
    "over-sampler over bagging of 10 trees": ([sampler("over"), bagging(10), ht()], 10, 2),
    "under-sampler over bagging of 10 trees": ([sampler("under"), bagging(10), ht()], 10, 2),
    "sampler at rate 10 over bagging of 10 trees": ([sampler("", 10.0), bagging(10), ht()], 10, 2),
    "projection for a tree, 100 fields": (projection(100) + [ht()], 100, 2),
    "SGTClassifier in bagging of 10, w 6, 100 fields": ([bagging(10), sgt()], 100, 2),
    "ONN in bagging of 10, w 6, 10 fields": ([bagging(10), onn()], 10, 2),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("filters", nargs="*")
    parser.add_argument("--records", type=int, default=500)
    args = parser.parse_args()
    print(f"{'case':48} {'units':>9} {'records/s':>10} {'us/unit':>8} {'first us/unit':>14}")
    for name, (models, width, classes) in CASES.items():
        if args.filters and not any(f in name for f in args.filters):
            continue
        counted, _ = units(models, width)
        case = dict(models=models, width=width, classes=classes, records=args.records)
        done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(case), capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{name:48} failed: {done.stderr.strip().splitlines()[-1:]}")
            continue
        m = json.loads(done.stdout.strip().splitlines()[-1])
        per_record = m["learn_s"] + m["predict_s"]
        print(f"{name:48} {counted:9.0f} {1 / per_record:10.1f} {m['learn_s'] / counted * 1e6:8.3f} "
              f"{m['first_s'] / counted * 1e6:14.3f}", flush=True)


if __name__ == "__main__":
    main()
