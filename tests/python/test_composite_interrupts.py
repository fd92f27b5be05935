"""Ctrl-C while a composite waits for a remote child: the composite is left
exactly as before the call (the wait came while the children were still
being asked for their predictions) or exactly as a twin that finished the call
(the composite had begun to change, so the call finished first)."""
import json
import os
import signal
import subprocess
import sys

# Runs every case in one child process: a composite over a REST client whose
# server can be made slow, and a twin. Both learn a few records while the
# server answers at once; then the server takes SLOW seconds for the next
# request, Ctrl-C comes 0.3 s into that wait, and the line printed per case
# tells whether the composite saved the bytes of before the call, those of the
# twin that learned the record, or others.
CHILD = r'''
import json, os, signal, sys, threading, time
from remote_servers import HttpServer
from kolvane_bindings import pellary, tarvel

SLOW = 1.5
slow_next = threading.Event()


def pause():
    if slow_next.is_set():
        slow_next.clear()
        time.sleep(SLOW)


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
    time.sleep(0.3)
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
    slow_next.set()
    pressing = threading.Thread(target=press_ctrl_c, args=(seen,))
    pressing.start()
    try:
        model.learn_one(record(12))
        ending = "returned"
    except KeyboardInterrupt:
        ending = "KeyboardInterrupt"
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
# boosting ones predict with members that have just learned, so they finish.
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
    "AdaBoostClassifier": ([ensemble("AdaBoostClassifier", nModels=2), "REST"], "finished"),
    "HeteroAdaBoostClassifier": ([ensemble("HeteroAdaBoostClassifier", numChildren=2), "HT", "REST"],
                                 "finished"),
}


def test_ctrl_c_at_a_remote_childs_wait_leaves_the_composite_whole():
    cases = [[name, nodes] for name, (nodes, _) in CASES.items()]
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], capture_output=True, text=True,
                          timeout=300, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stderr[-3000:]
    seen = {name: (ending, state) for name, ending, state in map(json.loads, done.stdout.splitlines())}
    assert seen.keys() == CASES.keys()
    for name, (_, expected) in CASES.items():
        # Ctrl-C always reaches the caller: during the wait, or as the call returns.
        assert seen[name] == ("KeyboardInterrupt", expected), name
