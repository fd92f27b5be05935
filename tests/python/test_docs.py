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

from onnx_models import classifier, linear
from remote_servers import GrpcServer, HttpServer

ROOT = Path(__file__).resolve().parents[2]
DOCS = sorted((ROOT / "docs").glob("*.md"))
SOURCES = ROOT / "src"

# A fenced block, with the marker comment that may stand on the line before it:
# what a Python example needs, or the record layout a JSON model list is for.
BLOCK = re.compile(r"(?:<!-- (?:needs: (?P<needs>[a-z_, ]+)|input: (?P<input>\{.*?\})) -->\n)?"
                   r"```(?P<lang>\w*)\n(?P<body>.*?)\n```", re.S)


def blocks(lang):
    """(where, body, needs) of each block of `lang`; for a JSON block, `needs`
    is the record layout of its marker ("{}" without one)."""
    found = []
    for page in DOCS:
        text = page.read_text()
        for m in BLOCK.finditer(text):
            if m.group("lang") != lang:
                continue
            line = text.count("\n", 0, m.start("body")) + 1
            if lang == "json":
                found.append((f"{page.name}:{line}", m.group("body"), m.group("input") or "{}"))
                continue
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
        elif name == "onnx_classifier":
            names["onnx_classifier"] = classifier(3, 2)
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


@pytest.mark.parametrize("where, body, layout", blocks("json"), ids=[w for w, _, _ in blocks("json")])
def test_every_json_block_builds(tarvel, where, body, layout):
    """A JSON block is a model list: it builds, for the layout of its marker."""
    assert "modelConfigs" in json.loads(body)
    assert tarvel.create_model_from_config(body, layout) is not None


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


def test_every_writer_of_the_result_is_documented(pellary):
    """The methods that write an OutputData, each in the section that says how
    a model of your own code fills its result."""
    writers = [n for n in dir(pellary.OutputData) if n.startswith(("set_", "append_", "resize_"))]
    assert len(writers) == 9
    text = (ROOT / "docs" / "README.md").read_text()
    section = text[text.index("### Writing a result"):]
    section = section[:section.index("\n## ")]
    assert [w for w in writers if f"`{w}(" not in section] == []


@pytest.mark.parametrize("row", ["Python", "PythonEnsembleModel"])
def test_the_python_rows_show_a_classifier_writing_its_result(row):
    """A running example of the row writes class probabilities and the predicted class."""
    text = (ROOT / "docs" / "catalogue.md").read_text()
    section = text[text.index(f"### `{row}`\n"):]
    section = section[:re.search(r"\n#{2,3} |\n---\n", section[1:]).start() + 1]
    shown = [body for _, body, _ in EXAMPLES if body in section and f'"algorithm": "{row}"' in body]
    assert any("append_class_probability(" in body and "set_predicted_class(" in body for body in shown)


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


def variables_read():
    """The environment variables the engine reads, in the order each file names
    them: in every source that reads the environment (getenv itself, or the
    engine's one reader around it), each upper-case name given to a call (the
    reader, or the configuration's readers around it) or to a constant."""
    found = []
    for path in sorted(list(SOURCES.rglob("*")) + list((ROOT / "include").rglob("*"))):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        if not re.search(r"\b(?:getenv|environment_variable)\(", path.read_text()):
            continue
        for name in re.findall(r'(?:\w\(\s*|=\s*)"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*)"\s*[,);]', path.read_text()):
            if name not in found:
                found.append(name)
    for path in sorted((ROOT / "python").rglob("*.py")):
        for name in re.findall(r'(?:getenv|environ(?:\.get)?)[(\[]\s*"(\w+)"', path.read_text()):
            if name not in found:
                found.append(name)
    return found


def environment_table():
    """The variable of each row of the tables of the README's runtime configuration section, in order."""
    text = (ROOT / "docs" / "README.md").read_text()
    start = text.index("## The runtime configuration (environment variables)")
    section = text[start:text.index("\n## ", start + 1)]
    return re.findall(r"^\| `(\w+)` \|", section, re.M)


