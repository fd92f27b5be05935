"""A program ends while a daemon thread is inside a long step of a library
(a booster training a window with the interpreter lock given away): the
process exits as the program asked, with the thread stopped where it was.
Exit-time code that runs after the engine's own exit handler starts steps of
its own, and saves a model a stopped thread was inside: it runs to its end.
The runs go in child processes, since the faults they look for kill or hang
them."""
import os
import random
import subprocess
import sys
import textwrap

import pytest

from model_configs import configs, layout, preprocessor
from test_images import flat_jpeg_head, flat_jpeg_scans
from test_limits import HT, png_declaring

HERE = os.path.dirname(os.path.abspath(__file__))

# Windows of 10,000 rows of 20 fields into many rounds: a step of a second or
# more, against the few milliseconds the program takes to end.
WINDOW = 10000
STEP = dict(nClasses=2, learningRate=0.3, maxDepth=6, minWindowSize=WINDOW, maxWindowSize=WINDOW, maxBuffer=3,
            preTrain=0, detectDrift=False, useUpdater=False)
BOOSTERS = {
    "AdaptiveXGBoost": {"algorithm": "AdaptiveXGBoost",
                        "adaptiveXgboostConfig": dict(STEP, treesPerTrain=55, percentUpdateTrees=0.5)},
    "AdaptiveLGBM": {"algorithm": "AdaptiveLGBM", "adaptiveLgbmConfig": dict(STEP, treesPerTrain=329)},
}
SELECTION = {"algorithm": "BanditModelSelection",
             "banditModelSelectionConfig": {"bandit": "EpsGreedy", "metricName": "WindowedAccuracy"}}
# Each learn of the tree gives the booster the record once.
TREES = {
    "alone": lambda booster: [booster],
    "behind a MinMax front": lambda booster: [preprocessor("MinMax"), booster],
    "in a selection": lambda booster: [SELECTION, booster],
}

CHILD = """
import random
import sys
import threading
import time
sys.path.insert(0, {here!r})
from kolvane_bindings import pellary, tarvel
from model_configs import configs, layout

model = tarvel.create_model_from_config({tree!r}, layout([f"f{{i}}" for i in range(20)]))
rng = random.Random(1)


def record(i):
    r = pellary.InputData()
    r.numeric = [rng.random() for _ in range(20)]
    r.label = float(i % 2)
    return r


for i in range({window} - 1):
    model.learn_one(record(i))
last = record({window} - 1)
threading.Thread(target=model.learn_one, args=(last,), daemon=True).start()
# The record the thread learns is read by its call until the call ends, and
# changing it is refused meanwhile. This thread gets to try only when the
# other has given the interpreter lock away, which it does inside the step
# alone: once refused, the step trains.
deadline = time.monotonic() + 600
while time.monotonic() < deadline:
    try:
        last.key = ""
    except RuntimeError:
        print("leaving", flush=True)
        sys.exit(0)
sys.exit(3)
"""


