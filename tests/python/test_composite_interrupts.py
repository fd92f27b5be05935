"""Ctrl-C while a composite waits for a remote child, and an exception raised
in a Python member's or an ONNX model's call: the call ends there, and the
per-member rule holds: every member is as before or as after its own call,
each composite as after the steps that finished (nothing that its members
did not do), and the model learns on. Nothing of the tree is copied to be
put back: a Python member's user object and sys.path stay as they are,
record after record."""
import functools
import gc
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
# others (a prefix of the call), and whether it learns on.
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
    state = "before" if after == before else "finished" if after == twin.serialize() else "prefix"
    model.learn_one(record(13))
    print(json.dumps([name, ending, state]), flush=True)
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
# boosting ones predict with a member that has just learned, and stay as
# after the steps before: the AdaBoost's member a REST client whose learn
# changes nothing (before), the tree beside it in the Hetero one as after its
# learn (a prefix of the call).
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
                                 "prefix"),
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
# call ended, the attempts the server saw, whether the model is as before and
# whether it learns on once the server answers.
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
unchanged = model.serialize() == before
attempts = len(server.requests()) - seen
try:
    model.predict_one(record)
    goes_on = True
except RuntimeError:
    goes_on = True  # the server still refuses: the model is usable all the same
except BaseException:
    goes_on = False
print(json.dumps([ending, attempts, unchanged, goes_on]))
"""


# A scaler in front of a gRPC client (its learn_one waits, after the scaler
# learned the record: a prefix), and a boosting over a REST client (its
# prediction after learning waits, after the boosting drew its count: a
# prefix), each after the composite began to change.
@pytest.mark.parametrize("front, kind, retries", [
    ([{"algorithm": "PreProcessor", "preprocessorConfig": {"preprocessorName": "MinMax"}}], "GRPCClient", 9),
    ([ensemble("AdaBoostClassifier", nModels=1)], "RestAPIClient", 5),
], ids=["MinMax -> GRPCClient", "AdaBoostClassifier -> RestAPIClient"])
def test_ctrl_c_ends_a_remote_childs_pauses_inside_a_composite(front, kind, retries):
    done = subprocess.run([sys.executable, "-c", RETRIES_CHILD, json.dumps(front), kind, str(retries)],
                          capture_output=True, text=True, timeout=300,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr[-3000:]
    ending, attempts, unchanged, goes_on = json.loads(done.stdout.strip().splitlines()[-1])
    assert ending == "KeyboardInterrupt"
    # The call ended in a pause: the attempts after it were never made.
    assert attempts < retries
    # (`unchanged` may go either way: the step before the client's, the
    # scaler's learn or the boosting's draw, stays done.)
    assert goes_on


# A Python member whose user code raises KeyboardInterrupt (as Ctrl-C does
# wherever Python code runs) in its learn_one or in its predict_one while
# ARMED says so. Its class is made in this module's globals. It keeps no
# state, so the bytes show the engine's models.
def user_code_record(pellary, i):
    """The i-th record of the streams the user-code cases learn."""
    r = pellary.InputData()
    r.numeric = [(i % 5) / 5.0, float(i % 3)]
    r.label = float(i % 2)
    return r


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
# Made once here, so that every member's object is of the same class, which
# its saved image then names rather than carries.
exec(RAISER)
PYTHON = {"algorithm": "Python", "pythonConfig": {"code": "pass", "className": "Raiser"}}


TREE = {"algorithm": "HoeffdingTreeClassifier", "hoeffdingClassifierConfig": {
    "delta": 0.01, "tau": 0.05, "gracePeriod": 2, "nClasses": 2, "leafPredMethod": "mc", "splitMethod": "gini"}}

# The composites that learn through a Python member after they began to
# change (members beside it, a scaler in front), and what a raise in its
# user code leaves: "before" where it comes while the composite gathers its
# members' predictions (nothing changed yet), a prefix of the call otherwise
# (the members before it as after their turn, the rest as before).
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
def test_keyboard_interrupt_in_a_python_members_code_leaves_a_prefix_of_the_call(tarvel, pellary, name, where):
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": USER_CODE_CASES[name](PYTHON)}),
                                            json.dumps({"numerical": ["x", "y"]}))
    twin = tarvel.create_model_from_config(json.dumps({"modelConfigs": USER_CODE_CASES[name](PYTHON)}),
                                           json.dumps({"numerical": ["x", "y"]}))

    record = functools.partial(user_code_record, pellary)

    for i in range(20):
        model.learn_one(record(i))
        twin.learn_one(record(i))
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
    twin.learn_one(far)
    after = model.serialize()
    # Where the member is reached for sure: every selection's child learns,
    # the scaler's model learns, and each boosting member predicts after it
    # learned.
    if (where == "learn" and ("Selection" in name or name == "MinMax -> Python")) or \
            (where == "predict" and name.startswith("HeteroAdaBoost")):
        assert raised
    if not raised:
        assert after == twin.serialize()
    elif where == "predict" and "Selection" in name:
        assert after == before  # raised while the predictions were gathered
    elif name == "MinMax -> Python" or name in ("BanditModelSelection [tree, Python]",
                                                "ContextualBanditModelSelection [tree, Python]"):
        # The scaler in front, or the tree before the Python member, has had
        # its turn and stays as after it.
        assert after != before
    model.learn_one(record(21))  # and it learns on
    twin.learn_one(record(21))


# A Python ensemble's user code hands the record to its bases one after the
# other and raises after the first learned it (an error of its own, or
# Ctrl-C's KeyboardInterrupt), at the root and inside a selection: each base
# equals an independent twin (a lone tree built from the same settings that
# learned the same records) as after its own learn for base 0 and as before
# it for base 1; and the model learns on.
SPLIT_ENSEMBLE = """
BASES = {}
class Split:
    def __init__(self, models):
        self.models = models
        BASES[id(self)] = models
    def learn_one(self, record):
        self.models[0].learn_one(record)
        if ARMED.get("raise"):
            raise ARMED["raise"]
        self.models[1].learn_one(record)
    def predict_one(self, record, result):
        out = self.models[0].predict_one(record)
        result.set_score(out.score())
        result.set_predicted_class(out.predicted_class())
        for p in out.class_probabilities:
            result.append_class_probability(p)
    def __eq__(self, other):
        return type(other) is type(self)
