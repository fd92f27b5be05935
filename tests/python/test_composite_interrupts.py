"""Ctrl-C while a composite waits for a remote child, and a KeyboardInterrupt
raised in a Python member's user code: the call ends there, and the composite
is left exactly as before the call (it puts back the copy it set aside when it
began to change)."""
import json
import os
import signal
import subprocess
import sys

import pytest

# Runs every case in one child process: a composite over a REST client whose
# server can be made to hold its reply, and a twin. Both learn a few records
# while the server answers at once; then the server holds its reply to the
# next request until the call has ended, Ctrl-C comes as soon as the request
# is in, and the line printed per case tells whether the composite saved the
# bytes of before the call, those of the twin that learned the record, or
# others.
CHILD = r'''
import json, os, signal, sys, threading, time
from remote_servers import HttpServer
from kolvane_bindings import pellary, tarvel

hold_next = threading.Event()
released = threading.Event()


def pause():
    if hold_next.is_set():
        hold_next.clear()
        released.wait(60)


server = HttpServer([], pause)
REST = {"algorithm": "RestAPIClient", "restApiClientConfig": {
    "serverUrl": f"http://127.0.0.1:{server.port}/m", "maxRetries": 1, "connectionTimeout": 5, "maxRequestTime": 10}}
HT = {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
    "delta": 0.01, "tau": 0.05, "gracePeriod": 2, "nClasses": 2, "leafPredMethod": "mc", "splitMethod": "gini"}}
LAYOUT = json.dumps({"numerical": ["x", "y"]})


def record(i):
    r = pellary.InputData()
    r.numeric = [(i % 5) / 5.0, (i % 3) / 3.0]
    r.label = float(i % 5 > 2)
    return r


def press_ctrl_c(seen):
    while len(server.requests()) <= seen:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)


for name, nodes in json.loads(sys.argv[1]):
    nodes = [REST if n == "REST" else HT if n == "HT" else n for n in nodes]
    tree = json.dumps({"modelConfigs": nodes})
    model, twin = (tarvel.create_model_from_config(tree, LAYOUT) for _ in range(2))
    for i in range(12):
        model.learn_one(record(i))
        twin.learn_one(record(i))
    before = model.serialize()
    seen = len(server.requests())
    released.clear()
    hold_next.set()
    pressing = threading.Thread(target=press_ctrl_c, args=(seen,))
    pressing.start()
    try:
        model.learn_one(record(12))
        ending = "returned"
    except KeyboardInterrupt:
        ending = "KeyboardInterrupt"
    released.set()
    pressing.join()
    after = model.serialize()
    twin.learn_one(record(12))
    print(json.dumps([name, ending, "before" if after == before else "finished" if after == twin.serialize()
                      else "half"]), flush=True)
'''


def selection(kind, bandit):
    config = "banditModelSelectionConfig" if kind == "BanditModelSelection" else \
        "contextualBanditModelSelectionConfig"
    chooser = "bandit" if kind == "BanditModelSelection" else "contextualbandit"
    return {"algorithm": kind, config: {chooser: bandit, "metricName": "WindowedAccuracy"}}


def ensemble(kind, method=None, **more):
    config = {"LeveragingBaggingClassifier": "leveragingBaggingClassifierConfig",
              "HeteroLeveragingBaggingClassifier": "heteroLeveragingBaggingClassifierConfig",
              "AdaBoostClassifier": "adaboostClassifierConfig",
              "HeteroAdaBoostClassifier": "heteroAdaboostClassifierConfig"}[kind]
    settings = dict(nClasses=2, seed=3, **more)
    if method:
        settings["baggingMethod"] = method
    return {"algorithm": kind, config: settings}