@pytest.mark.parametrize("tree", TREES)
@pytest.mark.parametrize("booster", BOOSTERS)
def test_a_program_ends_cleanly_while_a_daemon_thread_trains_a_window(tmp_path, booster, tree):
    """The libraries' state is destroyed as the process ends: a thread that
    went on training then died in the library (SIGSEGV). The step stops
    between two rounds before the interpreter is finalised."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(CHILD).format(here=HERE, tree=configs(*TREES[tree](BOOSTERS[booster])),
                                                    window=WINDOW))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert (done.returncode, done.stdout) == (0, "leaving\n"), done.stderr[-3000:]


# ---- exit-time code ---------------------------------------------------------------------

# Each shape runs this many times, in child processes side by side.
RUNS = 5
# A hang fails the run rather than blocking the suite.
LIMIT = 120


def run_children(scripts):
    """Runs each script in a child process at once; their (exit code, stdout, stderr)."""
    children = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=dict(os.environ, OMP_NUM_THREADS="1")) for script in scripts]
    done = []
    try:
        for child in children:
            out, err = child.communicate(timeout=LIMIT)
            done.append((child.returncode, out, err))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return done


def big_jpeg(side=4096):
    """A grey JPEG of side x side flat blocks: a decode of some 0.1 s."""
    return flat_jpeg_head(side, False) + flat_jpeg_scans((side // 8) ** 2, False) + b"\xff\xd9"


def small_window(name, member):
    """The booster of BOOSTERS with a window of 20 records and 5 trees a window."""
    return configs({"algorithm": name, member: dict(BOOSTERS[name][member], minWindowSize=20, maxWindowSize=20,
                                                    treesPerTrain=5)})


NUMBERS = layout([f"f{i}" for i in range(20)])
IMAGES = layout(["x"], imaginal=["i"])
IMAGE_READER = configs(preprocessor("ImageToNumeric", imageSizes=[8, 8, 1]), HT)
# What exit-time code learns: a tree, its layout and the records that make it
# start a library step (a window filled, an image decoded).
EXIT_WORK = {
    "an AdaptiveXGBoost window": (small_window("AdaptiveXGBoost", "adaptiveXgboostConfig"), NUMBERS,
                                  "[numbers(i) for i in range(20)]"),
    "an AdaptiveLGBM window": (small_window("AdaptiveLGBM", "adaptiveLgbmConfig"), NUMBERS,
                               "[numbers(i) for i in range(20)]"),
    "a 64 x 64 PNG": (IMAGE_READER, IMAGES, "[image(png_declaring(64, 64))]"),
    "a large JPEG": (IMAGE_READER, IMAGES, "[image(big_jpeg())]"),
}
# How the exit-time code comes to run after the engine's exit handler: set up
# before the package is imported (exit handlers run last registered first),
# or as the interpreter clears the main module.
EXIT_HOOKS = {
    "an atexit handler registered before the import": (
        "atexit.register(lambda: work())", ""),
    "a weakref.finalize made before the import": (
        "class Anchor:\n    pass\nanchor = Anchor()\nweakref.finalize(anchor, lambda: work())", ""),
    "a module global's __del__ at shutdown": (
        "", "class Flush:\n    def __del__(self):\n        self.work()\nflush = Flush()\nflush.work = work"),
}

EXIT_CHILD = """
import atexit
import random
import sys
import weakref
sys.path.insert(0, {here!r})
{before}
from kolvane_bindings import pellary, tarvel
from test_exit_inside_steps import big_jpeg
from test_limits import png_declaring

rng = random.Random(1)


def numbers(i):
    r = pellary.InputData()
    r.numeric = [rng.random() for _ in range(20)]
    r.label = float(i % 2)
    return r


def image(data):
    r = pellary.InputData()
    r.numeric = [0.5]
    r.images = [data]
    return r


model = tarvel.create_model_from_config({tree!r}, {fields!r})
records = {records}


# What it needs comes along: the main module's names may be cleared first.
def work(out=sys.stdout, model=model, records=records):
    for r in records:
        model.learn_one(r)
    out.write("learned\\n")
    out.flush()


