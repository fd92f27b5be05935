"""What being able to stop costs a composite: learns/s with and without one
member that may stop.

A member that may stop (a Python member, a Python ensemble, a REST or gRPC
client against a loopback server started here, an ONNX model, a windowed
booster) is put beside grown Hoeffding trees in a composite, and the
composite learns a stream. Each case runs twice in a child process of its
own, without the member and with it, after the same warm-up that grows the
trees; a third run times the member alone for the calls the composite makes
of it per record, which are taken off the time with the member (each run
is repeated, the three in turn, and the fastest of each is kept, which
takes off most of what other work on the machine adds):

    ratio = (time with the member - the member's own calls) / time without

A ratio near 1 means the composite pays nothing for being able to stop
beyond the member's own work. Peak RSS is the child's (ru_maxrss) for each
run.

    python bench/stop_cost.py                    # every case
    python bench/stop_cost.py selection50 REST   # the cases whose names hold these
    python bench/stop_cost.py --records 500      # a shorter timed stream
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")

CHILD = r'''
import json, random, resource, sys, time
sys.path.insert(0, sys.argv[1])
from kolvane_bindings import pellary, tarvel

case = json.loads(sys.stdin.read())
server = None
def fill(node):
    global server
    if node == "REST":
        from remote_servers import HttpServer
        server = server or HttpServer([])
        return {"algorithm": "RestAPIClient", "restApiClientConfig": {
            "serverUrl": f"http://127.0.0.1:{server.port}/m", "maxRetries": 1, "connectionTimeout": 5,
            "maxRequestTime": 10}}
    if node == "GRPC":
        from remote_servers import GrpcServer
        server = server or GrpcServer("OK", predicted=b"\x15" + __import__("struct").pack("<f", 0.5))
        return {"algorithm": "GRPCClient", "grpcClientConfig": {
            "serverUrl": f"127.0.0.1:{server.port}", "maxRetries": 1, "connectionTimeout": 500,
            "maxRequestTime": 5000}}
    if node == "ONNX":
        from onnx_models import classifier, onnx_node
        return onnx_node(classifier(case["width"], 2))
    return node

width = case["width"]
rng = random.Random(1)
def make(i):
    r = pellary.InputData()
    label = 1 if rng.random() < case["positives"] else 0
    r.numeric = [rng.gauss(label if k < 4 else 0.0, 1.0) for k in range(width)]
    r.label = float(label)
    return r
records = [make(i) for i in range(case["warm"] + case["records"])]
layout = json.dumps({"numerical": [f"x{k}" for k in range(width)]})
model = tarvel.create_model_from_config(json.dumps({"modelConfigs": [fill(n) for n in case["models"]]}), layout)
for r in records[:case["warm"]]:
    model.learn_one(r)
timed = records[case["warm"]:]
start = time.perf_counter()
if case.get("alone"):
    # The member alone, making the calls the composite makes of it per record.
    for r in timed:
        for _ in range(case["learns"]):
            model.learn_one(r)
        for _ in range(case["predicts"]):
            model.predict_one(r)
else:
    for r in timed:
        model.learn_one(r)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
'''

TREE = {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
    "delta": 0.01, "tau": 0.05, "gracePeriod": 50, "nClasses": 2, "leafPredMethod": "mc", "splitMethod": "gini"}}
NOOP = """
class Noop:
    def learn_one(self, record):
        pass
    def predict_one(self, record, result):
        result.set_score(0.5)
        result.set_predicted_class(0)
        result.append_class_probability(0.5)
        result.append_class_probability(0.5)
"""
PASS_ON = """
class PassOn:
    def __init__(self, models):
        self.models = models
    def learn_one(self, record):
        self.models[0].learn_one(record)
    def predict_one(self, record, result):
        out = self.models[0].predict_one(record)
        result.set_score(out.score())
        result.set_predicted_class(out.predicted_class())
        for p in out.class_probabilities:
            result.append_class_probability(p)
