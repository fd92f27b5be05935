"""A booster's window trains with the interpreter lock given away and looks
for Ctrl-C between each two rounds. On the thread that handles signals the
look takes the lock back, which beside a busy Python thread costs up to a
switch interval each time: it does so at most once every 50 ms, however short
the rounds."""
import random
import time

import pytest

from model_configs import configs, layout

WINDOW = 2000
STEP = dict(nClasses=2, learningRate=0.3, maxDepth=6, minWindowSize=WINDOW, maxWindowSize=WINDOW, maxBuffer=3,
            preTrain=0, detectDrift=False, useUpdater=False)
# Rounds of a few milliseconds or less: hundreds of looks in a step.
BOOSTERS = {
    "AdaptiveXGBoost": {"algorithm": "AdaptiveXGBoost",
                        "adaptiveXgboostConfig": dict(STEP, treesPerTrain=100, maxDepth=2, percentUpdateTrees=0.5)},
    "AdaptiveLGBM": {"algorithm": "AdaptiveLGBM", "adaptiveLgbmConfig": dict(STEP, treesPerTrain=329)},
}


@pytest.mark.parametrize("booster", BOOSTERS)
def test_a_window_takes_the_lock_for_the_signal_look_at_most_every_50_ms(tarvel, pellary, booster):
    model = tarvel.create_model_from_config(configs(BOOSTERS[booster]), layout([f"f{i}" for i in range(20)]))
    rng = random.Random(5)
    for i in range(WINDOW):
        r = pellary.InputData()
        r.numeric = [rng.random() for _ in range(20)]
        r.label = float(r.numeric[0] + r.numeric[1] > 1.0)
        if i < WINDOW - 1:
            model.learn_one(r)
    before = tarvel._signal_looks_taking_the_lock()
    start = time.monotonic()
    model.learn_one(r)  # trains the window
    elapsed = time.monotonic() - start
    looks = tarvel._signal_looks_taking_the_lock() - before
    # The first look at once, then one per 50 ms at most, however slow the
    # machine; every round looked before.
    assert 1 <= looks <= 2 + elapsed / 0.05, (looks, elapsed)
