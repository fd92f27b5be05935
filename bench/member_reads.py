"""Ensembles reading their members' class answers: a leveraging bagging and an
AdaBoost of 64 small members (GaussianNB, whose own calls are short, so the
ensemble's reading of each member's prediction weighs the most), member calls
per second over 2,000 records of learn_one then predict_one, the best of 5
passes. Compare builds A/B by running it with each one's package installed:
    python3 bench/member_reads.py
"""
import argparse
import json
import random
import sys
import time

from kolvane_bindings import pellary, tarvel

MEMBERS, RECORDS, PASSES = 64, 2000, 5
MEMBER = {"algorithm": "GaussianNB", "gaussianConfig": {"nClasses": 2}}
ENSEMBLES = {
    "LeveragingBaggingClassifier": {"leveragingBaggingClassifierConfig": {
        "nModels": MEMBERS, "nClasses": 2, "w": 1.0, "baggingMethod": "bag", "seed": 1}},
    "AdaBoostClassifier": {"adaboostClassifierConfig": {"nModels": MEMBERS, "nClasses": 2, "seed": 1}},
}


def main():
    rng = random.Random(1)
    records = []
    for i in range(RECORDS):
        r = pellary.InputData()
        r.categ = [rng.randrange(4), rng.randrange(4)]
        r.label = float(i % 2)
        records.append(r)
    for name, settings in ENSEMBLES.items():
        model = tarvel.create_model_from_config(json.dumps({"modelConfigs": [{"algorithm": name, **settings}, MEMBER]}),
                                                json.dumps({"categorical": ["a", "b"]}))
        passes = []
        for _ in range(PASSES):
            start = time.perf_counter()
            for r in records:
                model.learn_one(r)
                model.predict_one(r)
            passes.append(time.perf_counter() - start)
        print(f"{name}: {RECORDS * MEMBERS / min(passes) / 1e6:.3f} M member records/s (best of {PASSES})")
    print(sys.executable)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