"""
SMALL_TREE = dict(TREE, hoeffdingClassifierConfig=dict(TREE["hoeffdingClassifierConfig"], gracePeriod=1000000))
BOOSTER = {"maxWindowSize": 64, "minWindowSize": 32, "maxBuffer": 4, "preTrain": 1, "detectDrift": False,
           "useUpdater": True, "treesPerTrain": 2, "nClasses": 2, "learningRate": 0.3, "maxDepth": 3}
# Each member: its model list entries, and how many of them stand for it.
MEMBERS = {
    "Python": [{"algorithm": "Python", "pythonConfig": {"code": NOOP, "className": "Noop"}}],
    "PythonEnsemble": [{"algorithm": "PythonEnsembleModel",
                        "pythonEnsembleConfig": {"code": PASS_ON, "className": "PassOn"}}, SMALL_TREE],
    "REST": ["REST"],
    "GRPC": ["GRPC"],
    "ONNX": ["ONNX"],
    "AdaptiveXGBoost": [{"algorithm": "AdaptiveXGBoost", "adaptiveXgboostConfig": BOOSTER}],
    "AdaptiveLGBM": [{"algorithm": "AdaptiveLGBM", "adaptiveLgbmConfig": BOOSTER}],
}


def selection(n):
    return [{"algorithm": "BanditModelSelection", "banditModelSelectionConfig": {
        "bandit": "EpsGreedy", "metricName": "WindowedAccuracy"}}] + [TREE] * n


def hetero(kind, n, **settings):
    key = {"HeteroLeveragingBaggingClassifier": "heteroLeveragingBaggingClassifierConfig",
           "HeteroAdaBoostClassifier": "heteroAdaboostClassifierConfig"}[kind]
    return lambda extra: [{"algorithm": kind, key: dict(nClasses=2, seed=3, numChildren=n + extra, **settings)}] + \
        [TREE] * n


def sampler(n):
    return lambda extra: [{"algorithm": "RandomSampler", "randomSamplerConfig": {
        "nClasses": 2, "desiredDist": [0.5, 0.5], "samplingMethod": "over", "seed": 11}}] + selection(n)


# name: (models without the member, as a function of the member's entry
# count; the learns and predictions the composite makes of the member per
# record; the stream's share of positives).
COMPOSITES = {
    "selection50": (lambda extra: selection(50), 1, 1, 0.5),
    "selection200": (lambda extra: selection(200), 1, 1, 0.5),
    "hetero-bagging50": (hetero("HeteroLeveragingBaggingClassifier", 50, w=6.0, baggingMethod="bag"), 6, 0, 0.5),
    "hetero-adaboost10": (hetero("HeteroAdaBoostClassifier", 10), 1, 1, 0.5),
    # Repeats of the rare class reach the selection (and its member) about
    # 99 times per positive, once per negative: some 2 calls per record.
    "over-sampler": (sampler(20), 2, 2, 0.01),
}
CASES = [(c, m) for c in COMPOSITES for m in ("Python", "PythonEnsemble", "REST", "GRPC", "ONNX")] + \
        [("selection50", "AdaptiveXGBoost"), ("selection50", "AdaptiveLGBM"),
         ("hetero-adaboost10", "AdaptiveXGBoost"), ("hetero-bagging50", "AdaptiveLGBM")]


def run(models, width, warm, records, positives, alone=None):
    case = {"models": models, "width": width, "warm": warm, "records": records, "positives": positives}
    if alone:
        case.update(alone=True, learns=alone[0], predicts=alone[1])
    done = subprocess.run([sys.executable, "-c", CHILD, TESTS], input=json.dumps(case), capture_output=True,
                          text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", help="run only the cases whose names hold one of these")
    parser.add_argument("--records", type=int, default=2000, help="timed records per run")
    parser.add_argument("--warm", type=int, default=3000, help="records that grow the trees first")
    parser.add_argument("--width", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, the fastest kept")
    args = parser.parse_args()
    print(f"{'composite':<20} {'member':<16} {'without/s':>10} {'with/s':>10} {'member s':>9} {'ratio':>6} "
          f"{'RSS without':>12} {'RSS with':>9}")
    for composite, member in CASES:
        name = f"{composite} {member}"
        if args.names and not any(n in name for n in args.names):
            continue
        models, learns, predicts, positives = COMPOSITES[composite]
        entries = MEMBERS[member]
        runs = {"without": [], "with": [], "own": []}
        for _ in range(args.repeat):
            runs["without"].append(run(models(0), args.width, args.warm, args.records, positives))
            runs["with"].append(run(models(1) + entries, args.width, args.warm, args.records, positives))
            runs["own"].append(run(entries, args.width, args.warm, args.records, positives,
                                   alone=(learns, predicts)))
        without, with_member, own = (min(runs[k], key=lambda r: r["seconds"]) for k in ("without", "with", "own"))
        ratio = (with_member["seconds"] - own["seconds"]) / without["seconds"]
        print(f"{composite:<20} {member:<16} {args.records / without['seconds']:>10.0f} "
              f"{args.records / with_member['seconds']:>10.0f} {own['seconds']:>9.3f} {ratio:>6.2f} "
              f"{without['rss_mb']:>10.0f}MB {with_member['rss_mb']:>7.0f}MB", flush=True)


if __name__ == "__main__":
    main()
