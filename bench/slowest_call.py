"""The slowest single call that the limit on one record's work lets a model
tree make: trees of ensembles, samplers and selections built just inside the
limit (2^20 units; a call of a model counts 1 + its numeric and categorical
values / 128), each fed a short stream record by record from Python, with the
slowest learn_one and predict_one timed. Each row also says how many units the
factory counted for it, and the row just past the limit is shown refused.

Run from the repository root after installing the package:
    python3 bench/slowest_call.py [--records N]
"""
import argparse
import json
import random
import time

from kolvane_bindings import pellary, tarvel

LIMIT = 1 << 20


def node(algorithm, member=None, **settings):
    entry = {"algorithm": algorithm}
    if member:
        entry[member] = settings
    return entry


def tree(classes=2):
    return node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=1e-3, tau=0.05, gracePeriod=50,
                nClasses=classes, leafPredMethod="mc", splitMethod="gini")


def bag(n, w, method="bag"):
    return node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=n, nClasses=2, w=w,
                baggingMethod=method, seed=1)


def boost(n):
    return node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=n, nClasses=2, seed=1)


def over():
    return node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5], samplingMethod="over",
                seed=1)


def contextual(arms):
    return node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig", contextualbandit="LinUCB",
                metricName="WindowedAccuracy")


def units(width, *factors, own=0.0):
    """What the factory counts for a chain whose node k is called factors[0] x ... x factors[k-1] times."""
    per_call = 1 + width / 128
    total, path = per_call, 1.0
    for f in factors:
        path *= f
        total += path * per_call
    return total + own


def largest_w(width):
    """The largest whole w for which two nested "bag" ensembles of one member stay within the limit."""
    w = 1
    while w < 1024 and units(width, w + 2, w + 2) <= LIMIT:
        w += 1
    return w


def two_bags(width):
    w = largest_w(width)
    return (f"bagging(1, w {w}) x2 over a tree, {width} fields", [bag(1, w), bag(1, w), tree()], width, 0,
            units(width, w + 1, w + 1), "clean")


# (what, model list, numerical fields, categorical fields, units counted, stream kind)
def cases():
    return [
        two_bags(2),
        two_bags(20),
        two_bags(200),
        two_bags(1000),
        ("bagging(10, w 6) x3 over a tree, 2 fields", [bag(10, 6), bag(10, 6), bag(10, 6), tree()], 2, 0,
         units(2, 70, 70, 70), "clean"),
        ("boosting(4000) over a tree, noisy labels", [boost(4000), tree()], 2, 0, units(2, 4000 * 257), "noisy"),
        ("over-sampler, boosting(15) over a tree, 1% positives, noisy", [over(), boost(15), tree()], 2, 0,
         units(2, 256, 15 * 257), "rare"),
        ("contextual selection, 16 arms x 4080 categorical fields", [contextual(16)] +
         [node("GaussianNB", "gaussianConfig", nClasses=2)] * 16, 0, 4080,
         units(4080, 2) + 16 * 4096 ** 2 / 512, "categorical"),
    ]


def refused():
    return [("bagging(1, w 1024) x2 over a tree, 2 fields", [bag(1, 1024), bag(1, 1024), tree()], 2),
            ("bagging(10, w 6) x4 over a tree, 2 fields", [bag(10, 6)] * 4 + [tree()], 2),
            ("boosting(4100) over a tree", [boost(4100), tree()], 2)]


def record(kind, numeric, categ, rng, i):
    r = pellary.InputData()
    if kind == "categorical":
        r.categ = [rng.randrange(4) for _ in range(categ)]
        r.label = float(r.categ[0] > 1)
        return r
    r.numeric = [rng.random() for _ in range(numeric)]
    y = r.numeric[0] > 0.5
    if kind == "noisy" and i % 20 == 19:
        y = not y
    if kind == "rare":
        y = r.numeric[0] > 0.99
        if i % 50 == 49:
            y = not y
    r.label = float(y)
    return r


def layout(numeric, categ):
    return json.dumps({"numerical": [f"x{i}" for i in range(numeric)],
                       "categorical": [f"c{i}" for i in range(categ)]})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=200)
    args = parser.parse_args()
    print(f"{'tree':62s} {'units':>10s} {'slowest learn':>14s} {'slowest predict':>16s}")
    for what, nodes, numeric, categ, counted, kind in cases():
        model = tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}), layout(numeric, categ))
        rng = random.Random(5)
        learn = predict = 0.0
        n = args.records if kind != "categorical" else min(args.records, 20)
        for i in range(n):
            r = record(kind, numeric, categ, rng, i)
            t = time.perf_counter()
            model.predict_one(r)
            predict = max(predict, time.perf_counter() - t)
            t = time.perf_counter()
            model.learn_one(r)
            learn = max(learn, time.perf_counter() - t)
        assert counted <= LIMIT, what
        print(f"{what:62s} {counted:10.0f} {learn:13.3f}s {predict:15.3f}s")
    for what, nodes, numeric in refused():
        try:
            tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}), layout(numeric, 0))
            print(f"{what:62s} built (unexpected)")
        except ValueError as e:
            print(f"{what:62s} refused: {str(e)[:60]}...")


if __name__ == "__main__":
    main()
