"""The windowed boosters learn: streamed in its order, scikit-learn's bundled
breast-cancer table is predicted before each record is learned, and the
progressive accuracy clearly beats always answering the majority class."""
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


INTERRUPTED = """
import random
import sys
import time
sys.path.insert(0, {here!r})
from kolvane_bindings import pellary, tarvel
from model_configs import configs, layout

model = tarvel.create_model_from_config(configs({node!r}), layout([f"f{{i}}" for i in range(20)]))
rng = random.Random(1)


def record(i):
    r = pellary.InputData()
    r.numeric = [rng.random() for _ in range(20)]
    r.label = float(i % 2)
    return r


for i in range(3999):
    model.learn_one(record(i))
print("training", flush=True)
try:
    model.learn_one(record(3999))  # fills the window: thousands of rounds
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
for i in range(50):
    model.learn_one(record(i))
    model.predict_one(record(i))
assert model.serialize() == model.serialize()
print("whole", flush=True)
"""


@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_ctrl_c_stops_a_long_training_and_leaves_the_model_whole(tmp_path, node):
    """Training a full window of 4,000 rows into 4,096 trees runs for many
    seconds; Ctrl-C stops it between two rounds, and the model goes on."""
    import os
    import signal
    import subprocess
    import sys

    long = dict(node)
    key = next(k for k in long if k.endswith("Config"))
    long[key] = dict(long[key], maxWindowSize=4000, minWindowSize=4000, treesPerTrain=4096, maxDepth=6,
                     detectDrift=False, useUpdater=False)
    script = tmp_path / "child.py"
    script.write_text(INTERRUPTED.format(here=os.path.dirname(os.path.abspath(__file__)), node=long))
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "training\n"
        import time
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert (out, child.returncode) == ("interrupted\nwhole\n", 0), err
