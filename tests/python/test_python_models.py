"""User Python models run by the engine: a class from code, from a module and
from the database; an ensemble over engine models, saved and loaded."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from model_configs import configs, layout

XY = layout(["x", "y"])

MEAN = textwrap.dedent("""
    class Mean:
        def __init__(self):
            self.n, self.total = 0, 0.0

        def learn_one(self, record):
            self.n += 1
            self.total += sum(record.numeric)
            record.key = "seen"

        def predict_one(self, record, result):
            result.set_score(self.total / self.n if self.n else -1.0)

        def __eq__(self, other):
            return (self.n, self.total) == (other.n, other.total)
""")

COMMITTEE = textwrap.dedent("""
    class Committee:
        def __init__(self, models):
            self.models, self.seen = models, 0

        def init_imports(self):
            self.ready = True

        def learn_one(self, record):
            self.seen += 1
            for m in self.models:
                m.learn_one(record)

        def predict_one(self, record, result):
            for m in self.models:
                result.append_class_probability(m.predict_one(record).score())

        def __eq__(self, other):
            return self.seen == other.seen
""")

HT = {"algorithm": "HoeffdingTreeRegressor",
      "hoeffdingRegressorConfig": {"delta": 0.01, "tau": 0.05, "gracePeriod": 5, "leafPredMethod": "mean"}}


def record(pellary, x, y, label=0.0):
    r = pellary.InputData()
    r.numeric = [x, y]
    r.label = label
    return r


def python_model(tarvel, code=MEAN, class_name="Mean"):
    return tarvel.create_model_from_config(configs({
        "algorithm": "Python", "pythonConfig": {"code": code, "className": class_name}}), XY)


def ensemble(tarvel, code=COMMITTEE, class_name="Committee"):
    return tarvel.create_model_from_config(configs(
        {"algorithm": "PythonEnsembleModel", "pythonEnsembleConfig": {"code": code, "className": class_name}},
        HT, HT), XY)


def test_model_from_code_learns_predicts_and_reaches_the_record(tarvel, pellary, capfd):
    model = python_model(tarvel)
    assert capfd.readouterr().out == "", "no init_imports, nothing printed"
    python_model(tarvel, MEAN + "\n    def init_imports(self):\n        import json\n", "Mean")
    assert capfd.readouterr().out == "Calling init_imports\n"
    assert model.predict_one(record(pellary, 1, 2)).score() == -1.0
    r = record(pellary, 1.0, 2.0)
    model.learn_one(r)
    assert r.key == "seen", "the user class gets the caller's record, not a copy"
    model.learn_one(record(pellary, 3.0, 4.0))
    assert model.predict_one(record(pellary, 0, 0)).score() == 5.0


def test_models_compare_by_python_equality(tarvel, pellary):
    model = python_model(tarvel)
    model.learn_one(record(pellary, 1.0, 2.0))
    other = python_model(tarvel)
    assert not model == other
    other.learn_one(record(pellary, 2.0, 1.0))
    assert model == other
    state = model.serialize()
    assert model.serialize() == state


def test_code_errors(tarvel):
    with pytest.raises(RuntimeError, match="^Class Bar not found in code$"):
        python_model(tarvel, MEAN, "Bar")
    with pytest.raises(AttributeError):
        python_model(tarvel, "class NoPredict:\n    def learn_one(self, r): pass\n", "NoPredict")
    with pytest.raises(RuntimeError, match="^Python code must define a class named 'Nope'$"):
        ensemble(tarvel, COMMITTEE, "Nope")


class Caller:
    """A class the calling module defines: code that defines nothing finds it."""

    def learn_one(self, record):
        pass

    def predict_one(self, record, result):
        result.set_score(7.0)


def test_code_runs_in_the_callers_globals(tarvel, pellary):
    model = python_model(tarvel, "x_defined_by_user_code = 1", "Caller")
    assert model.predict_one(record(pellary, 0, 0)).score() == 7.0
    assert globals()["x_defined_by_user_code"] == 1


def test_ensemble_drives_the_engines_models(tarvel, pellary, capfd):
    model = ensemble(tarvel)
    assert capfd.readouterr().out == "", "init_imports is called silently"
    for i in range(30):
        model.learn_one(record(pellary, i % 5, 1.0, float(i % 5)))
    probabilities = model.predict_one(record(pellary, 3, 1)).class_probabilities
    assert len(probabilities) == 2 and probabilities[0] == probabilities[1] != 0.0
    state = model.serialize()
    assert model.serialize() == state, "saving twice gives the same image"
    twin = ensemble(tarvel)
    assert not model == twin
    for i in range(30):
        twin.learn_one(record(pellary, i % 5, 1.0, float(i % 5)))
    assert model == twin


HT_CLASSES = {"algorithm": "HoeffdingTreeClassifier",
              "hoeffdingClassifierConfig": {"delta": 0.01, "tau": 0.05, "gracePeriod": 5, "nClasses": 2,
                                            "leafPredMethod": "mc", "splitMethod": "gini"}}


def test_ensemble_refuses_what_a_base_would_refuse_before_its_code_runs(tarvel, pellary):
    """The user code hands the record to the bases one after another: a record the second base refuses is
    refused before the code runs, so that the first base has not learnt it either."""
    model = tarvel.create_model_from_config(configs(
        {"algorithm": "PythonEnsembleModel", "pythonEnsembleConfig": {"code": COMMITTEE, "className": "Committee"}},
        HT, HT_CLASSES), XY)
    model.learn_one(record(pellary, 1.0, 2.0, 1.0))
    state = model.serialize()
    with pytest.raises(ValueError, match=r"^class label 5 is outside \[0, 2\)$"):
        model.learn_one(record(pellary, 1.0, 2.0, 5.0))
    assert model.serialize() == state, "neither base nor the user object changed"
    narrow = pellary.InputData()
    narrow.numeric = [1.0]
    with pytest.raises(ValueError, match="^record has 1 numeric values, the model expects 2$"):
        model.predict_one(narrow)
    assert len(model.predict_one(record(pellary, 1.0, 2.0)).class_probabilities) == 2


def test_nothing_crashes_at_exit_with_models_alive(tmp_path):
    script = textwrap.dedent(f"""
        import json
        from kolvane_bindings import pellary, tarvel
        MEAN = {MEAN!r}
        COMMITTEE = {COMMITTEE!r}
        xy = json.dumps({{"numerical": ["x", "y"], "categorical": [], "textual": [], "imaginal": []}})
        model = tarvel.create_model_from_config(json.dumps({{"modelConfigs": [
            {{"algorithm": "Python", "pythonConfig": {{"code": MEAN, "className": "Mean"}}}}]}}), xy)
        ens = tarvel.create_model_from_config(json.dumps({{"modelConfigs": [
            {{"algorithm": "PythonEnsembleModel", "pythonEnsembleConfig": {{"code": COMMITTEE,
                                                                          "className": "Committee"}}}},
            {json.dumps(HT)}, {json.dumps(HT)}]}}), xy)
        r = pellary.InputData()
        r.numeric = [1.0, 2.0]
        model.learn_one(r)
        ens.learn_one(r)
        kept = [model, ens]
        print("done", flush=True)
    """)
    (tmp_path / "alive.py").write_text(script)
    done = subprocess.run([sys.executable, str(tmp_path / "alive.py")], capture_output=True, text=True,
                          env=os.environ, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("done\n")


# User code that keeps what it is handed: every record and result, with the
# record's values as it saw them, and a call that raises after keeping them.
KEEPS = textwrap.dedent("""
    kept = []

    class Keeps:
        def __init__(self, *models):
            pass

        def learn_one(self, record):
            try:
                record.key = "learnt"
            except RuntimeError:
                pass  # a copy the engine made for the models below it: read-only
            kept.append(("record", record, record.numeric))

        def predict_one(self, record, result):
            result.set_score(0.25)
            result.append_class_probability(0.75)
            kept.append(("record", record, record.numeric))
            kept.append(("result", result, None))
            if record.label == 9.0:
                raise KeyError("raised after keeping")