# name: the model list, "HT" and "REST" standing for a Hoeffding tree and the
# client of the slow server. The predictions-first composites are
# interrupted while they gather their children's predictions (before); the
# boosting ones predict with members that have just learned, and put back
# what they had changed.
# (A REST client's learn_one sends nothing: its waits are its predictions.)
CASES = {
    **{f"BanditModelSelection {b}": ([selection("BanditModelSelection", b), "HT", "REST"], "before")
       for b in ("EpsGreedy", "UCB", "GaussianTS")},
    **{f"ContextualBanditModelSelection {b}": ([selection("ContextualBanditModelSelection", b), "HT", "REST"],
                                               "before")
       for b in ("LinTS", "LinUCB")},
    "LeveragingBaggingClassifier me": ([ensemble("LeveragingBaggingClassifier", "me", nModels=2), "REST"],
                                       "before"),
    "HeteroLeveragingBaggingClassifier me": (
        [ensemble("HeteroLeveragingBaggingClassifier", "me", numChildren=2), "HT", "REST"], "before"),
    "AdaBoostClassifier": ([ensemble("AdaBoostClassifier", nModels=2), "REST"], "before"),
    "HeteroAdaBoostClassifier": ([ensemble("HeteroAdaBoostClassifier", numChildren=2), "HT", "REST"],
                                 "before"),
}


def test_ctrl_c_at_a_remote_childs_wait_leaves_the_composite_whole():
    cases = [[name, nodes] for name, (nodes, _) in CASES.items()]
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], capture_output=True, text=True,
                          timeout=300, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr[-3000:]
    seen = {name: (ending, state) for name, ending, state in map(json.loads, done.stdout.splitlines())}
    assert seen.keys() == CASES.keys()
    for name, (_, expected) in CASES.items():
        assert seen[name] == ("KeyboardInterrupt", expected), name



# A composite over a remote child whose server keeps failing, in a child
# process that sends itself SIGINT (Ctrl-C) as soon as the server has seen the
# first attempt of the call: the pauses between the attempts (gRPC: 0.1 s
# doubling to 25.6 s; REST: 2 s doubling to 16 s) lie ahead. It prints how the
# call ended, the attempts the server saw and whether the model is as before.
RETRIES_CHILD = r"""
import json, os, signal, sys, threading, time
from remote_servers import GrpcServer, HttpServer
from kolvane_bindings import pellary, tarvel

front, kind, retries = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
if kind == "RestAPIClient":
    server = HttpServer([(200, '{"score": 0.5}')] + [(503, "{}")] * 100)
    client = {"algorithm": kind, "restApiClientConfig": {
        "serverUrl": f"http://127.0.0.1:{server.port}/p", "maxRetries": retries, "connectionTimeout": 5,
        "maxRequestTime": 5}}
else:
    server = GrpcServer("UNAVAILABLE")
    client = {"algorithm": kind, "grpcClientConfig": {
        "serverUrl": f"127.0.0.1:{server.port}", "maxRetries": retries, "connectionTimeout": 500,
        "maxRequestTime": 5000}}
model = tarvel.create_model_from_config(json.dumps({"modelConfigs": front + [client]}),
                                        json.dumps({"numerical": ["x"]}))
record = pellary.InputData()
record.numeric = [0.5]
record.label = 1.0
if kind == "RestAPIClient":
    model.learn_one(record)  # answered: the composite has learned once
before = model.serialize()
seen = len(server.requests())

def press_ctrl_c():
    while len(server.requests()) <= seen:
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=press_ctrl_c, daemon=True).start()
try:
    model.learn_one(record)
    ending = "returned"
except BaseException as e:
    ending = type(e).__name__
print(json.dumps([ending, len(server.requests()) - seen, model.serialize() == before]))
"""