"""


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError])
@pytest.mark.parametrize("inside", [False, True], ids=["root", "inside a selection"])
def test_a_python_ensembles_bases_are_each_as_before_or_as_after(tarvel, pellary, error, inside):
    ens = {"algorithm": "PythonEnsembleModel", "pythonEnsembleConfig": {"code": SPLIT_ENSEMBLE, "className": "Split"}}
    nodes = ([selection("BanditModelSelection", "EpsGreedy"), TREE] if inside else []) + [ens, TREE, TREE]
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}), json.dumps({"numerical": ["x", "y"]}))
    bases = list(BASES.values())[-1]

    record = functools.partial(user_code_record, pellary)

    twins = [tarvel.create_model_from_config(json.dumps({"modelConfigs": [TREE]}),
                                             json.dumps({"numerical": ["x", "y"]})) for _ in bases]
    for i in range(10):
        model.learn_one(record(i))
        for twin in twins:
            twin.learn_one(record(i))
    before = [twin.serialize() for twin in twins]
    ARMED["raise"] = error
    try:
        with pytest.raises(error):
            model.learn_one(record(10))
    finally:
        ARMED.clear()
    twins[0].learn_one(record(10))
    assert twins[0].serialize() != before[0]
    assert [b.serialize() for b in bases] == [twins[0].serialize(), before[1]]  # as after, as before
    for i in range(11, 20):
        model.learn_one(record(i))
        model.predict_one(record(i))


# An ONNX model's run raises what was pending (Ctrl-C's KeyboardInterrupt) at
# its k-th call, for each k of one learn_one in turn: the call ends with
# KeyboardInterrupt, and the boosting or bagging around it learns and
# predicts on (the exact prefix each stop leaves is pinned for every
# composite class in the C++ suite, composite_stopping_test.cpp).
ONNX_CASES = {
    "AdaBoostClassifier(4) over ONNX": lambda onnx: [ensemble("AdaBoostClassifier", nModels=4), onnx],
    "LeveragingBaggingClassifier(4, me) over ONNX":
        lambda onnx: [ensemble("LeveragingBaggingClassifier", "me", nModels=4), onnx],
    "HeteroAdaBoostClassifier[tree, ONNX]": lambda onnx: [ensemble("HeteroAdaBoostClassifier", numChildren=2), TREE,
                                                          onnx],
    "AdaBoostClassifier(3) over HeteroAdaBoostClassifier[tree, ONNX]":
        lambda onnx: [ensemble("AdaBoostClassifier", nModels=3), ensemble("HeteroAdaBoostClassifier", numChildren=2),
                      TREE, onnx],
}


@pytest.mark.parametrize("name", list(ONNX_CASES))
def test_an_onnx_runs_keyboard_interrupt_leaves_each_composite_a_prefix(tarvel, pellary, monkeypatch, name):
    onnxruntime = pytest.importorskip("onnxruntime")
    from onnx_models import classifier, onnx_node
    runs = {"count": 0, "raise_at": 0}
    original = onnxruntime.InferenceSession.run

    def run(self, *args, **kwargs):
        runs["count"] += 1
        if runs["count"] == runs["raise_at"]:
            raise KeyboardInterrupt
        return original(self, *args, **kwargs)

    monkeypatch.setattr(onnxruntime.InferenceSession, "run", run)
    nodes = ONNX_CASES[name](onnx_node(classifier(2, 2)))
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}), json.dumps({"numerical": ["x", "y"]}))

    record = functools.partial(user_code_record, pellary)

    for i in range(10):
        model.learn_one(record(i))
    runs["count"] = 0
    model.learn_one(record(10))
    per_call = runs["count"]
    assert per_call > 0
    stops = 0
    for k in range(1, per_call + 1):
        runs["count"], runs["raise_at"] = 0, k
        try:
            model.learn_one(record(11))
        except KeyboardInterrupt:
            stops += 1
        runs["raise_at"] = 0
        model.learn_one(record(12))  # learns on
        assert len(model.predict_one(record(12)).class_probabilities) == 2
    assert stops > 0


# A Python member's user object is the model's own: no copy of it is made per
# record (sys.path stays as it is), and it is freed with its model.
HOLDER = """
class Holder:
    def __init__(self):
        self.payload = bytearray(1 << 20)
    def learn_one(self, record):
        pass
    def predict_one(self, record, result):
        result.set_score(0.5)
        result.set_predicted_class(1)
        result.append_class_probability(0.5)
        result.append_class_probability(0.5)
    def __eq__(self, other):
        return type(other) is type(self)
