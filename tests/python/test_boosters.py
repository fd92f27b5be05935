"""The windowed boosters learn: streamed in its order, scikit-learn's bundled
breast-cancer table is predicted before each record is learned, and the
progressive accuracy clearly beats always answering the majority class."""
import random

import pytest
from sklearn import datasets

from model_configs import configs, layout

WINDOWS = dict(nClasses=2, learningRate=0.3, maxDepth=4, maxWindowSize=128, minWindowSize=32, maxBuffer=1000,
               preTrain=0, detectDrift=True, useUpdater=True, treesPerTrain=5)

BOOSTERS = {
    "AdaptiveXGBoost": {"algorithm": "AdaptiveXGBoost",
                        "adaptiveXgboostConfig": dict(WINDOWS, percentUpdateTrees=0.5)},
    "AdaptiveLGBM": {"algorithm": "AdaptiveLGBM", "adaptiveLgbmConfig": WINDOWS},
}


def progressive_accuracy(tarvel, pellary, node, x, y):
    model = tarvel.create_model_from_config(configs(node), layout([f"f{i}" for i in range(x.shape[1])]))
    right = 0
    for features, label in zip(x, y):
        r = pellary.InputData()
        r.numeric = [float(v) for v in features]
        r.label = float(label)
        right += model.predict_one(r).predicted_class() == label
        model.learn_one(r)
    return right / len(y)


@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_boosters_learn_the_breast_cancer_table(tarvel, pellary, node):
    x, y = datasets.load_breast_cancer(return_X_y=True)
    majority = max(y.mean(), 1 - y.mean())
    accuracy = progressive_accuracy(tarvel, pellary, node, x, y)
    print(f"{node['algorithm']}: progressive accuracy {accuracy:.3f}, majority class {majority:.3f}")
    assert accuracy > majority + 0.1


def band_stream(n):
    """Records of three fields a, b, c in [0, 1); the class is the band of a + b
    (below 0.7, 0.7 to 1.3, above 1.3)."""
    rng = random.Random(5)
    stream = []
    for _ in range(n):
        features = [rng.random(), rng.random(), rng.random()]
        total = features[0] + features[1]
        stream.append((features, 0 if total < 0.7 else 2 if total > 1.3 else 1))
    return stream


def held_out_accuracy(tarvel, pellary, node, learned, held_out):
    model = tarvel.create_model_from_config(configs(node), layout(["a", "b", "c"]))
    r = pellary.InputData()
    for features, label in learned:
        r.numeric = features
        r.label = float(label)
        model.learn_one(r)
    right = 0
    for features, label in held_out:
        r.numeric = features
        right += model.predict_one(r).predicted_class() == label
    return right / len(held_out)


@pytest.mark.parametrize("updater", [False, True], ids=["trees added", "trees refreshed"])
@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_keeping_more_mini_batches_learns_more(tarvel, pellary, node, updater):
    """Learned in windows of 50 rows with 2 trees each, a booster that keeps
    the trees of every mini-batch predicts the records after them better than
    one that keeps the last mini-batch's alone: each mini-batch's trees go on
    from what the booster already knows."""
    stream = band_stream(1400)
    key = next(k for k in node if k.endswith("Config"))
    accuracy = {}
    for max_buffer in (1, 1000):
        windowed = dict(node)
        windowed[key] = dict(node[key], nClasses=3, minWindowSize=50, maxWindowSize=50, treesPerTrain=2,
                             maxBuffer=max_buffer, preTrain=1, detectDrift=False, useUpdater=updater)
        accuracy[max_buffer] = held_out_accuracy(tarvel, pellary, windowed, stream[:1000], stream[1000:])
    print(f"{node['algorithm']}: held-out accuracy {accuracy}")
    assert accuracy[1000] > accuracy[1] + 0.05
    assert accuracy[1000] > 0.8


