"""Training and prediction speed of the NeuralNetwork model against the same
network in plain PyTorch, driven from Python, in one run.

The network: the record's numeric fields -> 32 tanh units -> 2 logits,
cross-entropy loss, Adam with learning rate 0.01, mini-batches of --batch
records. The stream: two moons (scikit-learn), --n records, the same for both.

Kolvane: learn_one per record (the model buffers the records and takes one
optimizer step per full mini-batch), records prepared beforehand as InputData
objects. PyTorch: a Python loop over the same mini-batches, prepared
beforehand as tensors: optimizer.zero_grad(); loss.backward(); optimizer.step().
Both then predict every record one at a time (Kolvane: predict_one; PyTorch:
the module in eval mode under no_grad on a one-row tensor); the mean latency
per record is printed. Both use the same libtorch on --threads threads (1 by
default, the engine's own default): the engine through KOLVANE_ENGINE_THREADS,
PyTorch through torch.set_num_threads; the output says how many.
"""
import argparse
import json
import os
import time

import numpy as np
import torch
from sklearn.datasets import make_moons

from kolvane_bindings import pellary, tarvel

HIDDEN = 32


def kolvane_model(batch):
    config = {"modelConfigs": [{"algorithm": "NeuralNetwork", "nnConfig": {
        "layers": [{"outputSize": HIDDEN, "activation": "tanh"}, {"outputSize": 2}],
        "lossFunction": "cross_entropy", "optimizer": "adam", "learningRate": 0.01, "batchSize": batch}}]}
    layout = {"numerical": ["x", "y"], "categorical": [], "textual": [], "imaginal": []}
    return tarvel.create_model_from_config(json.dumps(config), json.dumps(layout))


def torch_model():
    return torch.nn.Sequential(torch.nn.Linear(2, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, 2))


def accuracy(predicted, labels):
    return float(np.mean(np.asarray(predicted) == labels))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--predict", type=int, default=20_000, help="records predicted one at a time")
    parser.add_argument("--threads", type=int, default=1, help="libtorch threads of each side")
    args = parser.parse_args()
    # Read by the engine's first network call, so set before it.
    os.environ["KOLVANE_ENGINE_THREADS"] = str(args.threads)
    torch.set_num_threads(args.threads)

    xs, ys = make_moons(n_samples=args.n, noise=0.1, random_state=3)
    xs = xs.astype(np.float32)
    records = []
    for (a, b), label in zip(xs, ys):
        r = pellary.InputData()
        r.numeric = [float(a), float(b)]
        r.label = float(label)
        records.append(r)
    full = (args.n // args.batch) * args.batch
    batches = [(torch.from_numpy(xs[i:i + args.batch]), torch.from_numpy(ys[i:i + args.batch]).long())
               for i in range(0, full, args.batch)]
    rows = [torch.from_numpy(xs[i:i + 1]) for i in range(args.predict)]

    # ---- training
    model = kolvane_model(args.batch)
    start = time.perf_counter()
    for r in records:
        model.learn_one(r)
    kolvane_train = time.perf_counter() - start

    torch.manual_seed(0)
    net = torch_model()
    optimizer = torch.optim.Adam(net.parameters(), lr=0.01)
    loss_fn = torch.nn.CrossEntropyLoss()
    start = time.perf_counter()
    for x, y in batches:
        optimizer.zero_grad()
        loss = loss_fn(net(x), y)
        loss.backward()
        optimizer.step()
    torch_train = time.perf_counter() - start

    # ---- prediction, one record at a time
    start = time.perf_counter()
    kolvane_classes = [model.predict_one(r).predicted_class() for r in records[:args.predict]]
    kolvane_predict = time.perf_counter() - start
    net.eval()
    start = time.perf_counter()
    with torch.no_grad():
        torch_classes = [int(net(x).argmax(1)) for x in rows]
    torch_predict = time.perf_counter() - start

    labels = ys[:args.predict]
    print(f"two moons, {args.n} records, batches of {args.batch}; {args.threads} libtorch "
          f"thread{'s' if args.threads > 1 else ''} each (PyTorch's count: {torch.get_num_threads()})")
    print(f"{'':24}{'Kolvane':>14}{'PyTorch':>14}{'ratio':>10}")
    k_rate, t_rate = args.n / kolvane_train, full / torch_train
    print(f"{'train, records/s':24}{k_rate:>14,.0f}{t_rate:>14,.0f}{k_rate / t_rate:>10.2f}")
    k_lat, t_lat = kolvane_predict / args.predict * 1e6, torch_predict / args.predict * 1e6
    print(f"{'predict, us/record':24}{k_lat:>14.1f}{t_lat:>14.1f}{t_lat / k_lat:>10.2f}")
    print(f"{'accuracy, trained':24}{accuracy(kolvane_classes, labels):>14.3f}"
          f"{accuracy(torch_classes, labels):>14.3f}")


if __name__ == "__main__":
    main()