def test_every_environment_variable_is_documented():
    """The tables list every variable the code reads, and no other; the
    required ones in the order they are read, which is the order a missing
    one is reported in."""
    read = variables_read()
    # The reading above finds the configuration's 13 and the other readers.
    required = re.findall(r'required(?:_url)?\("(\w+)"\)', (SOURCES / "common" / "kolvane_config.cpp").read_text())
    assert len(required) == 13 and set(required) <= set(read)
    assert {"KOLVANE_ENGINE_THREADS", "PYTHONPATH"} <= set(read)
    table = environment_table()
    assert sorted(table) == sorted(read)
    assert [v for v in table if v in required] == required


def test_every_row_on_the_engine_threads_names_the_setting():
    """The entry of each row whose family calls into a library on the engine
    threads (its sources call engine_threads()) names the variable that sets them."""
    folders = [f.parent.relative_to(ROOT / "include") for f in sorted((ROOT / "include").rglob("family.hpp"))]

    def family_of(path):
        """The family folder a source belongs to: the deepest one that holds it."""
        inside = [f for f in folders if (SOURCES / f) in path.parents]
        return max(inside, key=lambda f: len(f.parts)) if inside else None

    threaded = {family_of(p) for p in SOURCES.rglob("*") if p.suffix in (".cpp", ".hpp")
                and "engine_threads()" in p.read_text()}
    rows = []
    for folder in sorted(threaded - {None}):
        family = ROOT / "include" / folder / "family.hpp"
        for kind in ("model_rows", "preprocessor_rows"):
            found = re.search(kind + r"\[\] = \{(.*?)\};", family.read_text(), re.S)
            rows += re.findall(r'\{"(\w+)"', found.group(1)) if found else []
    assert {"NeuralNetwork", "ONN", "LLAMAEmbedding", "LlamaText", "ClipEmbedding", "LlamaCpp"} <= set(rows)
    sections = [s for page in DOCS for s in re.split(r"^#{2,4} ", page.read_text(), flags=re.M)]
    silent = [row for row in rows
              if not any(s.startswith(f"`{row}`\n") and "`KOLVANE_ENGINE_THREADS`" in s for s in sections)]
    assert silent == []


def test_every_side_by_side_bench_prints_its_thread_count():
    """Both sides of a comparison run on the same number of threads, and the
    output says how many: a line the script prints names the threads."""
    silent = [b.name for b in sorted((ROOT / "bench").glob("compare_*.py"))
              if not re.search(r"print\((?:[^()]|\([^()]*\))*thread", b.read_text())]
    assert silent == []


# Runs a bench script with the arguments given, the engine's package replaced by
# one whose every use raises: what the script does before it builds a model is
# all that can run. `sys.modules[name] = None` makes importing `name` fail.
WITHOUT_THE_ENGINE = r"""
import runpy, sys, types

class Untouchable(types.ModuleType):
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError("the benchmark ran")

package = types.ModuleType("kolvane_bindings")
package.__path__ = []
sys.modules["kolvane_bindings"] = package
for name in ("pellary", "tarvel"):
    setattr(package, name, Untouchable("kolvane_bindings." + name))
    sys.modules["kolvane_bindings." + name] = getattr(package, name)
script, blocked, *arguments = sys.argv[1:]
for name in filter(None, blocked.split(",")):
    sys.modules[name] = None
sys.argv = [script, *arguments]
runpy.run_path(script, run_name="__main__")
"""


def run_bench(script, *arguments, blocked=()):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", WITHOUT_THE_ENGINE, str(script), ",".join(blocked), *arguments],
                          capture_output=True, text=True, timeout=120, cwd=ROOT)
    missing = re.search(r"ModuleNotFoundError: No module named '(\w+)", done.stderr)
    if missing and missing.group(1) not in blocked:
        pytest.skip(f"{script.name} needs {missing.group(1)}, not installed here (bench/install_peers.sh)")
    return done


@pytest.mark.parametrize("script", sorted((ROOT / "bench").glob("*.py")), ids=lambda p: p.name)
def test_every_bench_script_prints_its_help_and_stops(script):
    done = run_bench(script, "--help")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("usage: "), done.stdout[:500]


