"""The networks over libtorch from Python: they learn a non-linear boundary,
refuse what they cannot build with the engine's texts, and load without
torch imported first."""
import os
import subprocess
import sys

import pytest

from model_configs import configs, layout

XY = layout(["x", "y"])


def network(**settings):
    return configs({"algorithm": "NeuralNetwork", "nnConfig": settings})


def onn(**settings):
    return configs({"algorithm": "ONN", "onnConfig": settings})


LEARNING_CHECK = """
import sys
from sklearn.datasets import make_moons
from kolvane_bindings import pellary, tarvel
config, layout = sys.argv[1], sys.argv[2]
model = tarvel.create_model_from_config(config, layout)
xs, ys = make_moons(n_samples=10_000, noise=0.1, random_state=7)
hits = []
for (x, y), label in zip(xs, ys):
    r = pellary.InputData()
    r.numeric = [float(x), float(y)]
    r.label = float(label)
    out = model.predict_one(r)
    predicted = out.predicted_class() if out.class_probabilities else round(out.score())
    hits.append(predicted == label)
    model.learn_one(r)
print(sum(hits[-1_000:]) / 1_000)
"""


def progressive_accuracy(config_json, layout_json):
    """Two moons, 10,000 records, each predicted and then learned; the accuracy
    over the last 1,000. Run in a fresh interpreter with one torch thread: the
    networks are tiny, and more threads only spin."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", LEARNING_CHECK, config_json, layout_json], capture_output=True,
                         text=True, env=env)
    assert out.returncode == 0, out.stderr
    return float(out.stdout)


def test_a_one_hidden_layer_network_learns_two_moons():
    config = network(layers=[{"outputSize": 32, "activation": "tanh"}, {"outputSize": 2}],
                     lossFunction="cross_entropy", optimizer="adam", learningRate=0.01, batchSize=8)
    assert progressive_accuracy(config, XY) >= 0.95


def test_the_online_network_learns_two_moons():
    config = onn(maxNumHiddenLayers=2, qtdNeuronHiddenLayer=16, nClasses=2, n=0.05)
    assert progressive_accuracy(config, XY) >= 0.85


@pytest.mark.parametrize("settings, error, text", [
    ({"dropout": 2.0, "layers": [{}]}, RuntimeError, "dropout probability has to be between 0 and 1, but got 2"),
    ({"layers": [{"outputSize": 3}, {"inputSize": 4, "outputSize": 1}]}, RuntimeError,
     "A layer's input size must match it's previous layer's output size"),
    ({"layers": [{"outputSize": 3}, {}]}, RuntimeError, "Every layer must specify output size"),
    ({"layers": [{"outputSize": 3, "residualConnections": [1]}, {"outputSize": 1}]}, RuntimeError,
     "Input size of layer #0 doesn't match output size of layer #1"),
    ({"layers": [{"outputSize": 1}], "lossFunction": "MSE"}, RuntimeError, "No such loss function: MSE"),
    ({"layers": [{"outputSize": 1}], "optimizer": ""}, RuntimeError, "No such optimizer: "),
    ({"layers": [{"outputSize": 1}], "batchSize": 0}, ValueError, "batch_size must be at least 1, got 0"),
], ids=["input dropout", "chained sizes", "output size", "skip sizes", "loss", "optimizer", "batch size"])
def test_settings_it_cannot_be_built_with_are_refused(tarvel, settings, error, text):
    with pytest.raises(error) as caught:
        tarvel.create_model_from_config(network(**settings), XY)
    assert str(caught.value).startswith(text)


def test_the_module_loads_without_torch_imported_first(tmp_path):
    """torch's libraries come through tarvel's RUNPATH, in a fresh interpreter."""
    code = (
        "import sys\n"
        "from kolvane_bindings import pellary, tarvel\n"
        "assert 'torch' not in sys.modules\n"
        f"m = tarvel.create_model_from_config({network(layers=[{'outputSize': 1}])!r}, {XY!r})\n"
        "r = pellary.InputData(); r.numeric = [0.5, 1.5]\n"
        "print(m.predict_one(r).score())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    float(out.stdout)


def test_the_networks_train_in_a_process_that_imported_torch(tmp_path):
    """With torch's Python module loaded, training from Python still runs
    (its autograd engine would refuse to run under the interpreter lock)."""
    code = (
        "import torch\n"
        "from kolvane_bindings import pellary, tarvel\n"
        f"nn = tarvel.create_model_from_config({network(layers=[{'outputSize': 1}], batchSize=2)!r}, {XY!r})\n"
        f"onn = tarvel.create_model_from_config({onn(maxNumHiddenLayers=2, qtdNeuronHiddenLayer=3, nClasses=2)!r}, "
        f"{XY!r})\n"
        "before = (nn.serialize(), onn.serialize())\n"
        "for k in range(4):\n"
        "    r = pellary.InputData(); r.numeric = [0.5, k / 4]; r.label = float(k % 2)\n"
        "    nn.learn_one(r); onn.learn_one(r)\n"
        "assert nn.serialize() != before[0] and onn.serialize() != before[1]\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize("build, text", [
    (network(), "layers must hold [1, 1024] layers, got 0"),
    (network(layers=[{"outputSize": 20_000}, {"outputSize": 20_000}]),
     "layers make 400080000 weights, more than 8388608"),
    (network(layers=[{"outputSize": 0}]), "layers[0].output_size must be in [1, 65536], got 0"),
    (network(layers=[{"outputSize": 1}], learningRate=0), "learning_rate must be a finite number above 0, got 0"),
    (network(layers=[{"outputSize": 1}], lossFunction="cross_entropy"),
     "loss_function cross_entropy needs 2 outputs or more (the last layer's output_size), got 1"),
    (network(layers=[{"outputSize": 2000}, {"outputSize": 2000}], batchSize=200),
     "batch_size must be in [1, 133] for these layers, got 200"),
    (onn(qtdNeuronHiddenLayer=4, nClasses=2), "ONN: maxNumHiddenLayers must be in [1, 1024], got 0"),
    (onn(maxNumHiddenLayers=2, nClasses=2), "ONN: qtdNeuronHiddenLayer must be in [1, 65536], got 0"),
    (onn(maxNumHiddenLayers=2, qtdNeuronHiddenLayer=4), "ONN: nClasses must be in [2, 65536], got 0"),
    (onn(maxNumHiddenLayers=2, qtdNeuronHiddenLayer=4, nClasses=2, n=0), "ONN: n must be a finite number above 0, got 0"),
    (onn(maxNumHiddenLayers=1024, qtdNeuronHiddenLayer=128, nClasses=2),
     "ONN: maxNumHiddenLayers, qtdNeuronHiddenLayer and nClasses make 17156352 weights and biases, more than 16777216"),
], ids=["no layer", "two layers of 20,000", "no outputs", "no learning rate", "one class", "a costly step",
        "online, no layer", "online, no units", "online, no class", "online, no learning rate", "online, costly step"])
def test_networks_that_could_never_learn_or_cost_too_much_are_refused_naming_the_setting(tarvel, build, text):
    with pytest.raises(ValueError) as caught:
        tarvel.create_model_from_config(build, XY)
    assert str(caught.value) == text


MEMORY_PRESSURE = """
import json, resource, sys
from kolvane_bindings import pellary, tarvel

