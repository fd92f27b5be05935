"""The engine libraries' threads: one call of the networks (libtorch), of a
llama.cpp text embedding and of the CLIP encoder at several
KOLVANE_ENGINE_THREADS counts and OMP_WAIT_POLICY values, for models of
several sizes.

Each setting runs in a process of its own (both variables are read once per
process). The settings take turns: every round runs each of them once, in an
order rotated from round to round, so that a machine whose load changes
weighs on all of them alike; the median over the rounds is printed, in
microseconds per call (for learn_one, per record: the mini-batch's training
step is shared among its records). Pin the run to the cores it may use:

    taskset -c 0-5 python3 bench/engine_threads.py [--rounds 5] [--threads 1 2 4]
        [--policies unset passive active] [--parts networks llama clip]

Networks (NeuralNetwork, Adam, batches of 32 records; predict_one of one
record, learn_one per record):
  small  2 values -> 32 tanh -> 2            (compare_torch.py's)
  mid    32 values -> 256 relu -> 256 relu -> 2
  large  256 values -> 2048 relu -> 2048 relu -> 2
llama.cpp (LLAMAEmbedding over a random-weight model written by
tests/tools/tiny_gguf.py): the tests' tiny model (width 384, 2 layers) and a
larger one (width 768, 4 layers), each on a text of 6 tokens and one of 128.
CLIP: the tests' tiny encoder (576 positions) on a 4x4 PNG.
"""
import argparse
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

NETWORKS = {
    "small": (2, [{"outputSize": 32, "activation": "tanh"}, {"outputSize": 2}]),
    "mid": (32, [{"outputSize": 256, "activation": "relu"}, {"outputSize": 256, "activation": "relu"},
                 {"outputSize": 2}]),
    "large": (256, [{"outputSize": 2048, "activation": "relu"}, {"outputSize": 2048, "activation": "relu"},
                    {"outputSize": 2}]),
}
# Calls timed per network size: predictions, records learned (whole mini-batches).
NETWORK_CALLS = {"small": (2000, 2048), "mid": (1000, 1024), "large": (100, 128)}
LLAMAS = {"tiny": dict(), "larger": dict(width=768, layers=4, heads=12, ff=2048)}
LLAMA_CALLS = {("tiny", "6 tokens"): 50, ("tiny", "128 tokens"): 10, ("larger", "6 tokens"): 10,
               ("larger", "128 tokens"): 3}
SHORT = "the cat sat on the mat"
LONG = " ".join(["the red dog sat on a green mat and the blue cat is in the mat"] * 8)
PNG = ("iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAGElEQVR4nGOQV9M1sXbyDAiPS81hII4DAENvDQk4OhsVAAAAAElFTkSuQmCC")
POLICIES = ["unset", "passive", "active"]
PARTS = ["networks", "llama", "clip"]