@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_a_missing_value_in_the_window_leaves_the_model_equal_to_itself(tarvel, pellary, node):
    """A NaN is kept in the window as a missing value: the model still equals
    itself and a twin that learned the same records, and differs from one that
    learned a number there."""
    fields = layout(["x", "y"])
    model, twin, other = (tarvel.create_model_from_config(configs(node), fields) for _ in range(3))
    for i in range(5):
        r = pellary.InputData()
        r.numeric = [float(i), float(i % 2)]
        r.label = float(i % 2)
        for m in (model, twin, other):
            if m is other and i == 2:
                r.numeric = [float(i), 0.5]
            elif i == 2:
                r.numeric = [float(i), float("nan")]
            m.learn_one(r)
    assert model == model
    assert model == twin
    assert not model == other


@pytest.mark.parametrize("updater", [False, True], ids=["trees added", "trees refreshed"])
@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_other_python_threads_run_while_a_window_trains(tarvel, pellary, node, updater):
    """A heartbeat thread keeps running while a record trains a window: it
    finds the record it probes still read by the learning call (changing it is
    refused then), which it can only see from inside the call. Windows of
    2,000 rows of 20 fields into 20 trees each are learned until it has, at
    most 30 of them: a call that held the interpreter lock throughout would
    never let it in."""
    import threading

    window = 2000
    key = next(k for k in node if k.endswith("Config"))
    settings = dict(node[key], minWindowSize=window, maxWindowSize=window, treesPerTrain=20, maxDepth=6,
                    detectDrift=False, useUpdater=updater, maxBuffer=1000, preTrain=0)
    model = tarvel.create_model_from_config(configs({**node, key: settings}),
                                            layout([f"f{i}" for i in range(20)]))
    rng = random.Random(3)
    learning = [pellary.InputData()]
    inside, stop = threading.Event(), threading.Event()

    def heartbeat():
        while not stop.is_set():
            probed = learning[0]
            try:
                probed.key = ""
            except RuntimeError:  # read by the call in progress
                inside.set()

    beating = threading.Thread(target=heartbeat)
    beating.start()
    try:
        for i in range(30 * window):
            r = pellary.InputData()
            r.numeric = [rng.random() for _ in range(20)]
            r.label = float(r.numeric[0] + r.numeric[1] > 1.0)
            learning[0] = r
            model.learn_one(r)
            if inside.is_set():
                break
    finally:
        stop.set()
        beating.join()
    assert inside.is_set(), "no other thread ran while the windows trained"
    assert (i + 1) % window == 0  # the call it ran in trained a window


# The start of a child process's script: records of 20 random fields.
CHILD = """
import random
import sys
sys.path.insert(0, {here!r})
from kolvane_bindings import pellary, tarvel
from model_configs import configs, layout, preprocessor

fields = layout([f"f{{i}}" for i in range(20)])
window = {window}
rng = random.Random(1)


def record(i):
    r = pellary.InputData()
    r.numeric = [rng.random() for _ in range(20)]
    r.label = float(i % 2)
    return r
"""

INTERRUPTED = CHILD + """
model = tarvel.create_model_from_config(configs({node!r}), fields)


def predictions():
    probe = random.Random(2)
    out = []
    for _ in range(20):
        r = pellary.InputData()
        r.numeric = [probe.random() for _ in range(20)]
        out.append(list(model.predict_one(r).class_probabilities))
    return out


for i in range(3 * window - 1):  # a window of `window` rows trained, one of twice as many to fill
    model.learn_one(record(i))
before, predicted = model.serialize(), predictions()
last = record(3 * window - 1)
try:
    # Inside the try: a Ctrl-C that comes before the call starts is caught too.
    print("training", flush=True)
    model.learn_one(last)  # fills the window: hundreds of rounds
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("same bytes" if model.serialize() == before else "other bytes", flush=True)
print("same predictions" if predictions() == predicted else "other predictions", flush=True)
model.learn_one(last)
assert model.serialize() != before
for i in range(50):
    model.learn_one(record(i))
    model.predict_one(record(i))
assert model.serialize() == model.serialize()
print("whole", flush=True)
"""


