"""Kolvane: an engine for online (streaming) machine learning.

``kolvane_bindings.pellary`` holds the record and result types (``InputData``,
``OutputData``), ``kolvane_bindings.tarvel`` the models (``Model``,
``create_model_from_config``); import both, in either order.
"""


def _load_torch_libraries():
    """Loads libtorch from the torch package that Python imports.

    tarvel links torch's libc10 and libtorch_cpu. Its run path finds them only
    in a torch package installed next to this one; in a virtual environment that
    sees the system's packages, or with torch on PYTHONPATH, torch sits
    elsewhere. Loaded here by their full paths, the libraries are then taken by
    name when tarvel is loaded, and they are the copy that ``import torch`` uses
    too. torch itself is not imported (that would take seconds). Where Python
    finds no torch, nothing happens, and loading tarvel reports what it lacks.
    """
    import ctypes
    import importlib.util
    import os

    try:
        spec = importlib.util.find_spec("torch")
    except (ImportError, ValueError):
        return
    if spec is None or not spec.submodule_search_locations:
        return
    lib = os.path.join(next(iter(spec.submodule_search_locations)), "lib")
    for name in ("libc10.so", "libtorch_cpu.so"):
        path = os.path.join(lib, name)
        if not os.path.exists(path):
            return
        try:
            ctypes.CDLL(path)
        except OSError:
            return


_load_torch_libraries()
del _load_torch_libraries
