"""Every row of the model factory, in one table: the rows that build are
built, fed records, asked for predictions and serialised; the rows whose
algorithm has not arrived yet are refused with their name."""
import json
import math
import struct
import zlib
from dataclasses import dataclass, field

import pytest


from model_configs import configs, layout


def node(algorithm, member=None, **settings):
    entry = {"algorithm": algorithm}
    if member:
        entry[member] = settings
    return entry


def preprocessor(name, **settings):
    return node("PreProcessor", "preprocessorConfig", preprocessorName=name, **settings)


HT = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, tau=0.05, gracePeriod=5, nClasses=2,
          leafPredMethod="mc", splitMethod="gini")
HT3 = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, tau=0.05, gracePeriod=5, nClasses=3,
           leafPredMethod="mc", splitMethod="info_gain")
HST = node("HST", "hstConfig", nTrees=5, height=4, windowSize=10)

XYZ = layout(["x", "y", "z"])
XY_C = layout(["x", "y"], ["c"])
XYZ_T = layout(["x", "y", "z"], textual=["t"])

MSTREAM = node("MStream", "mstreamConfig", numRows=2, numBuckets=64, factor=0.8)
XYZ_C = layout(["x", "y", "z"], ["c"])
X_T2 = layout(["x"], textual=["t", "u"])
X_I = layout(["x"], imaginal=["i"])

# The stored ids of the classes a built tree can have at its root.
ROOT_IDS = {
    "HoeffdingTreeClassifier": 0xA5227BEE,
    "MStream": 0x4E59A160,
    "PreProcessorModel": 0x5A6DEABA,
}


@dataclass
class Builds:
    """A row that builds: its root class and what its predictions hold."""
    root: str
    classes: int = 0  # class probabilities per prediction; 0 for a score only
    unit_score: bool = True  # scores lie in [0, 1]
    seeded: bool = True  # two builds of one configuration start alike (MStream draws from the device)


@dataclass
class Refused:
    """A row whose algorithm is not available yet."""
    name: str
    error: type = RuntimeError
    text: str = field(init=False)

    def __post_init__(self):
        self.text = "algorithm not available yet: " + self.name


