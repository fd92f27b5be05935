"""The reference under docs/ stays true: every Python example in it runs (with
the servers, model files and model bytes the text says it needs), every JSON
block parses, and every name of the factories' tables, every configuration key
and every environment variable of the runtime configuration is documented."""
import contextlib
import io
import json
import os
import re
from pathlib import Path

import pytest

from onnx_models import linear
from remote_servers import GrpcServer, HttpServer

ROOT = Path(__file__).resolve().parents[2]
DOCS = sorted((ROOT / "docs").glob("*.md"))
SOURCES = ROOT / "src"

# A fenced block, with the marker comment that may stand on the line before it.
BLOCK = re.compile(r"(?:<!-- needs: (?P<needs>[a-z_, ]+) -->\n)?```(?P<lang>\w*)\n(?P<body>.*?)\n```", re.S)


def blocks(lang):
    found = []
    for page in DOCS:
        text = page.read_text()
        for m in BLOCK.finditer(text):
            if m.group("lang") != lang:
                continue
            line = text.count("\n", 0, m.start("body")) + 1
            needs = [n.strip() for n in (m.group("needs") or "").split(",") if n.strip()]
            found.append((f"{page.name}:{line}", m.group("body"), needs))
    return found


EXAMPLES = blocks("python")


def all_text():
    return "\n".join(page.read_text() for page in DOCS)


def example_text():
    return "\n".join(body for _, body, _ in EXAMPLES)


# ---- what each marked example is given ----------------------------------------------------


@pytest.fixture
def provided(tmp_path, request):
    """The names a marked example reads, and the servers behind them."""
    servers = []
    names = {}

    def need(name):
        if name == "onnx_model":
            names["onnx_model"] = linear(3, sigmoid=True)
        elif name == "rest_server":
            server = HttpServer([(200, json.dumps({"score": 0.75}))] * 50)
            servers.append(server)
            names["rest_url"] = f"http://127.0.0.1:{server.port}/predict"
        elif name == "grpc_server":
            server = GrpcServer("OK")
            servers.append(server)
            names["grpc_target"] = f"127.0.0.1:{server.port}"
        elif name == "gguf_models":
            # The test session's data directory holds the tiny models (conftest.py).
            models = Path(os.environ["KOLVANE_DATA_DIR"]) / "models"
            assert (models / "tiny.gguf").exists() and (models / "tiny-clip.gguf").exists()
        else:
            raise AssertionError(f"unknown marker: {name}")

    yield need, names
    for server in servers:
        server.close()


@pytest.mark.parametrize("where, code, needs", EXAMPLES, ids=[w for w, _, _ in EXAMPLES])
def test_every_example_runs(pellary, tarvel, provided, where, code, needs):
    need, names = provided
    for n in needs:
        need(n)
    namespace = {"__name__": "__docs_example__", **names}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, where, "exec"), namespace)


@pytest.mark.parametrize("where, body", [(w, b) for w, b, _ in blocks("json")], ids=[w for w, _, _ in blocks("json")])
def test_every_json_block_parses(where, body):
    json.loads(body)


# ---- every name is documented --------------------------------------------------------------


def factory_names():
    """The names of the factories' tables, read from their sources: each
    family's rows from its family.hpp, the metrics and bandits from their
    factories."""
    include = SOURCES.parent / "include"
    algorithms, preprocessors = [], []
    for family in sorted(include.rglob("family.hpp")):
        text = family.read_text()
        for kind, into in (("model_rows", algorithms), ("preprocessor_rows", preprocessors)):
            found = re.search(kind + r"\[\] = \{(.*?)\};", text, re.S)
            if found:
                into.extend(re.findall(r'"(\w+)"', found.group(1)))
    parts = (SOURCES / "catalogue" / "part_factory.cpp").read_text()
    metrics = re.findall(r'metric_name == "(\w+)"', parts)
    bandit_rows = (SOURCES / "algorithms" / "bandits" / "family.cpp").read_text()
    bandit_fn = bandit_rows[bandit_rows.index("Bandit* bandits::build_bandit("):
                           bandit_rows.index("ContextualBandit* bandits::build_contextual_bandit(")]
    bandits = re.findall(r'name == "(\w+)"', bandit_fn)
    contextual = re.findall(r'name == "(\w+)"', bandit_rows[bandit_rows.index("ContextualBandit* bandits::build_contextual_bandit("):])
    return algorithms, preprocessors, metrics, bandits, contextual


def test_the_sources_name_what_the_tests_expect():
    """The table reading above finds the whole catalogue the entry tests know."""
    from test_tarvel import CATALOGUE
    algorithms, preprocessors, metrics, bandits, contextual = factory_names()
    assert sorted(algorithms) == sorted(CATALOGUE)
    assert len(preprocessors) == 12 and len(metrics) == 5 and len(bandits) == 3 and len(contextual) == 2


def test_every_factory_name_has_a_running_example():
    algorithms, preprocessors, metrics, bandits, contextual = factory_names()
    code = example_text()
    missing = [a for a in algorithms if f'"algorithm": "{a}"' not in code]
    missing += [p for p in preprocessors if f'"preprocessorName": "{p}"' not in code]
    missing += [m for m in metrics if f'"metricName": "{m}"' not in code]
    missing += [b for b in bandits if f'"bandit": "{b}"' not in code]
    missing += [c for c in contextual if f'"contextualbandit": "{c}"' not in code]
    assert missing == []


def test_every_row_has_its_own_section():
    algorithms, preprocessors, _, _, _ = factory_names()
    text = all_text()
    headings = set(re.findall(r"^#{2,4} `(\w+)`", text, re.M))
    assert set(algorithms) - headings == set()
    assert set(preprocessors) - headings == set()


def test_every_configuration_key_is_documented():
    """Each member of a node's settings, under the JSON name the parser reads."""
    proto = (ROOT / "proto" / "config.proto").read_text()
    body = proto[proto.index("message ModelConfig {"):]
    oneof = body[body.index("oneof model_config {"):body.index("}")]
    members = re.findall(r"^\s*\w+ (\w+) = \d+;", oneof, re.M)
    assert len(members) == 37

    def camel(name):
        head, *rest = name.split("_")
        return head + "".join(w.capitalize() for w in rest)

    text = all_text()
    assert [camel(m) for m in members if f"`{camel(m)}`" not in text] == []


def test_every_environment_variable_is_documented():
    source = (SOURCES / "common" / "kolvane_config.cpp").read_text()
    variables = re.findall(r'required(?:_url)?\("(\w+)"\)', source)
    assert len(variables) == 13
    text = all_text()
    assert [v for v in variables if f"`{v}`" not in text] == []


def test_the_readme_links_the_reference():
    readme = (ROOT / "README.md").read_text()
    for page in DOCS:
        assert f"docs/{page.name}" in readme


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def test_links_between_the_pages_resolve():
    anchors = {page.name: {slug(h) for h in re.findall(r"^#+ (.*)$", page.read_text(), re.M)} for page in DOCS}
    broken = []
    for page in DOCS:
        for target, anchor in re.findall(r"\]\(([\w.]*\.md|)(?:#([\w-]+))?\)", page.read_text()):
            name = target or page.name
            if name not in anchors or (anchor and anchor not in anchors[name]):
                broken.append(f"{page.name}: {target}#{anchor}")
    assert broken == []
