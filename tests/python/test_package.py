"""The package as a user installs and uses it: it imports wherever its
dependencies are importable, and Python's general ways of saving and copying
objects say what to do with a model instead."""
import copy
import importlib.util
import os
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from model_configs import configs, layout, node

TORCH = importlib.util.find_spec("torch")


def test_a_model_is_neither_pickled_nor_copied(tarvel):
    model = tarvel.create_model_from_config(configs(node("GaussianNB", "gaussianConfig", nClasses=2)), layout(["x"]))
    for duplicate in (pickle.dumps, copy.copy, copy.deepcopy, lambda m: m.__reduce__(), lambda m: m.__reduce_ex__(2)):
        with pytest.raises(TypeError) as refused:
            duplicate(model)
        assert str(refused.value) == (
            "a Model cannot be pickled or copied: save its state with serialize(), and make a copy by building the "
            "model again with create_model_from_config")


# A child interpreter drives a network (the rows over libtorch) and reports
# which libtorch it runs on.
NETWORK = """
import json, kolvane_bindings
from kolvane_bindings import tarvel, pellary
model = tarvel.create_model_from_config(
    json.dumps({"modelConfigs": [{"algorithm": "NeuralNetwork", "nnConfig": {"layers": [{"outputSize": 1}],
                                                                            "batchSize": 1}}]}),
    json.dumps({"numerical": ["x"]}))
r = pellary.InputData()
r.numeric = [0.5]
r.label = 1.0
model.learn_one(r)
model.predict_one(r)
maps = open("/proc/self/maps").read().split()
print(kolvane_bindings.__file__)
print(sorted({os.path.realpath(p) for p in maps if p.endswith("/libtorch_cpu.so")}))
""".replace("import json,", "import os, json,")


FIND_TORCH = """
import importlib.util
spec = importlib.util.find_spec("torch")
print(next(iter(spec.submodule_search_locations)) if spec else "")
"""


@pytest.fixture(scope="module")
def package_elsewhere(tmp_path_factory):
    """A copy of the installed package in a folder of its own, with no torch next to it."""
    from kolvane_bindings import __file__ as installed
    root = tmp_path_factory.mktemp("elsewhere")
    shutil.copytree(Path(installed).parent, root / "kolvane_bindings", ignore=shutil.ignore_patterns("__pycache__"))
    return root


@pytest.mark.skipif(TORCH is None, reason="torch is not installed")
@pytest.mark.parametrize("kind", ["system site-packages", "plain, torch on its own"])
def test_the_package_imports_wherever_torch_is_importable(package_elsewhere, tmp_path, kind):
    """In a virtual environment that sees torch in the system's site-packages, and
    in a plain one given torch from a folder of its own, the package (found first
    on the path, through a .pth file) loads the libtorch of the torch that this
    environment's Python imports, with no LD_LIBRARY_PATH.

    A virtual environment made with --system-site-packages sees the site-packages
    of the base Python, not those of the environment the tests run in: when the
    tests run in a virtual environment, its torch and the base Python's are two
    installations (or the base has none), so the libtorch expected is the one the
    new environment's own Python finds."""
    venv = tmp_path / "venv"
    command = [sys.executable, "-m", "venv", "--without-pip", str(venv)]
    if kind == "system site-packages":
        command.insert(3, "--system-site-packages")
        paths = [package_elsewhere]
    else:
        torch_package = Path(next(iter(TORCH.submodule_search_locations)))
        (tmp_path / "torch_only").mkdir()
        (tmp_path / "torch_only" / "torch").symlink_to(torch_package, target_is_directory=True)
        paths = [package_elsewhere, tmp_path / "torch_only"]
    subprocess.run(command, check=True, timeout=60)
    site = next(venv.glob("lib/python3*/site-packages"))
    # An import line: these folders go first, before any installed copy of the package.
    (site / "kolvane-elsewhere.pth").write_text(
        "import sys; sys.path[:0] = " + repr([str(p) for p in paths]) + "\n")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH")}
    python = str(venv / "bin" / "python")
    # Where the new environment's torch is, found without importing it.
    found = subprocess.run([python, "-c", FIND_TORCH], capture_output=True, text=True, env=env, cwd=tmp_path,
                           timeout=60, check=True).stdout.strip()
    if not found:
        assert kind == "system site-packages"
        pytest.skip(f"the base Python ({sys.base_prefix}) has no torch for an environment that reuses its packages")
    torch_package = Path(found)
    if kind == "system site-packages":
        assert not torch_package.is_relative_to(venv)   # the base Python's, not one put there
    done = subprocess.run([python, "-c", NETWORK], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    package_file, libraries = done.stdout.splitlines()
    assert package_file == str(package_elsewhere / "kolvane_bindings" / "__init__.py")
    assert libraries == str([os.path.realpath(torch_package / "lib" / "libtorch_cpu.so")])


@pytest.mark.skipif(TORCH is None, reason="torch is not installed")
def test_torch_imported_after_the_package_runs_on_the_same_libtorch(package_elsewhere, tmp_path):
    code = NETWORK + "import torch\nassert float(torch.ones(3).sum()) == 3.0\n" \
                     "print(sorted({os.path.realpath(p) for p in open('/proc/self/maps').read().split()" \
                     " if p.endswith('/libtorch_cpu.so')}))\n"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    env["PYTHONPATH"] = str(package_elsewhere)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    _, before, after = done.stdout.splitlines()
    assert before == after