model = tarvel.create_model_from_config(sys.argv[1], sys.argv[2])
r = pellary.InputData()
r.numeric = [0.5, 0.25]
r.label = 1.0
for _ in range(4):
    model.learn_one(r)
whole = model.serialize()
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for margin in (1 << 20, 8 << 20, 24 << 20):
    resource.setrlimit(resource.RLIMIT_AS, (size + margin, hard))
    for call in (model.serialize, lambda: [model.learn_one(r) for _ in range(4)]):
        try:
            call()
        except MemoryError:
            print("MemoryError", flush=True)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(model.serialize() == model.serialize(), flush=True)
"""


def test_a_network_short_of_memory_raises_memory_error_and_goes_on():
    """A network of 2 x 2000 x 2000 weights, with Adam's state: saving it and
    training it under a cap on the address space fail with MemoryError, and
    the process and the model go on."""
    config = network(layers=[{"outputSize": 2000, "activation": "tanh"}, {"outputSize": 2000}, {"outputSize": 1}],
                     optimizer="adam", batchSize=4)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", MEMORY_PRESSURE, config, XY], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.split()
    assert lines[-1] == "True" and lines.count("MemoryError") >= 2, out.stdout


def test_the_online_network_predicts_its_class_and_the_probabilities_of_all():
    """The class goes to predicted_class as well as to the score, and the
    class probabilities are those the class is the most probable of, so that
    a metric or an ensemble over the network sees its class."""
    code = LEARNING_CHECK.replace(
        "    predicted = out.predicted_class() if out.class_probabilities else round(out.score())\n",
        "    p = list(out.class_probabilities)\n"
        "    assert len(p) == 2 and abs(sum(p) - 1) < 1e-5 and p.index(max(p)) == out.predicted_class()\n"
        "    assert out.score() == out.predicted_class()\n"
        "    predicted = out.predicted_class()\n")
    assert code != LEARNING_CHECK
    env = dict(os.environ, OMP_NUM_THREADS="1")
    config = onn(maxNumHiddenLayers=2, qtdNeuronHiddenLayer=16, nClasses=2, n=0.05)
    out = subprocess.run([sys.executable, "-c", code, config, XY], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) >= 0.85


@pytest.mark.parametrize("settings, text", [
    ({"maxNumHiddenLayers": 2**31 - 1, "qtdNeuronHiddenLayer": 4, "nClasses": 2},
     "ONN: maxNumHiddenLayers must be at most 1024"),
    ({"maxNumHiddenLayers": 2, "qtdNeuronHiddenLayer": 2**31 - 1, "nClasses": 2},
     "ONN: qtdNeuronHiddenLayer must be at most 65536"),
    ({"maxNumHiddenLayers": 2, "qtdNeuronHiddenLayer": 4, "nClasses": 2**31 - 1}, "ONN: nClasses must be at most"),
    ({"maxNumHiddenLayers": 1024, "qtdNeuronHiddenLayer": 65536, "nClasses": 2}, "ONN: maxNumHiddenLayers, "),
], ids=["layers", "units", "classes", "weights"])
def test_online_network_sizes_beyond_their_limits_are_refused_before_allocating(tarvel, settings, text):
    with pytest.raises(ValueError) as caught:
        tarvel.create_model_from_config(onn(**settings), XY)
    assert str(caught.value).startswith(text)


# Counts the threads of a fresh interpreter before and after a wide network
# learns (the tensor library starts its pool on the first call that wants it),
# then reads its own torch thread count on that thread.
THREAD_COUNT = """
import os, sys
from kolvane_bindings import pellary, tarvel
config, layout = sys.argv[1], sys.argv[2]
model = tarvel.create_model_from_config(config, layout)
before = len(os.listdir("/proc/self/task"))
for k in range(20):
    r = pellary.InputData()
    r.numeric = [k / 20] * 40
    r.label = float(k % 2)
    model.learn_one(r)
