"""The main job at scale: a stream of 200,000 records, generated here with two
concept drifts and 1% anomalies, goes record by record through three models
built from JSON (a Hoeffding tree classifier, half-space trees as the anomaly
detector, and a leveraging-bagging ensemble of Hoeffding trees). Each record is
predicted first and learned after (progressive validation). The demo prints the
quality as the stream goes, records per second, the size of each saved model,
and a bad record that is refused while the model stays byte for byte the same.
"""
import json
import random
import time

from kolvane_bindings import pellary, tarvel

N_RECORDS = 200_000
DRIFTS = (70_000, 140_000)
REPORT_EVERY = 25_000
FEATURES = [f"x{i}" for i in range(6)]
LAYOUT = json.dumps({"numerical": FEATURES, "categorical": ["channel"], "labelField": "label"})

TREE = {"algorithm": "HoeffdingTreeClassifier",
        "hoeffdingClassifierConfig": {"delta": 1e-5, "tau": 0.05, "gracePeriod": 200, "nClasses": 2,
                                      "leafPredMethod": "mc", "splitMethod": "info_gain"}}
MODELS = {
    "Hoeffding tree classifier (one tree, no drift handling)": [TREE],
    "Half-space trees (anomaly detector, min-max scaled)": [
        {"algorithm": "HST", "hstConfig": {"nTrees": 25, "height": 8, "windowSize": 1000}}],
    "Leveraging bagging of 5 Hoeffding trees (a drift detector per member replaces drifting members)": [
        {"algorithm": "LeveragingBaggingClassifier",
         "leveragingBaggingClassifierConfig": {"nModels": 5, "nClasses": 2, "w": 6.0, "baggingMethod": "bag",
                                               "seed": 42}},
        TREE],
}


def concept(i, x, channel):
    """The label rule in force at record i: it changes abruptly at each drift."""
    if i < DRIFTS[0]:
        return x[0] + x[1] > 1.0
    if i < DRIFTS[1]:
        return (x[2] > 0.5) != (channel in (1, 3))
    return x[0] + x[1] <= 1.0


def generate(seed=7):
    """The records and, beside them, which ones are anomalies."""
    rng = random.Random(seed)
    records, anomalies = [], []
    for i in range(N_RECORDS):
        x = [min(1.0, max(0.0, rng.gauss(0.5, 0.12))) for _ in FEATURES]
        channel = rng.randrange(5)
        anomaly = rng.random() < 0.01
        if anomaly:  # three features pushed to the edges of their range
            for k in rng.sample(range(len(FEATURES)), 3):
                x[k] = rng.uniform(0.0, 0.08) if rng.random() < 0.5 else rng.uniform(0.92, 1.0)
        label = concept(i, x, channel)
        if rng.random() < 0.05:  # label noise
            label = not label
        r = pellary.InputData()
        r.numeric = x
        r.categ = [channel]
        r.label = float(label)
        r.time_tick = i
        records.append(r)
        anomalies.append(anomaly)
    return records, anomalies


def roc_auc(scores, positives):
    """Area under the ROC curve: the chance that an anomaly outscores a normal record (ties count half)."""
    pairs = sorted(zip(scores, positives))
    n_pos = sum(positives)
    n_neg = len(pairs) - n_pos
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    rank_sum, i = 0.0, 0
    while i < len(pairs):
        j = i
        while j < len(pairs) and pairs[j][0] == pairs[i][0]:
            j += 1
        mid_rank = (i + 1 + j) / 2
        rank_sum += mid_rank * sum(1 for _, p in pairs[i:j] if p)
        i = j
    return (rank_sum - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)


def run_classifier(model, records):
    correct = window_correct = 0
    seconds = 0.0
    print(f"  {'records':>9}  {'accuracy, last 25k':>18}  {'accuracy, all':>13}")
    for i, r in enumerate(records, 1):
        start = time.perf_counter()
        hit = model.predict_one(r).predicted_class() == int(r.label)
        model.learn_one(r)
        seconds += time.perf_counter() - start
        correct += hit
        window_correct += hit
        if i % REPORT_EVERY == 0:
            note = "   <- drift since the last line" if any(i - REPORT_EVERY < d <= i for d in DRIFTS) else ""
            print(f"  {i:>9,}  {window_correct / REPORT_EVERY:>18.3f}  {correct / i:>13.3f}{note}")
            window_correct = 0
    return seconds


def run_detector(model, records, anomalies):
    scores = []
    seconds = 0.0
    print(f"  {'records':>9}  {'ROC AUC, last 25k':>17}")
    for i, r in enumerate(records, 1):
        start = time.perf_counter()
        scores.append(model.predict_one(r).score())
        model.learn_one(r)
        seconds += time.perf_counter() - start
        if i % REPORT_EVERY == 0:
            window = slice(i - REPORT_EVERY, i)
            print(f"  {i:>9,}  {roc_auc(scores[window], anomalies[window]):>17.3f}")
    print(f"  ROC AUC of the anomaly scores over the whole stream: {roc_auc(scores, anomalies):.3f}")
    return seconds


def refuse_bad_record(model, bad, what):
    before = model.serialize()
    try:
        model.learn_one(bad)
    except ValueError as e:
        same = model.serialize() == before
        print(f"  {what}: ValueError: {e}")
        print(f"  saved bytes before and after the refusal are {'identical' if same else 'DIFFERENT'}")
        assert same
    else:
        raise AssertionError("the bad record was taken")


def main():
    start = time.perf_counter()
    records, anomalies = generate()
    print(f"stream: {len(records):,} records, {len(FEATURES)} numeric features and 1 categorical, "
          f"concept drifts at {DRIFTS[0]:,} and {DRIFTS[1]:,}, {sum(anomalies):,} anomalies "
          f"(generated in {time.perf_counter() - start:.1f} s)")

    for name, nodes in MODELS.items():
        config = json.dumps({"modelConfigs": nodes})
        model = tarvel.create_model_from_config(config, LAYOUT)
        print(f"\n{name}, built from\n  {config}")
        if name.startswith("Half-space"):
            seconds = run_detector(model, records, anomalies)
        else:
            seconds = run_classifier(model, records)
        print(f"  speed: {len(records) / seconds:,.0f} records/s (predict, then learn, from Python)")
        print(f"  saved model: {len(model.serialize()):,} bytes")

        bad = pellary.InputData()
        bad.categ = [0]
        if name.startswith("Half-space"):
            bad.numeric = [0.5] * (len(FEATURES) + 1)
            refuse_bad_record(model, bad, "a record with 7 numeric values instead of 6")
        else:
            bad.numeric = [0.5] * len(FEATURES)
            bad.label = 2.0
            refuse_bad_record(model, bad, "a record labelled 2 (the classes are 0 and 1)")

    print(f"\ndone in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