def interrupted_while_training(tmp_path, script, node, window):
    """Runs `script` (filled in with the node and window) in a child process
    and sends it Ctrl-C 0.3 s after it says "training"; its output, exit code
    and error output."""
    import os
    import signal
    import subprocess
    import sys
    import time

    child_script = tmp_path / "child.py"
    child_script.write_text(script.format(here=os.path.dirname(os.path.abspath(__file__)), node=node, window=window))
    child = subprocess.Popen([sys.executable, str(child_script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    try:
        assert child.stdout.readline() == "training\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    return out, child.returncode, err


@pytest.mark.parametrize("updater", [False, True], ids=["trees added", "trees refreshed"])
@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_ctrl_c_stops_a_long_training_and_leaves_the_model_as_it_was(tmp_path, node, updater):
    """Training a window of 10,000 rows into hundreds of rounds, some 2^27
    units of work (refreshing or refitting the rounds the booster has first,
    with the updater), runs for a second or more;
    Ctrl-C stops it between two rounds, the model saves the same bytes and
    predicts the same as before the call, and it goes on learning."""
    long = dict(node)
    key = next(k for k in long if k.endswith("Config"))
    xgboost = long["algorithm"] == "AdaptiveXGBoost"
    window = 5000
    # Rounds of some 2^27 units for 2 x 5000 rows of 20 fields and 2 classes: 10000 x 20 x
    # (trees x 2 x 6 levels) for XGBoost, 20 x (10000 x (trees x 2 + 12) + 40 x 256) for LightGBM.
    long[key] = dict(long[key], minWindowSize=window, maxWindowSize=2 * window, treesPerTrain=55 if xgboost else 329,
                     maxDepth=6, detectDrift=False, useUpdater=updater, maxBuffer=3, preTrain=0)
    if xgboost:
        long[key]["percentUpdateTrees"] = 1.0
    out, returncode, err = interrupted_while_training(tmp_path, INTERRUPTED, long, window)
    assert (out, returncode) == ("interrupted\nsame bytes\nsame predictions\nwhole\n", 0), err


NESTED = CHILD + """
tree = configs(preprocessor("MinMax"), {node!r})
model, twin = (tarvel.create_model_from_config(tree, fields) for _ in range(2))


for i in range(3 * window - 1):
    r = record(i)
    model.learn_one(r)
    twin.learn_one(r)
last = record(3 * window - 1)
before = model.serialize()
try:
    print("training", flush=True)
    model.learn_one(last)  # the front takes the record, then the booster trains
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("as before" if model.serialize() == before else "changed", flush=True)
model.learn_one(last)
twin.learn_one(last)
print("learns on whole" if model == twin and model.serialize() == twin.serialize() else "differs", flush=True)
"""


@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_ctrl_c_stops_a_booster_inside_a_composite_and_leaves_the_tree_as_before(tmp_path, node):
    """Behind a front that has taken the record already, the booster's
    training stops between two rounds all the same: the composite had set
    itself aside and puts itself back, so the whole tree is as before the
    call, and learning the record again gives the tree of a twin that
    learned it without a stop."""
    long = dict(node)
    key = next(k for k in long if k.endswith("Config"))
    window = 5000  # a step of some 2^27 units, as above
    long[key] = dict(long[key], minWindowSize=window, maxWindowSize=2 * window,
                     treesPerTrain=55 if long["algorithm"] == "AdaptiveXGBoost" else 329, maxDepth=6,
                     detectDrift=False, useUpdater=False, maxBuffer=3, preTrain=0)
    out, returncode, err = interrupted_while_training(tmp_path, NESTED, long, window)
    assert (out, returncode) == ("interrupted\nas before\nlearns on whole\n", 0), err
