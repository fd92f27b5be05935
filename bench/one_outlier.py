"""What one in-bound far-out value does to each row that learns from values.

The stream: three uniform values in [0, 1), the class [x0 + x1 > 1] (the
label x0 + 2 x1 for the regressors). WARM records are learned (500, then
5,000), then one record whose three values are 1e9 (within every bound), then
2,000 more; the table
gives the accuracy (regressors: the mean absolute error) over 500 new records
of that model and of a twin that never saw the far-out record, and whether
the harm stays (a gap of more than 0.05 in accuracy, or an error more than
1.5 times the twin's, after 2,000 and still after 20,000 records).

    OMP_NUM_THREADS=1 python3 bench/one_outlier.py
"""
import argparse
import json
import random

from kolvane_bindings import pellary, tarvel


def node(algorithm, key, **settings):
    return {"algorithm": algorithm, key: settings}


def pre(name, **settings):
    return node("PreProcessor", "preprocessorConfig", preprocessorName=name, **settings)


HT = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, tau=0.05, gracePeriod=20, nClasses=2,
          leafPredMethod="mc", splitMethod="gini")
HTR = node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", delta=0.01, tau=0.05, gracePeriod=20,
           leafPredMethod="mean")
SGT = dict(delta=0.1, gracePeriod=20, gamma=0.0, **{"lambda": 0.1})
FFM = dict(nFactors=2, interceptLr=0.05, clipGradient=1.0)
# name: (model list, whether it is a classifier)
ROWS = {
    "HoeffdingTreeClassifier alone": ([HT], True),
    "MinMax -> HoeffdingTreeClassifier": ([pre("MinMax"), HT], True),
    "Normal -> HoeffdingTreeClassifier": ([pre("Normal"), HT], True),
    "Robust -> HoeffdingTreeClassifier": ([pre("Robust"), HT], True),
    "AMFClassifier": ([node("AMFClassifier", "amfClassifierConfig", nClasses=2, nEstimators=10, step=1.0,
                            useAggregation=True, dirichlet=0.5)], True),
    "SGTClassifier (min-max inside)": ([node("SGTClassifier", "sgtClassifierConfig", **SGT)], True),
    "FFMClassifier (min-max inside)": ([node("FFMClassifier", "ffmClassifierConfig", **FFM)], True),
    "HoeffdingTreeRegressor alone": ([HTR], False),
    "AMFRegressor": ([node("AMFRegressor", "amfRegressorConfig", nEstimators=10, step=1.0,
                           useAggregation=True)], False),
    "SGTRegressor (min-max inside)": ([node("SGTRegressor", "sgtRegressorConfig", **SGT)], False),
    "FFMRegressor (min-max inside)": ([node("FFMRegressor", "ffmRegressorConfig", **FFM)], False),
}


def record(rng, classifier):
    r = pellary.InputData()
    x = [rng.random() for _ in range(3)]
    r.numeric = x
    r.label = float(x[0] + x[1] > 1.0) if classifier else x[0] + 2.0 * x[1]
    return r


def quality(model, records, classifier):
    if classifier:
        return sum(model.predict_one(r).predicted_class() == int(r.label) for r in records) / len(records)
    return sum(abs(model.predict_one(r).score() - r.label) for r in records) / len(records)


def harmed(poisoned, clean, classifier):
    return poisoned < clean - 0.05 if classifier else poisoned > 1.5 * clean + 0.05


def main():
    for warm in (500, 5000):
        table(warm)


def table(warm):
    print("%d records before the far-out one" % warm)
    print("%-36s %22s %22s" % ("row", "after 2,000 (vs twin)", "after 20,000 (vs twin)"))
    for name, (nodes, classifier) in ROWS.items():
        text = json.dumps({"modelConfigs": nodes})
        fields = json.dumps({"numerical": ["x", "y", "z"]})
        model, twin = tarvel.create_model_from_config(text, fields), tarvel.create_model_from_config(text, fields)
        rng = random.Random(5)
        for _ in range(warm):
            r = record(rng, classifier)
            model.learn_one(r)
            twin.learn_one(r)
        bad = record(rng, classifier)
        bad.numeric = [1e9] * 3
        try:
            model.learn_one(bad)
        except ValueError:
            print("%-36s %22s" % (name, "refused"))
            continue
        cells, learned = [], 0
        for until in (2000, 20000):
            for _ in range(until - learned):
                r = record(rng, classifier)
                model.learn_one(r)
                twin.learn_one(r)
            learned = until
            tests = [record(rng, classifier) for _ in range(500)]
            p, c = quality(model, tests, classifier), quality(twin, tests, classifier)
            cells.append("%.2f vs %.2f%s" % (p, c, " harmed" if harmed(p, c, classifier) else ""))
        print("%-36s %22s %22s" % (name, *cells), flush=True)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
