"""A program ends while a daemon thread is inside a long step of a library
(a booster training a window with the interpreter lock given away): the
process exits as the program asked, with the thread stopped where it was. The
runs go in a child process, since the fault they look for kills it."""
import os
import subprocess
import sys
import textwrap

import pytest

from model_configs import configs, preprocessor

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
