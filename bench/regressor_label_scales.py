"""How each regressor learns one stream whose labels are scaled, and what one
far-out label does to it.

The stream: two uniform values x, y in [0, 1) and the label
scale * (1 + x + 2 [y > 0.5] + 0.1 u), 3,000 records to learn and 500 to
measure; the table gives the mean absolute error over the 500, divided by
the scale, or "refused" when the regressor refused a label of the stream
(ValueError). Then one label of 1e6 or 1e12 among ordinary ones (scale 1): the
error of the model that took it, 500 records later, against a twin's, or
"refused".

    OMP_NUM_THREADS=1 python3 bench/regressor_label_scales.py
"""
import argparse
import json
import random

from kolvane_bindings import pellary, tarvel

SCALES = [1.0, 1e4, 1e7, 1e9, 1e12]
OUTLIERS = [1e6, 1e12]


def node(algorithm, key, **settings):
    return {"algorithm": algorithm, key: settings}


HTR = node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", delta=0.01, tau=0.05, gracePeriod=50,
           leafPredMethod="mean")
ROWS = {
    "HoeffdingTreeRegressor": [HTR],
    "AMFRegressor": [node("AMFRegressor", "amfRegressorConfig", nEstimators=10, step=1.0, useAggregation=True)],
    "SGTRegressor": [node("SGTRegressor", "sgtRegressorConfig", delta=0.01, gracePeriod=100, gamma=0.0,
                          **{"lambda": 0.1})],
    "FFMRegressor, clip 10": [node("FFMRegressor", "ffmRegressorConfig", nFactors=2, interceptLr=0.05,
                                   clipGradient=10.0)],
    "FFMRegressor, no factors, no clip": [node("FFMRegressor", "ffmRegressorConfig", nFactors=0, interceptLr=0.05,
                                               clipGradient=3e38)],
    "NeuralNetwork, relu 16, adam": [node("NeuralNetwork", "nnConfig", lossFunction="mse", optimizer="adam",
                                          learningRate=0.01, batchSize=16,
                                          layers=[{"outputSize": 16, "activation": "relu"}, {"outputSize": 1}])],
    "NeuralNetwork, linear, sgd": [node("NeuralNetwork", "nnConfig", lossFunction="mse", optimizer="sgd",
                                        learningRate=0.1, batchSize=16, layers=[{"outputSize": 1}])],
    "SNARIMAX (p 1) over the tree": [node("SNARIMAX", "snarimaxConfig", horizon=1, p=1), HTR],
}


def stream(n, seed):
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        x = [rng.random(), rng.random()]
        rows.append((x, 1.0 + x[0] + 2.0 * (x[1] > 0.5) + 0.1 * rng.random()))
    return rows


TRAIN, TEST, MORE = stream(3000, 1), stream(500, 2), stream(500, 3)


def build(nodes):
    return tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}), json.dumps({"numerical": ["x", "y"]}))


def learn(model, rows, scale):
    r = pellary.InputData()
    for x, y in rows:
        r.numeric, r.label = x, y * scale
        model.learn_one(r)


def error(model, rows, scale):
    r = pellary.InputData()
    total = 0.0
    for x, y in rows:
        r.numeric, r.label = x, y * scale
        total += abs(model.predict_one(r).score() - y * scale)
    return total / len(rows)


def scaled(nodes, scale):
    model = build(nodes)
    try:
        learn(model, TRAIN, scale)
    except ValueError:
        return "refused"
    return "%.4g" % (error(model, TEST, scale) / scale)


def outlier(nodes, label):
    model, twin = build(nodes), build(nodes)
    for m in (model, twin):
        learn(m, TRAIN[:500], 1.0)
    r = pellary.InputData()
    r.numeric, r.label = [0.5, 0.5], label
    try:
        model.learn_one(r)
    except ValueError:
        return "refused"
    for m in (model, twin):
        learn(m, MORE, 1.0)
    return "%.3g vs %.3g" % (error(model, TEST, 1.0), error(twin, TEST, 1.0))


def main():
    print("MAE / scale; one stream, 3,000 records learned, 500 measured")
    print("%-36s" % "row" + "".join("%12g" % s for s in SCALES))
    for name, nodes in ROWS.items():
        print("%-36s" % name + "".join("%12s" % scaled(nodes, s) for s in SCALES), flush=True)
    print("\nOne label among 500 ordinary ones, then 500 more: MAE against a twin's")
    print("%-36s" % "row" + "".join("%22g" % v for v in OUTLIERS))
    for name, nodes in ROWS.items():
        print("%-36s" % name + "".join("%22s" % outlier(nodes, v) for v in OUTLIERS), flush=True)


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