def test_the_rcf_comparison_without_rrcf_says_how_to_install_it():
    done = run_bench(ROOT / "bench" / "compare_rrcf.py", "--repeats", "1", blocked=("rrcf",))
    assert done.returncode == 1
    assert "'bash bench/run.sh compare_rrcf.py' installs it" in done.stderr, done.stderr[-2000:]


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


# ---- every quoted text is what the code says ----------------------------------------------
#
# A text the pages quote in backticks that reads as a message (two plain words
# in a row, not a path, a call or a JSON value) must be one the sources can
# make: it matches the template of a string expression in src/ or include/,
# whose literal parts give at least half of its letters. A template is a chain
# of string literals joined by `+` (the rest of the chain, and `{}` and `%s` of
# format strings, match anything: a number, a name, or a placeholder such as
# NAME in the quote). A quote that starts with an exception's name must come
# from a throw of that kind.

# C++ exception types and what Python raises for them.
RAISED_AS = {"invalid_argument": "ValueError", "length_error": "ValueError", "domain_error": "ValueError",
             "out_of_range": "IndexError", "value_error": "ValueError", "type_error": "TypeError",
             "runtime_error": "RuntimeError", "logic_error": "RuntimeError", "ConfigError": "RuntimeError"}
QUOTE_KIND = re.compile(r"^(ValueError|RuntimeError|TypeError|IndexError): ")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\", "0": "\0"}
JOIN = re.compile(r"^[\s)]*\+(?P<hole>[^;{}]*)\+[\s(]*(?:std::string(?:_view)?\s*\(\s*)?$", re.S)
THROWN = re.compile(r"(?:\bthrow\s+)?(?:\b(?:std|py|pybind11)::)?\b(?P<kind>\w+)\s*[({]\s*(?:std::string\s*\(\s*)?$")
HOLE = r"(.*?)"


def code_and_literals(text):
    """The source without comments, as a list of ('code', text) and ('literal',
    value) pieces; raw strings stay code."""
    pieces, code, i = [], [], 0
    while i < len(text):
        if text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else len(text)
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delimiter = text[i + 2:text.index("(", i)]
            end = text.index(")" + delimiter + '"', i) + len(delimiter) + 2
            code.append(text[i:end])
            i = end
        elif text[i] == "'":
            end = text.index("'", i + 3 if text[i + 1] == "\\" else i + 1) + 1
            code.append(text[i:end])
            i = end
        elif text[i] == '"':
            m = LITERAL.match(text, i)
            pieces.append(("code", "".join(code)))
            code = []
            value = re.sub(r"\\(.)", lambda e: ESCAPES.get(e.group(1), e.group(0)), m.group(1))
            pieces.append(("literal", value))
            i = m.end()
        else:
            code.append(text[i])
            i += 1
    pieces.append(("code", "".join(code)))
    return pieces


def literal_pattern(value):
    """A literal's text as a pattern: format fields ({}, {:x}, %s, %d) are holes."""
    parts = re.split(r"\{[^{}]*\}|%[-+ #0-9.]*(?:l{0,2}|z)[sdiufgeExX]", value)
    return HOLE.join(re.escape(p) for p in parts), sum(c.isalpha() for p in parts for c in p)


def source_templates():
    """(where, compiled pattern, letters of its literal parts, exception kind or None)"""
    found = []
    for path in sorted(list(SOURCES.rglob("*")) + list((ROOT / "include").rglob("*"))):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        pieces = code_and_literals(path.read_text())
        i = 1
        while i < len(pieces):
            # A chain starts at the literal pieces[i]; pieces[i - 1] is the code before it.
            before = pieces[i - 1][1]
            pattern, letters = literal_pattern(pieces[i][1])
            j = i
            while j + 2 < len(pieces):
                between = pieces[j + 1][1]
                if between.strip() == "":
                    joined, more = literal_pattern(pieces[j + 2][1])
                    pattern, letters = pattern + joined, letters + more
                elif JOIN.match(between):
                    joined, more = literal_pattern(pieces[j + 2][1])
                    pattern, letters = pattern + HOLE + joined, letters + more
                else:
                    break
                j += 2
            after = pieces[j + 1][1] if j + 1 < len(pieces) else ""
            thrown = THROWN.search(before)
            kind = thrown.group("kind") if thrown and thrown.group("kind") in RAISED_AS else None
            # The expression may go on before and after the chain: a name in front,
            # a number behind, or the caller's words when the chain is an argument.
            head = HOLE if kind is None or re.search(r"\+[\s(]*(?:std::string\s*\(\s*)?$", before) else ""
            tail = HOLE if kind is None or re.match(r"^[\s)]*\+", after) else ""
            if letters:
                where = f"{path.relative_to(ROOT)}"
                found.append((where, re.compile("^" + head + pattern + tail + "$", re.S), letters, kind))
            i = j + 2
    return found


