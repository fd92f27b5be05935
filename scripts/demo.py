"""The main job, end to end: stream a real dataset record by record through
models built from JSON, learning as it goes, and persist them.

The data is the breast cancer diagnostic table that ships inside
scikit-learn (569 records, 30 numeric features, malignant or benign).
"""
import json

from sklearn.datasets import load_breast_cancer
from sklearn.metrics import roc_auc_score

from kolvane_bindings import pellary, tarvel


def layout(names):
    return json.dumps({"numerical": names, "labelField": "diagnosis"})


def records(data, labels):
    for row, label in zip(data, labels):
        r = pellary.InputData()
        r.numeric = row.tolist()
        r.label = float(label)
        yield r


def main():
    table = load_breast_cancer()
    names = [n.replace(" ", "_") for n in table.feature_names]
    # class 1 = malignant, so that "positive" and "anomalous" mean the same thing
    malignant = 1 - table.target

    print(f"dataset: breast cancer, {len(malignant)} records, {len(names)} features")

    tree = tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [{
            "algorithm": "HoeffdingTreeClassifier",
            "hoeffdingClassifierConfig": {
                "delta": 1e-3, "tau": 0.3, "gracePeriod": 30, "nClasses": 2,
                "leafPredMethod": "mc", "splitMethod": "info_gain"}}]}),
        layout(names))
    print("\nHoeffding tree classifier, progressive validation (predict, then learn):")
    correct = 0
    for i, r in enumerate(records(table.data, malignant), 1):
        correct += tree.predict_one(r).predicted_class() == int(r.label)
        tree.learn_one(r)
        if i % 100 == 0 or i == len(malignant):
            print(f"  {i:4d} records  accuracy {correct / i:.3f}")
    print(f"  serialised model: {len(tree.serialize())} bytes")

    hst = tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [{
            "algorithm": "HST",
            "hstConfig": {"nTrees": 25, "height": 12, "windowSize": 100}}]}),
        layout(names))
    print("\nMin-max scaler + half-space trees, anomaly scores (score, then learn):")
    scores = []
    for r in records(table.data, malignant):
        scores.append(hst.predict_one(r).score())
        hst.learn_one(r)
    print(f"  ROC AUC of the scores against the malignant label: {roc_auc_score(malignant, scores):.3f}")
    print(f"  serialised model: {len(hst.serialize())} bytes")


if __name__ == "__main__":
    main()