# id: (model list JSON, layout JSON, expected outcome)
ROWS = {
    # ---- rows that build
    "HST": (configs(HST), XYZ, Builds("PreProcessorModel")),
    "HoeffdingTreeClassifier": (configs(HT), XYZ, Builds("HoeffdingTreeClassifier", 2)),
    "HoeffdingTreeClassifier, 3 classes, categorical field": (
        configs(HT3), XY_C, Builds("HoeffdingTreeClassifier", 3)),
    "PreProcessor MinMax": (configs(preprocessor("MinMax"), HT), XYZ, Builds("PreProcessorModel", 2)),
    "PreProcessor Normal": (configs(preprocessor("Normal"), HT), XYZ, Builds("PreProcessorModel", 2)),
    "PreProcessor MinMax, categorical field": (
        configs(preprocessor("MinMax"), HT3), XY_C, Builds("PreProcessorModel", 3)),
    "PreProcessor Normal then MinMax": (
        configs(preprocessor("Normal"), preprocessor("MinMax"), HT), XYZ, Builds("PreProcessorModel", 2)),
    "PreProcessor Normal in front of HST": (
        configs(preprocessor("Normal"), HST), XYZ, Builds("PreProcessorModel")),
    "MStream": (configs(MSTREAM), XYZ_C, Builds("MStream", unit_score=False, seeded=False)),
    "MStream without categorical fields": (
        configs(MSTREAM), XYZ, Builds("MStream", unit_score=False, seeded=False)),
    "PreProcessor Robust": (configs(preprocessor("Robust"), HT), XYZ, Builds("PreProcessorModel", 2)),
    "PreProcessor Label": (
        configs(preprocessor("Label", textCategories=[3, 3]), HT), X_T2, Builds("PreProcessorModel", 2)),
    "PreProcessor OneHot": (
        configs(preprocessor("OneHot", textCategories=[3, 1]), HT), X_T2, Builds("PreProcessorModel", 2)),
    "PreProcessor Target": (
        configs(preprocessor("Target", textCategories=[0, 0]), HT), X_T2, Builds("PreProcessorModel", 2)),
    "PreProcessor Frequency": (
        configs(preprocessor("Frequency", textCategories=[0, 0]), HT), X_T2, Builds("PreProcessorModel", 2)),
    "PreProcessor Binary": (
        configs(preprocessor("Binary", textCategories=[5, 2]), HT), X_T2, Builds("PreProcessorModel", 2)),
    "PreProcessor ImageToNumeric": (
        configs(preprocessor("ImageToNumeric", imageSizes=[2, 2, 3]), HT), X_I, Builds("PreProcessorModel", 2)),
    "PreProcessor OneHot then MinMax in front of MStream": (
        configs(preprocessor("OneHot", textCategories=[2, 2]), preprocessor("MinMax"), MSTREAM), X_T2,
        Builds("PreProcessorModel", unit_score=False, seeded=False)),
    # ---- model rows not available yet
    "RCF": (configs(node("RCF")), XYZ, Refused("RCF")),
    "OVR": (configs(node("OVR"), HT), XYZ, Refused("OVR")),
    "BanditModelSelection, EpsGreedy": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="EpsGreedy",
                     metricName="WindowedAccuracy"), HT, HT), XYZ, Refused("EpsGreedy")),
    "BanditModelSelection, UCB": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedMAE"),
                HT), XYZ, Refused("UCB")),
    "BanditModelSelection, GaussianTS": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="GaussianTS",
                     metricName="WindowedAUC"), HT), XYZ, Refused("GaussianTS")),
    "ContextualBanditModelSelection, LinTS": (
        configs(node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig",
                     contextualbandit="LinTS", metricName="WindowedRMSE"), HT, HT), XYZ, Refused("LinTS")),
    "ContextualBanditModelSelection, LinUCB": (
        configs(node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig",
                     contextualbandit="LinUCB", metricName="WindowedMSE"), HT), XYZ, Refused("LinUCB")),
    "RandomProjectionEmbedding, Gaussian": (
        configs(node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=2, typeEmbedding="Gaussian")),
        XYZ, Refused("RandomProjectionEmbedding")),
    "RandomProjectionEmbedding, Sparse": (
        configs(node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=2, typeEmbedding="Sparse")),
        XYZ, Refused("RandomProjectionEmbedding")),
    "RestAPIClient": (configs(node("RestAPIClient")), XYZ, Refused("RestAPIClient")),
    "LlamaText": (configs(node("LlamaText")), XYZ, Refused("LlamaText")),
    "ClipEmbedding": (configs(node("ClipEmbedding")), XYZ, Refused("ClipEmbedding")),
    "LLAMAEmbedding": (
        configs(node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId="m.gguf")), XYZ_T,
        Refused("LLAMAEmbedding")),
    "EmbeddingModel": (configs(node("EmbeddingModel"), HT, HT), XYZ, Refused("EmbeddingModel")),
    "MultinomialNB": (configs(node("MultinomialNB")), XYZ, Refused("MultinomialNB")),
    "GaussianNB": (configs(node("GaussianNB")), XYZ, Refused("GaussianNB")),
    "HoeffdingTreeRegressor": (configs(node("HoeffdingTreeRegressor")), XYZ, Refused("HoeffdingTreeRegressor")),
    "AMFClassifier": (configs(node("AMFClassifier")), XYZ, Refused("AMFClassifier")),
    "AMFRegressor": (configs(node("AMFRegressor")), XYZ, Refused("AMFRegressor")),
    "FFMClassifier": (configs(node("FFMClassifier")), XYZ, Refused("FFMClassifier")),
    "FFMRegressor": (configs(node("FFMRegressor")), XYZ, Refused("FFMRegressor")),
    "SNARIMAX": (configs(node("SNARIMAX"), HT), XYZ, Refused("SNARIMAX")),
    "ONN": (configs(node("ONN")), XYZ, Refused("ONN")),
    "Python": (
        configs(node("Python", "pythonConfig", code="class M: pass", className="M")), XYZ, Refused("Python")),
    "PythonEnsembleModel": (
        configs(node("PythonEnsembleModel", "pythonEnsembleConfig", code="class E: pass", className="E"), HT),
        XYZ, Refused("PythonEnsembleModel")),
    "NeuralNetwork": (configs(node("NeuralNetwork")), XYZ, Refused("NeuralNetwork")),
    "ONNX": (configs(node("ONNX", "onnxConfig", modelData="AAEC")), XYZ, Refused("ONNX")),
    "LeveragingBaggingClassifier": (
        configs(node("LeveragingBaggingClassifier"), HT), XYZ, Refused("LeveragingBaggingClassifier")),
    "HeteroLeveragingBaggingClassifier": (
        configs(node("HeteroLeveragingBaggingClassifier", "heteroLeveragingBaggingClassifierConfig", numChildren=2),
                HT, HT), XYZ, Refused("HeteroLeveragingBaggingClassifier")),
    "AdaBoostClassifier": (configs(node("AdaBoostClassifier"), HT), XYZ, Refused("AdaBoostClassifier")),
    "HeteroAdaBoostClassifier": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=1), HT), XYZ,
        Refused("HeteroAdaBoostClassifier")),
    "SGTClassifier": (configs(node("SGTClassifier")), XYZ, Refused("SGTClassifier")),
    "SGTRegressor": (configs(node("SGTRegressor")), XYZ, Refused("SGTRegressor")),
    "RandomSampler": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5]), HT), XYZ,
        Refused("RandomSampler")),
    "AdaptiveXGBoost": (configs(node("AdaptiveXGBoost")), XYZ, Refused("AdaptiveXGBoost")),
    "AdaptiveLGBM": (configs(node("AdaptiveLGBM")), XYZ, Refused("AdaptiveLGBM")),
    "GRPCClient": (configs(node("GRPCClient")), XYZ, Refused("GRPCClient")),
    # ---- preprocessor rows not available yet
    "PreProcessor LlamaTextPreprocess": (
        configs(preprocessor("LlamaTextPreprocess"), HT), XYZ_T, Refused("LlamaTextPreprocess")),
    "PreProcessor ClipEmbeddingPreprocessor": (
        configs(preprocessor("ClipEmbeddingPreprocessor"), HT), layout(["x"], imaginal=["i"]),
        Refused("ClipEmbeddingPreprocessor")),
    "PreProcessor LlamaCpp": (
        configs(preprocessor("LlamaCpp", ggufModelId="m.gguf"), HT), XYZ_T, Refused("LlamaCpp")),
}