def per_call(call, count, blocks=5):
    """Microseconds per call: the median of `blocks` blocks of count // blocks calls."""
    block = max(count // blocks, 1)
    times = []
    for _ in range(blocks):
        start = time.perf_counter()
        for _ in range(block):
            call()
        times.append((time.perf_counter() - start) / block * 1e6)
    return statistics.median(times)


def worker(data_dir, parts):
    """One setting, this process's: {what: microseconds per call}."""
    import base64
    import random

    from kolvane_bindings import pellary, tarvel

    def build(node, layout):
        return tarvel.create_model_from_config(json.dumps({"modelConfigs": [node]}), json.dumps(layout))

    found = {}
    rng = random.Random(5)
    for size, (width, layers) in NETWORKS.items() if "networks" in parts else ():
        model = build({"algorithm": "NeuralNetwork", "nnConfig": {
            "layers": layers, "lossFunction": "cross_entropy", "optimizer": "adam", "learningRate": 0.001,
            "batchSize": 32}}, {"numerical": [f"f{k}" for k in range(width)]})
        records = []
        for k in range(64):
            r = pellary.InputData()
            r.numeric = [rng.random() for _ in range(width)]
            r.label = float(k % 2)
            records.append(r)
        cycle = itertools.cycle(records)
        predictions, learned = NETWORK_CALLS[size]
        model.learn_one(next(cycle))
        model.predict_one(records[0])
        found[f"network {size} predict_one"] = per_call(lambda: model.predict_one(next(cycle)), predictions)
        found[f"network {size} learn_one"] = per_call(lambda: model.learn_one(next(cycle)), learned)

    for name in LLAMAS if "llama" in parts else ():
        model = build({"algorithm": "LLAMAEmbedding", "llamaEmbeddingConfig": {"ggufModelId": f"{name}.gguf"}},
                      {"textual": ["t"]})
        for label, text in (("6 tokens", SHORT), ("128 tokens", LONG)):
            r = pellary.InputData()
            r.text = [text]
            model.predict_one(r)
            calls = LLAMA_CALLS[name, label]
            found[f"llama {name}, {label}"] = per_call(lambda: model.predict_one(r), calls, min(calls, 5))

    if "clip" not in parts:
        return found
    clip = build({"algorithm": "ClipEmbedding", "clipEmbeddingConfig": {"ggufModelId": "clip.gguf"}},
                 {"imaginal": ["photo"]})
    r = pellary.InputData()
    r.images = [base64.b64decode(PNG)]
    clip.predict_one(r)
    found["CLIP tiny predict_one"] = per_call(lambda: clip.predict_one(r), 25)
    return found


def runtime_configuration(data_dir):
    """The environment of a worker: the runtime configuration the llama.cpp rows need."""
    env = dict(os.environ, KOLVANE_DATA_DIR=data_dir, KOLVANE_DEFAULT_BERT_MODEL="tiny.gguf", S3_USE_SSL="false")
    for name in ("KOLVANE_APP_DIR", "KAFKA_HOST", "KAFKA_SCHEMA_REGISTRY_HOST", "PROTOBUF_INC_DIR",
                 "GCLOUD_INC_DIR", "S3_ENDPOINT", "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY"):
        env.setdefault(name, "unused")
    for name in ("RISINGWAVE_DSN", "POSTGRES_DSN"):
        env.setdefault(name, "postgres://unused@127.0.0.1:1/unused")
    return env


def main():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("--rounds", type=int, default=5)
    a.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4])
    a.add_argument("--policies", nargs="+", choices=POLICIES, default=POLICIES)
    a.add_argument("--parts", nargs="+", choices=PARTS, default=PARTS)
    a.add_argument("--worker", help=argparse.SUPPRESS)
    args = a.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.parts)))
        return

    import tiny_gguf
    settings = [(t, p) for t in args.threads for p in args.policies]
    times = {s: [] for s in settings}
    with tempfile.TemporaryDirectory(prefix="kolvane-bench-threads-") as data_dir:
        models = os.path.join(data_dir, "models")
        os.makedirs(models)
        for name, shape in LLAMAS.items():
            tiny_gguf.write(os.path.join(models, f"{name}.gguf"), pooling="mean", **shape)
        tiny_gguf.write_clip(os.path.join(models, "clip.gguf"))
        base = runtime_configuration(data_dir)
        for round_ in range(args.rounds):
            for k in range(len(settings)):
                threads, policy = settings[(k + round_) % len(settings)]
                env = dict(base, KOLVANE_ENGINE_THREADS=str(threads))
                env.pop("OMP_WAIT_POLICY", None)
                if policy != "unset":
                    env["OMP_WAIT_POLICY"] = policy
                done = subprocess.run([sys.executable, __file__, "--worker", data_dir, "--parts", *args.parts], env=env,
                                      capture_output=True, text=True, check=True)
                times[(threads, policy)].append(json.loads(done.stdout.strip().splitlines()[-1]))
            print(f"round {round_ + 1} of {args.rounds} done", file=sys.stderr, flush=True)

    cores = len(os.sched_getaffinity(0))
    print(f"microseconds per call, median of {args.rounds} rounds; {cores} cores allowed, load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'':34}" + "".join(f"{f'{t} thr, {p}':>18}" for t, p in settings))
    for what in times[settings[0]][0]:
        cells = [statistics.median(run[what] for run in times[s]) for s in settings]
        print(f"{what:34}" + "".join(f"{c:>18,.1f}" for c in cells))


if __name__ == "__main__":
    main()