"""


def test_a_python_members_object_and_sys_path_stay_flat(tarvel, pellary):
    import sys
    holder = {"algorithm": "Python", "pythonConfig": {"code": HOLDER, "className": "Holder"}}
    nodes = [selection("BanditModelSelection", "UCB"), TREE, holder]
    layout = json.dumps({"numerical": ["x", "y"]})

    record = functools.partial(user_code_record, pellary)

    def holders():
        return [o for o in gc.get_objects() if type(o).__name__ == "Holder"]

    alive = len(holders())
    earlier = {id(o) for o in holders()}
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}), layout)
    model.learn_one(record(0))
    (held,) = [o for o in holders() if id(o) not in earlier]
    path, refs = len(sys.path), sys.getrefcount(held)
    for i in range(10000):
        model.learn_one(record(i))
    assert len(sys.path) == path
    assert sys.getrefcount(held) == refs
    del held, model
    gc.collect()
    assert len(holders()) == alive
    for _ in range(20):
        model = tarvel.create_model_from_config(json.dumps({"modelConfigs": nodes}), layout)
        model.learn_one(record(1))
        del model
        gc.collect()
    assert len(holders()) == alive
    assert len(sys.path) == path


# A sampler keeps what a record makes of its own state (its class counts, its
# pivot, its count of records) only once its child has learned the record:
# a child whose learn_one raises leaves the sampler's bytes as before.
SAMPLERS = {
    "over": {"samplingMethod": "over"},
    "under": {"samplingMethod": "under"},
    "plain": {"samplingMethod": "", "samplingRate": 1.0},
}


@pytest.mark.parametrize("method", list(SAMPLERS))
def test_a_samplers_child_that_raises_in_learn_one_leaves_the_sampler_as_before(tarvel, pellary, method):
    sampler = {"algorithm": "RandomSampler", "randomSamplerConfig": dict(
        nClasses=2, desiredDist=[0.5, 0.5], seed=3, **SAMPLERS[method])}
    model = tarvel.create_model_from_config(json.dumps({"modelConfigs": [sampler, PYTHON]}),
                                            json.dumps({"numerical": ["x", "y"]}))
    raised = 0
    for i in range(20):
        r = user_code_record(pellary, i)
        r.label = float(i % 3 == 0)
        model.learn_one(r)  # the record the child learns, or the sampler drops
        before = model.serialize()
        ARMED["at"] = "learn"
        try:
            model.learn_one(r)
        except KeyboardInterrupt:
            raised += 1
            assert model.serialize() == before, i
        finally:
            ARMED.clear()
    assert raised > 0
