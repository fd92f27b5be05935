import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

# The runtime configuration is read once per process, on first use, and
# requires every one of its variables. The tests point its data directory at
# a fresh one holding the tiny gguf models of the llama.cpp rows (written by
# tests/tools/tiny_gguf.py), with tiny.gguf as the default text model.
DATA_DIR = tempfile.mkdtemp(prefix="kolvane-test-data-")
atexit.register(shutil.rmtree, DATA_DIR, True)
subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "..", "tools", "tiny_gguf.py"), "set",
                os.path.join(DATA_DIR, "models")], check=True)
os.environ["KOLVANE_DATA_DIR"] = DATA_DIR
os.environ["KOLVANE_DEFAULT_BERT_MODEL"] = "tiny.gguf"
for _name in ("KOLVANE_APP_DIR", "KAFKA_HOST", "KAFKA_SCHEMA_REGISTRY_HOST", "PROTOBUF_INC_DIR", "GCLOUD_INC_DIR",
              "S3_ENDPOINT", "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY"):
    os.environ.setdefault(_name, "unused")
os.environ.setdefault("S3_USE_SSL", "false")
for _name in ("RISINGWAVE_DSN", "POSTGRES_DSN"):
    os.environ.setdefault(_name, "postgres://unused@127.0.0.1:1/unused")

# Ctrl-C raises KeyboardInterrupt here and in the child interpreters the tests
# start, however pytest was started: a shell that runs it as a background job
# leaves SIGINT ignored, and an ignored signal stays ignored in every child.
signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def pellary():
    from kolvane_bindings import pellary
    return pellary


@pytest.fixture(scope="module")
def tarvel(pellary):
    from kolvane_bindings import tarvel
    return tarvel