print(len(os.listdir("/proc/self/task")) - before)
"""

WIDE = network(layers=[{"outputSize": 256, "activation": "tanh"}, {"outputSize": 2}],
               lossFunction="cross_entropy", batchSize=8)


@pytest.mark.parametrize("threads, started", [(None, 0), ("3", 2)], ids=["unset", "3"])
def test_the_networks_use_the_engine_threads_setting(tmp_path, threads, started):
    """One thread unless KOLVANE_ENGINE_THREADS asks for more: the tensor
    library's pool, which spins on busy cores, is not started."""
    env = {k: v for k, v in os.environ.items() if k not in ("KOLVANE_ENGINE_THREADS", "OMP_NUM_THREADS")}
    if threads:
        env["KOLVANE_ENGINE_THREADS"] = threads
    out = subprocess.run([sys.executable, "-c", THREAD_COUNT, WIDE, layout([f"f{i}" for i in range(40)])],
                         capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) == min(started, max(len(os.sched_getaffinity(0)) - 1, 0))


def test_an_engine_threads_setting_it_cannot_take_is_refused(tmp_path):
    env = dict(os.environ, KOLVANE_ENGINE_THREADS="0")
    out = subprocess.run([sys.executable, "-c", THREAD_COUNT, WIDE, layout([f"f{i}" for i in range(40)])],
                         capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode != 0
    assert ('RuntimeError: Invalid environment variable: KOLVANE_ENGINE_THREADS must be a whole number from 1 to '
            '1024, got "0"') in out.stderr
