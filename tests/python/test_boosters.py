"""The windowed boosters learn: streamed in its order, scikit-learn's bundled
breast-cancer table is predicted before each record is learned, and the
progressive accuracy clearly beats always answering the majority class."""
import pytest
from sklearn import datasets

from model_configs import configs, layout

WINDOWS = dict(nClasses=2, learningRate=0.3, maxDepth=4, maxWindowSize=128, minWindowSize=32, maxBuffer=1000,
               preTrain=0, detectDrift=True, useUpdater=True, treesPerTrain=5)

BOOSTERS = {
    "AdaptiveXGBoost": {"algorithm": "AdaptiveXGBoost",
                        "adaptiveXgboostConfig": dict(WINDOWS, percentUpdateTrees=0.5)},
    "AdaptiveLGBM": {"algorithm": "AdaptiveLGBM", "adaptiveLgbmConfig": WINDOWS},
}


def progressive_accuracy(tarvel, pellary, node, x, y):
    model = tarvel.create_model_from_config(configs(node), layout([f"f{i}" for i in range(x.shape[1])]))
    right = 0
    for features, label in zip(x, y):
        r = pellary.InputData()
        r.numeric = [float(v) for v in features]
        r.label = float(label)
        right += model.predict_one(r).predicted_class() == label
        model.learn_one(r)
    return right / len(y)


@pytest.mark.parametrize("node", BOOSTERS.values(), ids=BOOSTERS.keys())
def test_boosters_learn_the_breast_cancer_table(tarvel, pellary, node):
    x, y = datasets.load_breast_cancer(return_X_y=True)
    majority = max(y.mean(), 1 - y.mean())
    accuracy = progressive_accuracy(tarvel, pellary, node, x, y)
    print(f"{node['algorithm']}: progressive accuracy {accuracy:.3f}, majority class {majority:.3f}")
    assert accuracy > majority + 0.1