# The pipelines: a scaler in front of a gRPC client (its learn_one
# waits), and a boosting over a REST client (its prediction after learning
# waits), each inside the part of the call that changes the composite.
@pytest.mark.parametrize("front, kind, retries", [
    ([{"algorithm": "PreProcessor", "preprocessorConfig": {"preprocessorName": "MinMax"}}], "GRPCClient", 9),
    ([ensemble("AdaBoostClassifier", nModels=1)], "RestAPIClient", 5),
], ids=["MinMax -> GRPCClient", "AdaBoostClassifier -> RestAPIClient"])
def test_ctrl_c_ends_a_remote_childs_pauses_inside_a_composite(front, kind, retries):
    done = subprocess.run([sys.executable, "-c", RETRIES_CHILD, json.dumps(front), kind, str(retries)],
                          capture_output=True, text=True, timeout=300,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr[-3000:]
    ending, attempts, unchanged = json.loads(done.stdout.strip().splitlines()[-1])
    assert ending == "KeyboardInterrupt"
    # The call ended in a pause: the attempts after it were never made.
    assert attempts < retries
    assert unchanged


# A Python member whose user code raises KeyboardInterrupt (as Ctrl-C does
# wherever Python code runs) in its learn_one or in its predict_one while
# ARMED says so. Its class is made in this module's globals. It keeps no
# state, so the bytes show the engine's models.
ARMED = {}
RAISER = """
class Raiser:
    def learn_one(self, record):
        if ARMED.get("at") == "learn":
            raise KeyboardInterrupt
    def predict_one(self, record, result):
        if ARMED.get("at") == "predict":
            raise KeyboardInterrupt
        result.set_score(0.5)
        result.set_predicted_class(1)
        result.append_class_probability(0.5)
        result.append_class_probability(0.5)
    def __eq__(self, other):
        return type(other) is type(self)
"""
PYTHON = {"algorithm": "Python", "pythonConfig": {"code": RAISER, "className": "Raiser"}}


TREE = {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
    "delta": 0.01, "tau": 0.05, "gracePeriod": 2, "nClasses": 2, "leafPredMethod": "mc", "splitMethod": "gini"}}

# The pipelines and the other composites that learn through a Python
# member after they began to change (members beside it, a scaler in front).
USER_CODE_CASES = {
    "BanditModelSelection [Python, tree]": lambda p: [selection("BanditModelSelection", "EpsGreedy"), p, TREE],
    "BanditModelSelection [tree, Python]": lambda p: [selection("BanditModelSelection", "UCB"), TREE, p],
    "ContextualBanditModelSelection [tree, Python]":
        lambda p: [selection("ContextualBanditModelSelection", "LinUCB"), TREE, p],
    "HeteroAdaBoostClassifier [tree, Python]": lambda p: [ensemble("HeteroAdaBoostClassifier", numChildren=2), TREE, p],
    "HeteroLeveragingBaggingClassifier [tree, Python]":
        lambda p: [ensemble("HeteroLeveragingBaggingClassifier", "wt", numChildren=2), TREE, p],
    "MinMax -> Python": lambda p: [{"algorithm": "PreProcessor", "preprocessorConfig": {"preprocessorName": "MinMax"}},
                                   p],
}


@pytest.mark.parametrize("where", ["learn", "predict"])
@pytest.mark.parametrize("name", list(USER_CODE_CASES))
def test_keyboard_interrupt_in_a_python_members_code_leaves_the_composite_as_before(tarvel, pellary, name, where):
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": USER_CODE_CASES[name](PYTHON)}),
                                            json.dumps({"numerical": ["x", "y"]}))

    def record(i):
        r = pellary.InputData()
        r.numeric = [(i % 5) / 5.0, float(i % 3)]
        r.label = float(i % 2)
        return r

    for i in range(20):
        model.learn_one(record(i))
    before = model.serialize()
    far = record(20)
    far.numeric = [3.0, 9.0]  # past what a scaler in front has seen
    ARMED["at"] = where
    try:
        model.learn_one(far)
    except KeyboardInterrupt:
        raised = True
    else:
        raised = False
    finally:
        ARMED.clear()
    if raised:
        assert model.serialize() == before
    # Where the member is reached for sure once the composite has begun to
    # change: every selection's child learns, the scaler's model learns, and
    # each boosting member predicts after it learned.
    if (where == "learn" and ("Selection" in name or name == "MinMax -> Python")) or \
            (where == "predict" and name.startswith("HeteroAdaBoost")):
        assert raised
    model.learn_one(record(21))  # and it learns on