BUILDS = {k: v for k, v in ROWS.items() if isinstance(v[2], Builds)}
REFUSED = {k: v for k, v in ROWS.items() if isinstance(v[2], Refused)}


def shape(layout_json):
    fields = json.loads(layout_json)
    return len(fields["numerical"]), len(fields["categorical"])


def media(layout_json):
    fields = json.loads(layout_json)
    return len(fields["textual"]), len(fields["imaginal"])


def png(width, height, channels, seed):
    """A small PNG image, written here with zlib."""
    rows = b"".join(b"\x00" + bytes((seed * 31 + 7 * k) % 256 for k in range(width * channels))
                    for _ in range(height))
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[channels]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def stream(pellary, layout_json, n=60):
    """Records of the layout; labels 0..2 follow the first value and the category.
    Text fields hold one of a few words, image fields small images of varying channels."""
    n_numeric, n_categ = shape(layout_json)
    n_text, n_images = media(layout_json)
    records = []
    for i in range(n):
        r = pellary.InputData()
        r.numeric = [((i * (k + 3)) % 7) / 7 + 0.1 * k for k in range(n_numeric)]
        r.categ = [(i + k) % 3 for k in range(n_categ)]
        r.text = [("red", "green", "blue", "")[(i + k) % 4] for k in range(n_text)]
        r.images = [png(2, 2, 1 + (i + k) % 4, i) for k in range(n_images)]
        r.time_tick = i // 7
        r.label = float((i % 7 > 3) + (n_categ > 0 and i % 3 == 2))
        records.append(r)
    return records


def labelled_for(records, classes):
    for r in records:
        r.label = min(r.label, float(max(classes - 1, 1)))
    return records


