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


def test_a_network_without_layers_trains_without_crashing(tmp_path):
    """The all-default network has no layer, so no weight: its mini-batches
    train nothing, and the process goes on."""
    code = (
        "from kolvane_bindings import pellary, tarvel\n"
        f"m = tarvel.create_model_from_config({network(batchSize=2)!r}, {XY!r})\n"
        "for k in range(10):\n"
        "    r = pellary.InputData(); r.numeric = [0.5, k / 4]; r.label = float(k % 2)\n"
        "    m.learn_one(r)\n"
        "print(m.predict_one(r).score())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    float(out.stdout)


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
