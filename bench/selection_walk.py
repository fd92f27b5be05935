"""A selection's walk over 200 small children (GaussianNB), which looks
between each two children whether to stop: the child learns per second over
2,000 records, the best of 5 passes. A hot path of the engine's interruption
points; compare builds A/B by running it with each one's package installed:
    python3 bench/selection_walk.py
"""
import argparse
import json
import random
import sys
import time

from kolvane_bindings import pellary, tarvel

CHILDREN, RECORDS, PASSES = 200, 2000, 5


def main():
    selection = {"algorithm": "BanditModelSelection",
                 "banditModelSelectionConfig": {"bandit": "EpsGreedy", "metricName": "WindowedAccuracy"}}
    child = {"algorithm": "GaussianNB", "gaussianConfig": {"nClasses": 2}}
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": [selection] + [child] * CHILDREN}),
                                            json.dumps({"numerical": ["x", "y"]}))
    rng = random.Random(1)
    records = []
    for i in range(RECORDS):
        r = pellary.InputData()
        r.numeric = [rng.random(), rng.random()]
        r.label = float(i % 2)
        records.append(r)
    passes = []
    for _ in range(PASSES):
        start = time.perf_counter()
        for r in records:
            model.learn_one(r)
        passes.append(time.perf_counter() - start)
    print(f"{sys.executable}: {RECORDS * CHILDREN / min(passes) / 1e6:.2f} M child learns/s (best of {PASSES})")


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