{after}
sys.exit(0)
"""


@pytest.mark.parametrize("hook", EXIT_HOOKS)
@pytest.mark.parametrize("work", EXIT_WORK)
def test_exit_time_code_after_the_engines_exit_handler_runs_its_steps(tmp_path, work, hook):
    """The engine's exit handler stops threads inside library steps for good;
    exit-time code that runs after it on the exiting thread starts steps of
    its own (a window trained, an image decoded), which slept for ever: the
    process hung. That thread is never stopped: it learns, and the process
    exits as the program asked."""
    tree, fields, records = EXIT_WORK[work]
    before, after = EXIT_HOOKS[hook]
    scripts = []
    for run in range(RUNS):
        script = tmp_path / f"child{run}.py"
        script.write_text(textwrap.dedent(EXIT_CHILD).format(
            here=HERE, before=before, after=after, tree=tree, fields=fields, records=records))
        scripts.append(script)
    for code, out, err in run_children(scripts):
        assert (code, out) == (0, "learned\n"), err[-3000:]


def numbered_records(pellary, count):
    """`count` records of 20 values, labels 0 and 1 in turn, drawn from seed 1."""
    rng = random.Random(1)
    records = []
    for i in range(count):
        r = pellary.InputData()
        r.numeric = [rng.random() for _ in range(20)]
        r.label = float(i % 2)
        records.append(r)
    return records


def big_images_record(pellary):
    r = pellary.InputData()
    r.numeric = [0.5]
    r.images = [big_jpeg()] * 2
    return r


# A daemon thread inside a long step of a model as the program ends: the tree,
# its layout, and the records, the last of which the thread learns.
SAVED_AT_EXIT = {
    "a booster training its window (AdaptiveXGBoost)": (
        configs(BOOSTERS["AdaptiveXGBoost"]), NUMBERS, lambda pellary: numbered_records(pellary, WINDOW)),
    "a booster training its window (AdaptiveLGBM)": (
        configs(BOOSTERS["AdaptiveLGBM"]), NUMBERS, lambda pellary: numbered_records(pellary, WINDOW)),
    "an image reader decoding large JPEGs": (
        IMAGE_READER, layout(["x"], imaginal=["i", "j"]), lambda pellary: [big_images_record(pellary)]),
}

SAVE_CHILD = """
import atexit
import sys
import threading
import time
sys.path.insert(0, {here!r})
# Runs after the engine's own exit handler, which stops the thread.
atexit.register(lambda: save())
from kolvane_bindings import pellary, tarvel
from test_exit_inside_steps import SAVED_AT_EXIT

tree, fields, records = SAVED_AT_EXIT[{shape!r}]
model = tarvel.create_model_from_config(tree, fields)
*earlier, last = records(pellary)
for r in earlier:
    model.learn_one(r)
before = model.serialize()
threading.Thread(target=model.learn_one, args=(last,), daemon=True).start()
# The thread gives the interpreter lock away inside the step alone: once a
# change of its record is refused, the step runs.
deadline = time.monotonic() + 600
while True:
    try:
        last.key = ""
    except RuntimeError:
        break
    if time.monotonic() > deadline:
        sys.exit(3)


def save():
    saved = model.serialize()
    # The record the stopped thread was reading may be changed again.
    last.key = "changed at exit"
    with open({before_file!r}, "wb") as out:
        out.write(before)
    with open({saved_file!r}, "wb") as out:
        out.write(saved)
    sys.stdout.write("saved\\n")


sys.exit(0)
"""


@pytest.mark.parametrize("shape", SAVED_AT_EXIT)
def test_exit_time_code_saves_the_model_a_stopped_thread_was_inside(tmp_path, pellary, tarvel, shape):
    """A daemon thread stopped for good inside a model's step kept the model's
    gate, and exit-time code that saves that model waited for ever. The gate
    of a stopped thread is free, the model is as before the stopped call (or
    as after it, had the step ended before the program did), and its bytes are
    saved."""
    scripts = []
    for run in range(RUNS):
        script = tmp_path / f"child{run}.py"
        script.write_text(textwrap.dedent(SAVE_CHILD).format(
            here=HERE, shape=shape, before_file=str(tmp_path / f"before{run}"), saved_file=str(tmp_path / f"saved{run}")))
        scripts.append(script)
    after = None
    for run, (code, out, err) in enumerate(run_children(scripts)):
        assert (code, out) == (0, "saved\n"), err[-3000:]
        before, saved = (tmp_path / f"before{run}").read_bytes(), (tmp_path / f"saved{run}").read_bytes()
        if saved != before and after is None:
            tree, fields, records = SAVED_AT_EXIT[shape]
            twin = tarvel.create_model_from_config(tree, fields)
            for r in records(pellary):
                twin.learn_one(r)
            after = twin.serialize()
        assert saved in (before, after)
