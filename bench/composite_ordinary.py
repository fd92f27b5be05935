"""What the members' walk costs composites on ordinary records: a bagging, a
boosting and one-vs-rest of 10 Hoeffding trees (and the other composites over
trees), learning and predicting 2,000 records of 4 fields; microseconds per
record, the best of 5 passes after a warm-up pass that grows the trees. Compare
builds A/B by running it with each one's package installed, in turn:
    python3 bench/composite_ordinary.py
"""
import argparse
import json
import random
import sys
import time

from kolvane_bindings import pellary, tarvel

RECORDS, PASSES, FIELDS = 2000, 5, 4
HT = {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
    "delta": 0.01, "tau": 0.05, "gracePeriod": 50, "nClasses": 3, "leafPredMethod": "mc", "splitMethod": "gini"}}


def settings(algorithm, member, **values):
    return {"algorithm": algorithm, member: values}


SHAPES = {
    "LeveragingBagging(10)": [settings("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig",
                                       nModels=10, nClasses=3, w=6, baggingMethod="bag", seed=1), HT],
    "HeteroLeveragingBagging[10]": [settings("HeteroLeveragingBaggingClassifier",
                                             "heteroLeveragingBaggingClassifierConfig", numChildren=10, nClasses=3,
                                             w=6, baggingMethod="bag", seed=1)] + [HT] * 10,
    "AdaBoost(10)": [settings("AdaBoostClassifier", "adaboostClassifierConfig", nModels=10, nClasses=3, seed=1), HT],
    "HeteroAdaBoost[10]": [settings("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=10,
                                    nClasses=3, seed=1)] + [HT] * 10,
    "OVR(3)": [settings("OVR", "ovrModelSelectionConfig", nClasses=3), dict(HT, hoeffdingClassifierConfig=dict(
        HT["hoeffdingClassifierConfig"], nClasses=2))],
    "BanditModelSelection[10]": [settings("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB",
                                          metricName="WindowedAccuracy")] + [HT] * 10,
    "RandomSampler over": [settings("RandomSampler", "randomSamplerConfig", nClasses=3,
                                    desiredDist=[0.34, 0.33, 0.33], samplingMethod="over", seed=1), HT],
}


def run(name):
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": SHAPES[name]}),
                                            json.dumps({"numerical": [f"x{i}" for i in range(FIELDS)]}))
    rng = random.Random(1)
    records = []
    for i in range(RECORDS):
        r = pellary.InputData()
        label = rng.randrange(3)
        r.numeric = [rng.gauss(label if k < 2 else 0.0, 1.0) for k in range(FIELDS)]
        r.label = float(label)
        records.append(r)
    passes = []
    for n in range(PASSES + 1):
        start = time.perf_counter()
        for r in records:
            model.learn_one(r)
            model.predict_one(r)
        if n > 0:
            passes.append(time.perf_counter() - start)
    return min(passes) / RECORDS * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="run the shapes whose names hold one of these")
    args = parser.parse_args()
    for name in SHAPES:
        if not args.names or any(n in name for n in args.names):
            print(f"{sys.prefix}: {name}: {run(name):.1f} us per learn + predict", flush=True)


if __name__ == "__main__":
    main()