""")

# Runs in a child process: a crash there fails the test instead of the run.
KEEPING_CALLER = textwrap.dedent("""
    import sys
    from kolvane_bindings import pellary, tarvel

    # The user code runs in this module's globals: `kept` is one of them.
    model = tarvel.create_model_from_config(sys.argv[1], sys.argv[2])
    r = pellary.InputData()
    r.numeric = [1.0, 2.0]
    model.learn_one(r)
    assert kept[0][1].key == sys.argv[3], "what user code wrote during the call, where it may"
    outs = [model.predict_one(r) for _ in range(50)]
    r.label = 9.0
    try:
        model.predict_one(r)
    except KeyError as e:
        tb = e.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    in_frame = tb.tb_frame.f_locals["record"], tb.tb_frame.f_locals["result"]
    junk = [bytearray(64) for _ in range(20000)]  # reuse what the engine freed

    for out in outs:
        assert out.score() == 0.25 and out.class_probabilities == [0.75]
        assert not any(out is obj for _, obj, _ in kept), "the caller gets its own result"
    for kind, obj, numeric in kept:
        if kind == "record":
            assert obj.numeric == numeric, (obj.numeric, numeric)
        else:
            assert obj.score() == 0.25 and obj.class_probabilities == [0.75]
    assert in_frame[0] is kept[-2][1] and in_frame[1] is kept[-1][1]
    for kind, obj, _ in kept:
        if kind == "record":
            obj.numeric = [7.0] * 1000
            obj.text = ["x" * 100] * 10
            assert obj.numeric == [7.0] * 1000
        else:
            obj.set_score(-1.0)
            obj.resize_embeddings(1000)
    assert all(out.score() == 0.25 and out.embeddings == [] for out in outs)
    print("ok", len(kept))
""")

KEEPER = {"algorithm": "Python", "pythonConfig": {"code": KEEPS, "className": "Keeps"}}
MINMAX = {"algorithm": "PreProcessor", "preprocessorConfig": {"preprocessorName": "MinMax"}}


@pytest.mark.parametrize("nodes, key", [
    ([KEEPER], "learnt"),
    # The user class gets the preprocessor's copy of the record, which it cannot change.
    ([MINMAX, KEEPER], ""),
    ([MINMAX, {"algorithm": "PythonEnsembleModel", "pythonEnsembleConfig": {"code": KEEPS, "className": "Keeps"}}, HT],
     ""),
], ids=["model", "model behind a preprocessor", "ensemble behind a preprocessor"])
def test_records_and_results_user_code_keeps_stay_readable_and_writable(tmp_path, nodes, key):
    """What user code keeps past a call is its own copy, as it was when the call ended; the caller's result
    stays the caller's, and nothing is read or written after the engine has freed it."""
    (tmp_path / "keeping.py").write_text(KEEPING_CALLER)
    env = dict(os.environ, MALLOC_PERTURB_="165", PYTHONMALLOC="malloc")  # freed memory reads as garbage
    done = subprocess.run([sys.executable, str(tmp_path / "keeping.py"), configs(*nodes), XY, key],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("ok 103\n")