def test_the_table_has_every_algorithm_of_the_factory(tarvel):
    """Every name the factory knows appears in the table, built or refused."""
    from test_tarvel import CATALOGUE
    named = {json.loads(c)["modelConfigs"][0]["algorithm"] for c, _, _ in ROWS.values()}
    assert set(CATALOGUE) <= named


@pytest.mark.parametrize("config_json, layout_json, outcome", BUILDS.values(), ids=BUILDS.keys())
def test_buildable_rows_build_learn_predict_and_serialise(tarvel, pellary, config_json, layout_json, outcome):
    model = tarvel.create_model_from_config(config_json, layout_json)
    assert isinstance(model, tarvel.Model)
    fresh = model.serialize()
    assert isinstance(fresh, bytes) and model.serialize() == fresh
    (head,) = struct.unpack_from("<I", fresh)
    assert head == ROOT_IDS[outcome.root] | 1
    assert fresh[4] in (0x04, 0x0C, 0x14, 0x1C)

    records = labelled_for(stream(pellary, layout_json), outcome.classes)
    twin = tarvel.create_model_from_config(config_json, layout_json)
    for r in records:
        model.learn_one(r)
        twin.learn_one(r)
    state = model.serialize()
    assert state != fresh
    assert model.serialize() == state
    # The same configuration fed the same records holds the same state.
    if outcome.seeded:
        assert twin.serialize() == state and model == twin

    for r in records[:10]:
        result = model.predict_one(r)
        assert isinstance(result, pellary.OutputData)
        if outcome.classes:
            probabilities = result.class_probabilities
            assert len(probabilities) == outcome.classes
            assert math.isclose(sum(probabilities), 1.0, rel_tol=1e-5)
            assert 0 <= result.predicted_class() < outcome.classes
        elif outcome.unit_score:
            assert 0.0 <= result.score() <= 1.0
        else:
            assert result.score() >= 0.0
        if outcome.seeded:
            assert twin.predict_one(r).score() == result.score()
    # Predicting changes nothing.
    assert model.serialize() == state


@pytest.mark.parametrize("config_json, layout_json, outcome", REFUSED.values(), ids=REFUSED.keys())
def test_rows_not_available_yet_are_refused_with_their_name(tarvel, config_json, layout_json, outcome):
    with pytest.raises(outcome.error) as caught:
        tarvel.create_model_from_config(config_json, layout_json)
    assert str(caught.value) == outcome.text


def refused_records(pellary, layout_json, classes):
    """(what, record, refused by predict_one too) the entry must refuse before anything changes."""
    n_numeric, n_categ = shape(layout_json)

    n_text, n_images = media(layout_json)

    def record(numeric, categ, label=0.0):
        r = pellary.InputData()
        r.numeric, r.categ, r.label = numeric, categ, label
        r.text = ["red"] * n_text
        r.images = [png(2, 2, 3, 1)] * n_images
        return r

    # Values far outside the spans seen: a scaler that learned one of these
    # records before its child refused it would show in the state.
    wide = [-50.0 + 130.0 * k for k in range(n_numeric)]
    categ = [1] * n_categ
    out = [("one numeric value too few", record(wide[:-1], categ), True)]
    if n_categ:
        out.append(("no categorical value", record(wide, []), True))
    if classes:
        out.append(("a label one past the classes", record(wide, categ, float(classes)), False))
    return out


@pytest.mark.parametrize("config_json, layout_json, outcome", BUILDS.values(), ids=BUILDS.keys())
def test_buildable_rows_refuse_bad_records_and_keep_their_state(tarvel, pellary, config_json, layout_json, outcome):
    model = tarvel.create_model_from_config(config_json, layout_json)
    for r in labelled_for(stream(pellary, layout_json), outcome.classes):
        model.learn_one(r)
    state = model.serialize()
    for what, bad, on_predict in refused_records(pellary, layout_json, outcome.classes):
        with pytest.raises(ValueError):
            model.learn_one(bad)
        assert model.serialize() == state, what
        if on_predict:
            with pytest.raises(ValueError):
                model.predict_one(bad)
            assert model.serialize() == state, what
