"""The slowest calls the networks' size limits allow, on one core.

Builds NeuralNetwork and ONN models at the corners of their limits (many
narrow layers, few wide ones, wide heads, the largest mini-batch a network
may train on) and times each call Python can make on them: the build, one
training step (the learn_one that fills a mini-batch, for NeuralNetwork), a
prediction, serialize() and a comparison. Torch runs on one thread.

    OMP_NUM_THREADS=1 python3 bench/neural_limits.py
"""
import argparse
import json
import time

import torch
from kolvane_bindings import pellary, tarvel

torch.set_num_threads(1)

# NeuralNetwork: 2^23 weights and biases, 2^29 multiply-adds per step, 1024 layers.
NETWORKS = {
    "1024 layers of 88, batch 64": ([{"outputSize": 88, "activation": "tanh"}] * 1023 + [{"outputSize": 1}], 3, 64),
    "256 layers of 180, batch 64": ([{"outputSize": 180, "activation": "relu"}] * 255 + [{"outputSize": 1}], 3, 64),
    "2 layers of 2000, batch 133": ([{"outputSize": 2000, "activation": "relu"}, {"outputSize": 2000},
                                     {"outputSize": 1}], 3, 133),
    "one layer of 65,536, batch 255": ([{"outputSize": 65536, "activation": "relu"}, {"outputSize": 1}], 3, 255),
    "one output, batch 65,536": ([{"outputSize": 1}], 3, 65536),
}
# ONN: 1024 hidden layers, 2^24 weights and biases.
ONLINE = {
    "1024 layers of 123, 2 classes": (1024, 123, 2, 2),
    "1024 layers of 1, 8000 classes": (1024, 1, 8000, 2),
    "2 layers of 4000, 2 classes": (2, 4000, 2, 2),
    "16 layers of 1000, 2 classes": (16, 1000, 2, 2),
}


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def built(config, width):
    """The model of `config` over `width` numeric fields, and its build time."""
    layout = json.dumps({"numerical": [f"f{k}" for k in range(width)]})
    start = time.perf_counter()
    model = tarvel.create_model_from_config(config, layout)
    return model, time.perf_counter() - start


def timed_calls(model, r):
    """The prediction, save and comparison of `model`, timed."""
    return {"predict": timed(lambda: model.predict_one(r)), "serialize": timed(model.serialize),
            "==": timed(lambda: model == model)}


def record(width):
    r = pellary.InputData()
    r.numeric = [0.1 * (k % 7) for k in range(width)]
    r.label = 1.0
    return r


def report(name, times):
    print(f"{name:40s} " + "  ".join(f"{k} {v:6.3f} s" for k, v in times.items()), flush=True)
    return max(times.values())


def main():
    slowest = 0.0
    for name, (layers, width, batch) in NETWORKS.items():
        config = json.dumps({"modelConfigs": [{"algorithm": "NeuralNetwork", "nnConfig": {
            "layers": layers, "batchSize": batch, "optimizer": "adam", "learningRate": 0.001}}]})
        model, build_time = built(config, width)
        r = record(width)
        for _ in range(batch - 1):
            model.learn_one(r)
        times = {"build": build_time, "step": timed(lambda: model.learn_one(r))}
        times.update(timed_calls(model, r))
        slowest = max(slowest, report("NeuralNetwork " + name, times))
    for name, (layers, units, classes, width) in ONLINE.items():
        config = json.dumps({"modelConfigs": [{"algorithm": "ONN", "onnConfig": {
            "maxNumHiddenLayers": layers, "qtdNeuronHiddenLayer": units, "nClasses": classes}}]})
        model, build_time = built(config, width)
        r = record(width)
        model.learn_one(r)
        times = {"build": build_time, "learn_one": timed(lambda: model.learn_one(r))}
        times.update(timed_calls(model, r))
        slowest = max(slowest, report("ONN " + name, times))
    print(f"slowest call: {slowest:.3f} s")


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    main()