def quoted_texts():
    """(page:line, text) for every backticked text of the pages that reads as a message."""
    found = []
    for page in DOCS:
        text = page.read_text()
        prose = BLOCK.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for m in re.finditer(r"`([^`]+)`", prose):
            quote = re.sub(r"\s*\n\s*", " ", m.group(1))
            if "\n\n" in m.group(1) or not re.search(r"[A-Za-z]+ [A-Za-z]+", quote):
                continue
            if quote[0] in "{[" or "/" in quote.split(" ")[0] or re.fullmatch(r"[\w.]+\(.*\)", quote):
                continue
            found.append((f"{page.name}:{text.count(chr(10), 0, m.start()) + 1}", quote))
    return found


def unmatched_quotes(templates, quotes):
    """The quotes no template makes, with the reason."""
    bad = []
    for where, quote in quotes:
        kind = QUOTE_KIND.match(quote)
        message = quote[kind.end():] if kind else quote
        letters = sum(c.isalpha() for c in message)
        makers = [t for t in templates if t[2] * 2 >= letters and t[1].match(message)]
        if not makers:
            bad.append(f"{where}: no source makes `{quote}`")
        elif kind and not any(t[3] is None or RAISED_AS[t[3]] == kind.group(1) for t in makers):
            bad.append(f"{where}: `{quote}` is raised as {sorted({RAISED_AS[t[3]] for t in makers})}")
    return bad


def test_every_quoted_text_is_what_the_code_says():
    quotes = quoted_texts()
    assert len(quotes) > 40
    assert unmatched_quotes(source_templates(), quotes) == []


def test_the_quote_check_tells_a_changed_text():
    """The check itself: a quote made by a throw, and the same quote with a word
    changed, a number spelt out or the exception kind switched."""
    templates = source_templates()
    made = ("t", "HalfSpaceTrees needs at least one tree, n_trees is 0")
    assert unmatched_quotes(templates, [made, ("t", "ValueError: " + made[1]), ("t", "invalid bandit: NAME")]) == []
    changed = [("t", "HalfSpaceTrees needs one tree or more, n_trees is 0"),
               ("t", "MStream needs at least one row, num_rows is 0"),
               ("t", "RuntimeError: " + made[1])]
    assert len(unmatched_quotes(templates, changed)) == 3


# ---- the catalogue's tables -----------------------------------------------------------------


def row_settings():
    """Each model row's config key, from the families' declarations (model_rows:
    name, settings and builder of each row), as the JSON name."""
    keys = {}
    for family in sorted((ROOT / "include").rglob("family.hpp")):
        rows = re.search(r"model_rows\[\] = \{(.*?)\};", family.read_text(), re.S)
        if not rows or family.parent.name == "common":
            continue
        for name, member in re.findall(r'\{"(\w+)", config::ModelConfig::k(\w+),', rows.group(1)):
            keys[name] = member[0].lower() + member[1:]
    return keys


def test_the_row_table_gives_each_rows_config_key():
    """The table of rows and config keys is the one the factory refuses others by."""
    page = (ROOT / "docs" / "catalogue.md").read_text()
    table = dict(re.findall(r"^\| `(\w+)` \| `(\w+)`", page, re.M))
    assert table == row_settings()


def test_every_row_says_how_its_memory_grows():
    page = (ROOT / "docs" / "catalogue.md").read_text()
    algorithms = factory_names()[0]
    sections = re.split(r"^### ", page, flags=re.M)
    silent = [a for a in algorithms
              if not any(s.startswith(f"`{a}`\n") and "\n**Memory" in s for s in sections)]
    assert silent == []
