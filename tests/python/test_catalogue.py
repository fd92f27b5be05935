"""Every row of the model factory, in one table: the rows that build are
built, fed records, asked for predictions and serialised; the remote
clients are built with their settings."""
import json
import math
import pathlib
import re
import struct
import zlib
from dataclasses import dataclass

import pytest


from model_configs import configs, layout, node, preprocessor
from onnx_models import classifier, linear, onnx_node


HT = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, tau=0.05, gracePeriod=5, nClasses=2,
          leafPredMethod="mc", splitMethod="gini")
HT3 = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, tau=0.05, gracePeriod=5, nClasses=3,
           leafPredMethod="mc", splitMethod="info_gain")
HST = node("HST", "hstConfig", nTrees=5, height=4, windowSize=10)
HTR = node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", delta=0.01, tau=0.05, gracePeriod=5,
           leafPredMethod="mean")
SGT = dict(delta=0.1, gracePeriod=10, **{"lambda": 0.1}, gamma=0.0)
RCF = node("RCF", "rcfConfig", numberOfTrees=5, sampleSize=16, outputAfter=-1, timeDecay=0.01)
FFM_REGRESSOR = node("FFMRegressor", "ffmRegressorConfig", nFactors=2, interceptLr=0.05, clipGradient=1.0)
AMFC = node("AMFClassifier", "amfClassifierConfig", nClasses=2, nEstimators=3, step=1.0, useAggregation=True,
            dirichlet=0.5)
AMFR = node("AMFRegressor", "amfRegressorConfig", nEstimators=3, step=1.0, useAggregation=True, dirichlet=0.5)

XYZ = layout(["x", "y", "z"])
XY_C = layout(["x", "y"], ["c"])
XYZ_T = layout(["x", "y", "z"], textual=["t"])

MSTREAM = node("MStream", "mstreamConfig", numRows=2, numBuckets=64, factor=0.8)
XYZ_C = layout(["x", "y", "z"], ["c"])
X_T2 = layout(["x"], textual=["t", "u"])
X_I = layout(["x"], imaginal=["i"])

# User classes for the Python-hosted rows.
USER_SUM = """
class UserSum:
    def __init__(self):
        self.total = 0.0
    def learn_one(self, record):
        self.total += sum(record.numeric)
    def predict_one(self, record, result):
        result.set_score(self.total)
    def __eq__(self, other):
        return self.total == other.total
"""
USER_VOTE = """
class UserVote:
    def __init__(self, models):
        self.models = models
    def learn_one(self, record):
        for m in self.models:
            m.learn_one(record)
    def predict_one(self, record, result):
        result.set_score(sum(m.predict_one(record).score() for m in self.models))
    def __eq__(self, other):
        return all(a == b for a, b in zip(self.models, other.models))
"""

def stored_ids(hierarchy):
    """The stored id of every class of the hierarchy, by name, from the table the
    C++ tests share: one row a line, {"hierarchy", "class", id},"""
    row = re.compile(r'^\{"(\w+)", "(\w+)", (0x[0-9A-Fa-f]+)\},$')
    lines = (pathlib.Path(__file__).resolve().parents[1] / "stored_ids.inc").read_text().splitlines()
    return {m[2]: int(m[3], 16) for m in map(row.match, lines) if m and m[1] == hierarchy}


# The stored ids of the classes a built tree can have at its root.
ROOT_IDS = stored_ids("Model")


@dataclass
class Builds:
    """A row that builds: its root class and what its predictions hold."""
    root: str
    classes: int = 0  # class probabilities per prediction; 0 for a score only
    # Draws from the C library's process-wide generator: its scores are not
    # bounded by 1, and a twin fed the same records has drawn other values.
    draws: bool = False
    unit_score: bool = True  # a score-only row scores within [0, 1]
    checks_numeric: bool = True  # the numeric width is part of the record check
    learns: bool = True  # learning changes its state
    clock_seeded: bool = False  # its random engine is seeded from the clock at each build
    torch_drawn: bool = False  # its initial weights come from the tensor library's unseeded generator
    # A twin fed the same records saves the same bytes. Not so for a user class
    # from code: each build runs the code again, and the earlier model's class,
    # no longer the one its name finds, is written by value.
    same_image: bool = True
    user_code: bool = False  # its outputs are what a user's Python code makes of the values


@dataclass
class Remote:
    """A row whose model is a client of a remote server: it builds here and is
    driven against real servers in test_remote.py."""
    root: str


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
    "HoeffdingTreeRegressor": (configs(HTR), XY_C, Builds("HoeffdingTreeRegressor")),
    "SGTClassifier": (
        configs(node("SGTClassifier", "sgtClassifierConfig", **SGT)), XY_C, Builds("PreProcessorModel", 2)),
    "SGTRegressor": (configs(node("SGTRegressor", "sgtRegressorConfig", **SGT)), XYZ, Builds("PreProcessorModel")),
    "RCF": (configs(RCF), XYZ, Builds("RandomCutForest", draws=True)),
    "FFMClassifier": (
        configs(node("FFMClassifier", "ffmClassifierConfig", nFactors=2, interceptLr=0.05, clipGradient=1.0)), XYZ,
        Builds("PreProcessorModel", 2)),
    "FFMRegressor": (configs(FFM_REGRESSOR), XYZ, Builds("PreProcessorModel", unit_score=False)),
    "MultinomialNB": (
        configs(node("MultinomialNB", "multinomialConfig", nClasses=3, alpha=1.0)), XY_C,
        Builds("MultinomialNB", 3, checks_numeric=False)),
    "GaussianNB": (
        configs(node("GaussianNB", "gaussianConfig", nClasses=3)), XY_C, Builds("GaussianNB", 3, checks_numeric=False)),
    "SNARIMAX": (
        configs(node("SNARIMAX", "snarimaxConfig", horizon=2, p=2, d=1, q=1, m=3, sp=1), FFM_REGRESSOR), XYZ,
        Builds("SNARIMAX", unit_score=False)),
    "PreProcessor MinMax, SNARIMAX": (
        configs(preprocessor("MinMax"), node("SNARIMAX", "snarimaxConfig", horizon=1, p=1, d=1), FFM_REGRESSOR), XYZ,
        Builds("PreProcessorModel", unit_score=False)),
    "AMFClassifier": (configs(AMFC), XYZ, Builds("AMFClassifier", 2, clock_seeded=True)),
    "AMFRegressor": (configs(AMFR), XYZ, Builds("AMFRegressor", clock_seeded=True)),
    "MStream": (configs(MSTREAM), XYZ_C, Builds("MStream", unit_score=False, clock_seeded=True)),
    "MStream without categorical fields": (
        configs(MSTREAM), XYZ, Builds("MStream", unit_score=False, clock_seeded=True)),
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
        Builds("PreProcessorModel", unit_score=False, clock_seeded=True)),
    "BanditModelSelection, EpsGreedy": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="EpsGreedy",
                     metricName="WindowedAccuracy"), HT, HT), XYZ, Builds("BanditModelSelection", 2, draws=True)),
    "BanditModelSelection, UCB": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedMAE"),
                HT), XYZ, Builds("BanditModelSelection", 2)),
    "BanditModelSelection, GaussianTS": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="GaussianTS",
                     metricName="WindowedAccuracy"), HT, HT), XYZ, Builds("BanditModelSelection", 2)),
    "ContextualBanditModelSelection, LinTS": (
        configs(node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig",
                     contextualbandit="LinTS", metricName="WindowedRMSE"), HT, HT), XYZ,
        Builds("ContextualBanditModelSelection", 2)),
    "ContextualBanditModelSelection, LinUCB": (
        configs(node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig",
                     contextualbandit="LinUCB", metricName="WindowedMSE"), HT), XYZ,
        Builds("ContextualBanditModelSelection", 2)),
    "AdaBoostClassifier": (
        configs(node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=3, nClasses=2, seed=4), HT), XYZ,
        Builds("AdaBoostClassifier", 2)),
    "HeteroAdaBoostClassifier": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", nClasses=2, seed=4, numChildren=2),
                HT, HT), XYZ, Builds("HeteroAdaBoostClassifier", 2)),
    "LeveragingBaggingClassifier": (
        configs(node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=3, nClasses=2, w=6.0,
                     baggingMethod="bag", seed=4), HT), XYZ, Builds("LeveragingBaggingClassifier", 2)),
    "HeteroLeveragingBaggingClassifier": (
        configs(node("HeteroLeveragingBaggingClassifier", "heteroLeveragingBaggingClassifierConfig", nClasses=2,
                     baggingMethod="wt", seed=4, numChildren=2), HT, HT), XYZ,
        Builds("HeteroLeveragingBaggingClassifier", 2)),
    # Any class label is taken (one outside the classes is a negative example for
    # every class model), so OVR runs with the score-only checks (its score is
    # the last class's probability).
    "OVR": (configs(node("OVR", "ovrModelSelectionConfig", nClasses=3), HT), XYZ, Builds("OVR")),
    "RandomSampler": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5], samplingRate=1.0,
                     seed=3), HT), XYZ, Builds("RandomSampler", 2)),
    "RandomSampler, under": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5],
                     samplingMethod="under"), HT), XYZ, Builds("RandomUnderSampler", 2, draws=True)),
    "RandomSampler, over": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.3, 0.7],
                     samplingMethod="over", seed=11), HT), XYZ, Builds("RandomOverSampler", 2)),
    "RandomProjectionEmbedding, Gaussian": (
        configs(node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=3, typeEmbedding="Gaussian")),
        XYZ, Builds("GaussianRandomProjection", clock_seeded=True, learns=False, unit_score=False)),
    "RandomProjectionEmbedding, Sparse": (
        # Nine weights in ten are 0, so two builds draw one weight alike with chance
        # 0.815: over 120 weights, all alike about once in 10^10 (two seeds alike from
        # the random device, once in 2^31).
        configs(node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=120, typeEmbedding="Sparse")),
        layout([f"x{i}" for i in range(120)]),
        Builds("SparseRandomProjection", clock_seeded=True, learns=False, unit_score=False)),
    "EmbeddingModel": (
        configs(node("EmbeddingModel"),
                node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=3, typeEmbedding="Gaussian"),
                HT), XYZ, Builds("EmbeddingModel", 2, clock_seeded=True)),
    "AdaptiveXGBoost": (
        configs(node("AdaptiveXGBoost", "adaptiveXgboostConfig", nClasses=2, learningRate=0.3, maxDepth=3,
                     maxWindowSize=16, minWindowSize=8, maxBuffer=3, preTrain=1, detectDrift=True, useUpdater=True,
                     treesPerTrain=2, percentUpdateTrees=0.5)), XYZ, Builds("AdaptiveXGBoost", 2)),
    "ONNX": (configs(onnx_node(linear(3, sigmoid=True))), XYZ, Builds("ONNXModel", learns=False)),
    "AdaptiveLGBM": (
        configs(node("AdaptiveLGBM", "adaptiveLgbmConfig", nClasses=2, learningRate=0.3, maxDepth=3,
                     maxWindowSize=16, minWindowSize=8, maxBuffer=3, preTrain=1, detectDrift=True, useUpdater=True,
                     treesPerTrain=2)), XYZ, Builds("AdaptiveLGBM", 2)),
    # ---- remote clients
    "RestAPIClient": (
        configs(node("RestAPIClient", "restApiClientConfig", serverUrl="http://127.0.0.1:9/predict", maxRetries=2,
                     connectionTimeout=3, maxRequestTime=4)), XYZ, Remote("RestAPIClient")),
    "GRPCClient": (
        configs(node("GRPCClient", "grpcClientConfig", serverUrl="127.0.0.1:9", maxRetries=2, connectionTimeout=300,
                     maxRequestTime=400)), XYZ, Remote("GRPCClient")),
    "Python": (
        configs(node("Python", "pythonConfig", code=USER_SUM, className="UserSum")), XYZ,
        Builds("PythonModel", unit_score=False, checks_numeric=False, same_image=False, user_code=True)),
    "PythonEnsembleModel": (
        configs(node("PythonEnsembleModel", "pythonEnsembleConfig", code=USER_VOTE, className="UserVote"), HTR, HTR),
        XYZ, Builds("PythonEnsembleModel", unit_score=False, checks_numeric=False, same_image=False, user_code=True)),
    "ONN": (
        configs(node("ONN", "onnConfig", maxNumHiddenLayers=2, qtdNeuronHiddenLayer=4, nClasses=2)), XYZ,
        Builds("ONNModel", unit_score=False, torch_drawn=True)),
    "NeuralNetwork": (
        configs(node("NeuralNetwork", "nnConfig", layers=[{"outputSize": 4, "activation": "tanh"}, {"outputSize": 1}],
                     batchSize=8)), XYZ, Builds("NNModel", unit_score=False, torch_drawn=True)),
    # Two softmax outputs: the score is the second one.
    "NeuralNetwork, two outputs": (
        configs(node("NeuralNetwork", "nnConfig", layers=[{"outputSize": 2, "activation": "softmax"}],
                     lossFunction="nll", batchSize=5)), XYZ, Builds("NNModel", torch_drawn=True)),
    "LLAMAEmbedding": (
        configs(node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId="tiny.gguf")), XYZ_T,
        Builds("LlamaEmbedding", learns=False, checks_numeric=False)),
    "LlamaText": (
        configs(node("LlamaText", "llamaTextConfig", ggufModelId="tiny-eos.gguf")), XYZ_T,
        Builds("LlamaText", learns=False, checks_numeric=False)),
    "ClipEmbedding": (
        configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="tiny-clip.gguf")), X_I,
        Builds("ClipEmbedding", learns=False, checks_numeric=False)),
}

BUILDS = {k: v for k, v in ROWS.items() if isinstance(v[2], Builds)}
REMOTE = {k: v for k, v in ROWS.items() if isinstance(v[2], Remote)}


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


def own_settings():
    """Each row's config key and settings, from the first table entry of the row."""
    found = {}
    for config_json, _, _ in ROWS.values():
        entry = json.loads(config_json)["modelConfigs"][0]
        keys = [k for k in entry if k != "algorithm"]
        found.setdefault(entry["algorithm"], (keys[0], entry[keys[0]]) if keys else ("embeddingModelConfig", {}))
    return found


OWN_SETTINGS = own_settings()


@pytest.mark.parametrize("algorithm", sorted(OWN_SETTINGS))
def test_settings_under_another_rows_key_are_refused(tarvel, algorithm):
    """Each row, given the settings of the next row of the table under that row's
    key: refused by name before anything is built (no child is looked for)."""
    names = sorted(OWN_SETTINGS)
    own_key = OWN_SETTINGS[algorithm][0]
    other_key, other_settings = OWN_SETTINGS[names[(names.index(algorithm) + 1) % len(names)]]
    with pytest.raises(ValueError) as refused:
        tarvel.create_model_from_config(configs({"algorithm": algorithm, other_key: other_settings}), XYZ)
    assert str(refused.value) == f"{algorithm} reads its settings from {own_key}, but the entry carries {other_key}"


def test_an_entry_without_settings_reads_all_zero_settings(tarvel, pellary):
    """No key at all is not another row's key: the row is built from zeros, as
    its own empty key would build it."""
    for entry in ({"algorithm": "HST"}, {"algorithm": "HST", "hstConfig": {}}):
        with pytest.raises(ValueError, match="^HalfSpaceTrees needs at least one tree, n_trees is 0$"):
            tarvel.create_model_from_config(configs(entry), XYZ)
    projection = node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=3, typeEmbedding="Gaussian")
    for entry in ({"algorithm": "EmbeddingModel"}, {"algorithm": "EmbeddingModel", "embeddingModelConfig": {}}):
        model = tarvel.create_model_from_config(configs(entry, projection, HT), XYZ)
        assert len(model.predict_one(stream(pellary, XYZ, 1)[0]).class_probabilities) == 2


# A name that matches nothing: the refusal's own text, then what would have
# matched. (model list, layout, start of the text, its end)
PARSE_MODELS = "Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: "
PARSE_INPUT = "Failed to parse InputConfig JSON: INVALID_ARGUMENT: "
MISMATCHED = {
    "misspelt algorithm": (
        configs(node("HoeffdingTreeClasifier")), XYZ,
        "invalid algorithm: HoeffdingTreeClasifier", ' (did you mean "HoeffdingTreeClassifier"?)'),
    "wrongly cased algorithm": (configs(node("hst")), XYZ, "invalid algorithm: hst", ' (did you mean "HST"?)'),
    "two letters swapped": (
        configs(node("AMFClassifeir")), XYZ, "invalid algorithm: AMFClassifeir", ' (did you mean "AMFClassifier"?)'),
    "a child's misspelt algorithm": (
        configs(node("OVR", "ovrModelSelectionConfig", nClasses=2), node("HoeffdingTreeRegresor")), XYZ,
        "invalid algorithm: HoeffdingTreeRegresor", ' (did you mean "HoeffdingTreeRegressor"?)'),
    "settings under the key of another style": (
        configs({"algorithm": "HoeffdingTreeClassifier", "hoeffdingTreeClassifierConfig": {"gracePeriod": 5}}), XYZ,
        PARSE_MODELS, ' ("hoeffdingTreeClassifierConfig" is no field of ModelConfig: HoeffdingTreeClassifier reads '
                      'its settings from "hoeffdingClassifierConfig")'),
    "settings under a made-up key of a misspelt algorithm": (
        configs({"algorithm": "HTS", "hstsConfig": {"nTrees": 5}}), XYZ,
        PARSE_MODELS, ' ("hstsConfig" is no field of ModelConfig: did you mean "hstConfig"?)'),
    "misspelt field": (
        configs(node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", gracePeriode=5)), XYZ,
        PARSE_MODELS, ' ("gracePeriode" is no field of HoeffdingClassifierConfig: did you mean "gracePeriod"?)'),
    "a field near nothing": (
        configs(node("HST", "hstConfig", depth=5)), XYZ,
        PARSE_MODELS, ' ("depth" is no field of HSTConfig, which has "nTrees", "height" or "windowSize")'),
    "a child's misspelt field": (
        configs(node("OVR", "ovrModelSelectionConfig", nClasses=2),
                node("HST", "hstConfig", nTrees=5, windowsize=10)), XYZ,
        PARSE_MODELS, ' ("windowsize" is no field of HSTConfig: did you mean "windowSize"?)'),
    "misspelt algorithm key": (
        json.dumps({"modelConfigs": [{"algoritm": "HST"}]}), XYZ,
        PARSE_MODELS, ' ("algoritm" is no field of ModelConfig: did you mean "algorithm"?)'),
    "misspelt list key": (
        json.dumps({"modelConfig": [HST]}), XYZ,
        PARSE_MODELS, ' ("modelConfig" is no field of ModelConfigList: did you mean "modelConfigs"?)'),
    "misspelt layout key": (
        configs(HST), json.dumps({"numerial": ["x"]}),
        PARSE_INPUT, ' ("numerial" is no field of InputConfig: did you mean "numerical"?)'),
}


@pytest.mark.parametrize("config_json, layout_json, start, end", MISMATCHED.values(), ids=MISMATCHED.keys())
def test_a_name_that_matches_nothing_says_what_would(tarvel, config_json, layout_json, start, end):
    with pytest.raises(RuntimeError) as refused:
        tarvel.create_model_from_config(config_json, layout_json)
    text = str(refused.value)
    assert text.startswith(start) and text.endswith(end), text
    if start.startswith("invalid algorithm"):
        assert text == start + end


def test_an_algorithm_near_no_name_lists_them_all(tarvel):
    from test_tarvel import CATALOGUE
    with pytest.raises(RuntimeError) as refused:
        tarvel.create_model_from_config(configs(node("Forest")), XYZ)
    named = re.fullmatch(r'invalid algorithm: Forest \(algorithm takes (.*)\)', str(refused.value))
    assert named and sorted(re.findall(r'"(\w+)"', named.group(1))) == sorted(CATALOGUE)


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
    assert (state != fresh) == outcome.learns
    assert model.serialize() == state
    if outcome.clock_seeded or outcome.torch_drawn:
        # Built at another moment, the twin drew other random numbers.
        assert twin.serialize() != state and model != twin
    elif not outcome.draws:
        # The same configuration fed the same records holds the same state,
        # unless it draws from the process-wide generator.
        assert model == twin
        assert twin.serialize() == state or not outcome.same_image

    for r in records[:10]:
        result = model.predict_one(r)
        assert isinstance(result, pellary.OutputData)
        if outcome.classes:
            probabilities = result.class_probabilities
            assert len(probabilities) == outcome.classes
            assert math.isclose(sum(probabilities), 1.0, rel_tol=1e-5)
            assert 0 <= result.predicted_class() < outcome.classes
        elif outcome.draws:
            assert 0.0 <= result.score()
        elif outcome.unit_score:
            assert 0.0 <= result.score() <= 1.0
        else:
            assert math.isfinite(result.score())
        if not outcome.draws and not outcome.clock_seeded and not outcome.torch_drawn:
            assert twin.predict_one(r).score() == result.score()
    # Predicting changes nothing.
    assert model.serialize() == state


@pytest.mark.parametrize("config_json, layout_json, outcome", REMOTE.values(), ids=REMOTE.keys())
def test_remote_client_rows_build_with_their_settings(tarvel, config_json, layout_json, outcome):
    model = tarvel.create_model_from_config(config_json, layout_json)
    state = model.serialize()
    (head,) = struct.unpack_from("<I", state)
    assert head == ROOT_IDS[outcome.root] | 1
    assert model == tarvel.create_model_from_config(config_json, layout_json)
    settings = json.loads(config_json)["modelConfigs"][0]
    other = next(v for k, v in settings.items() if k.endswith("Config"))
    other["maxRequestTime"] += 1
    assert not model == tarvel.create_model_from_config(json.dumps({"modelConfigs": [settings]}), layout_json)


def refused_records(pellary, layout_json, classes, checks_numeric=True):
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
    out = [("one numeric value too few", record(wide[:-1], categ), True)] if checks_numeric else []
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
    for what, bad, on_predict in refused_records(pellary, layout_json, outcome.classes, outcome.checks_numeric):
        with pytest.raises(ValueError):
            model.learn_one(bad)
        assert model.serialize() == state, what
        if on_predict:
            with pytest.raises(ValueError):
                model.predict_one(bad)
            assert model.serialize() == state, what


def with_values(pellary, good, numeric=None, label=None):
    r = pellary.InputData()
    r.numeric = list(good.numeric) if numeric is None else numeric
    r.categ, r.text, r.images = list(good.categ), list(good.text), list(good.images)
    r.time_tick = good.time_tick
    r.label = good.label if label is None else label
    return r


def bad_value_records(pellary, good):
    """(what, record): NaN, the infinities and values near the float's limit,
    alone and after a far-out value a scaler in front would learn; labels no
    model can learn."""
    values = good.numeric
    out = []
    if values:
        for name, x in (("NaN", math.nan), ("+inf", math.inf), ("-inf", -math.inf), ("3e38", 3e38)):
            out.append(("the first value " + name, with_values(pellary, good, numeric=[x] + list(values[1:]))))
            if len(values) > 1:
                out.append(("a first value of 1e30, the last " + name,
                            with_values(pellary, good, numeric=[1e30] + list(values[1:-1]) + [x])))
    for y in (math.nan, math.inf, 1e30, -1.0, -100.0, 7.0):
        out.append((f"the label {y}", with_values(pellary, good, label=y)))
    return out


def finite_outputs(result):
    return [math.isfinite(result.score())] + [math.isfinite(p) for p in result.class_probabilities]


@pytest.mark.parametrize("config_json, layout_json, outcome", BUILDS.values(), ids=BUILDS.keys())
def test_buildable_rows_refuse_bad_values_or_take_them_harmlessly(tarvel, pellary, config_json, layout_json,
                                                                  outcome):
    """A bad value is refused with ValueError and no change, or taken: then every
    output a model that never saw it gives as a finite number stays finite, and
    every later record is learned."""
    records = labelled_for(stream(pellary, layout_json), outcome.classes)
    warm, later = records[:40], records[40:]

    def trained():
        model = tarvel.create_model_from_config(config_json, layout_json)
        for r in warm:
            model.learn_one(r)
        return model

    def go_on(model):
        steps = []
        for r in later:
            steps.append(finite_outputs(model.predict_one(r)))
            model.learn_one(r)
        return steps

    if not outcome.learns:
        # Nothing it is fed changes it: the bad records leave the state as it was.
        model = trained()
        state = model.serialize()
        for what, bad in bad_value_records(pellary, records[40]):
            for call in (model.learn_one, model.predict_one):
                try:
                    call(bad)
                except ValueError:
                    pass
            assert model.serialize() == state, what
        return
    clean = go_on(trained())
    for what, bad in bad_value_records(pellary, records[40]):
        model = trained()
        state = model.serialize()
        try:
            model.learn_one(bad)
        except ValueError:
            assert model.serialize() == state, what
        state = model.serialize()
        try:
            model.predict_one(bad)
        except ValueError:
            assert model.serialize() == state, what
        if outcome.user_code:
            continue
        for k, (want, got) in enumerate(zip(clean, go_on(model))):
            assert all(g or not w for w, g in zip(want, got)), f"{what}: record {k} after it is not finite"
        model.serialize()


# A record without the text or image fields its preprocessor reads passes the
# preprocessor unchanged; a model behind that then misses the preprocessor's
# values refuses it naming those fields, and one that takes narrower records
# still takes it.
LACKING = {
    "Label": (preprocessor("Label", textCategories=[3, 3]), X_T2, "text", 2),
    "OneHot": (preprocessor("OneHot", textCategories=[3, 1]), X_T2, "text", 2),
    "Target": (preprocessor("Target", textCategories=[0, 0]), X_T2, "text", 2),
    "Frequency": (preprocessor("Frequency", textCategories=[0, 0]), X_T2, "text", 2),
    "Binary": (preprocessor("Binary", textCategories=[5, 2]), X_T2, "text", 2),
    "ImageToNumeric": (preprocessor("ImageToNumeric", imageSizes=[2, 2, 3]), X_I, "image", 1),
}


@pytest.mark.parametrize("front, layout_json, what, count", LACKING.values(), ids=LACKING.keys())
def test_a_record_without_the_preprocessors_fields_is_refused_naming_them(tarvel, pellary, front, layout_json,
                                                                          what, count):
    model = tarvel.create_model_from_config(configs(front, HT), layout_json)
    for r in stream(pellary, layout_json, 20):
        model.learn_one(r)
    before = model.serialize()
    bare = stream(pellary, layout_json, 1)[0]
    bare.text, bare.images = [], []
    for call in (model.learn_one, model.predict_one):
        with pytest.raises(ValueError) as refused:
            call(bare)
        assert str(refused.value) == f"record has 0 {what} values, the preprocessor in front of the model reads {count}"
    assert model.serialize() == before
    # A model that reads no numeric value takes it; its other refusals are its own.
    counting = tarvel.create_model_from_config(configs(front, node("GaussianNB", "gaussianConfig", nClasses=3)),
                                               layout_json)
    counting.learn_one(bare)
    bare.label = 5.0
    with pytest.raises(ValueError) as refused:
        counting.learn_one(bare)
    assert "label" in str(refused.value) and "preprocessor" not in str(refused.value)


# ---- composites over classifiers and what their members' predictions give
def bagging(n_classes=2):
    return node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=2, nClasses=n_classes,
                w=6.0, baggingMethod="bag", seed=1)


BOOSTING = node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=2, nClasses=2, seed=1)
SELECTION = node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedAccuracy")
SAMPLER = node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5], samplingRate=1.0, seed=1)
PYTHON = node("Python", "pythonConfig", code=USER_SUM, className="UserSum")
FORECASTER = node("SNARIMAX", "snarimaxConfig", horizon=1, p=1, d=1)
LLAMA = node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId="tiny.gguf")


def network(outputs, **settings):
    return node("NeuralNetwork", "nnConfig", layers=[{"outputSize": outputs, "activation": settings.pop("activation")}],
                batchSize=4, **settings)


NN1 = network(1, activation="sigmoid", lossFunction="bce")
NN2 = network(2, activation="softmax", lossFunction="nll")
NN3 = network(3, activation="softmax", lossFunction="nll")


def no_probabilities(composite, member, entry=1):
    return (f"{composite} cannot use {member}: it gives no class probabilities (entry {entry} after it), and "
            f"{composite} reads its members' class probabilities")


# id: (model list, layout, the start of the refusal)
UNREADABLE_MEMBERS = {
    "bagging over a regressor": (
        configs(bagging(), HTR), XYZ, no_probabilities("LeveragingBaggingClassifier", "HoeffdingTreeRegressor")),
    "boosting over a regressor": (
        configs(BOOSTING, AMFR), XYZ, no_probabilities("AdaBoostClassifier", "AMFRegressor")),
    "bagging over RCF": (configs(bagging(), RCF), XYZ, no_probabilities("LeveragingBaggingClassifier", "RCF")),
    "boosting over SNARIMAX": (
        configs(BOOSTING, FORECASTER, FFM_REGRESSOR), XYZ, no_probabilities("AdaBoostClassifier", "SNARIMAX")),
    "bagging over LLAMAEmbedding": (
        configs(bagging(), LLAMA), XYZ_T, no_probabilities("LeveragingBaggingClassifier", "LLAMAEmbedding")),
    "boosting over an ONNX model of one output": (
        configs(BOOSTING, onnx_node(linear(3, sigmoid=True))), XYZ, no_probabilities("AdaBoostClassifier", "ONNX")),
    "one-vs-rest over a network of one output": (
        configs(node("OVR", "ovrModelSelectionConfig", nClasses=3), NN1), XYZ, no_probabilities("OVR", "NeuralNetwork")),
    "a hetero boosting's regressor member": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=2, nClasses=2), HT,
                HTR), XYZ, no_probabilities("HeteroAdaBoostClassifier", "HoeffdingTreeRegressor", 2)),
    "bagging over a regressor behind a scaler": (
        configs(bagging(), preprocessor("MinMax"), HTR), XYZ, no_probabilities("LeveragingBaggingClassifier",
                                                                               "PreProcessor")),
    "bagging over a selection with a regressor arm": (
        configs(bagging(), SELECTION, HT, HTR), XYZ, no_probabilities("LeveragingBaggingClassifier",
                                                                      "BanditModelSelection")),
    "bagging over a sampler over a regressor": (
        configs(bagging(), SAMPLER, HTR), XYZ, no_probabilities("LeveragingBaggingClassifier", "RandomSampler")),
    "bagging of 2 classes over an ONNX classifier of 3": (
        configs(bagging(2), onnx_node(classifier(3, 3))), XYZ, "LeveragingBaggingClassifier has n_classes 2, but its "
        "child ONNX (entry 1 after it) predicts 3 classes"),
    "bagging of 2 classes over a network of 3 outputs": (
        configs(bagging(2), NN3), XYZ, "LeveragingBaggingClassifier has n_classes 2, but its child NeuralNetwork "
        "(entry 1 after it) predicts 3 classes"),
}


@pytest.mark.parametrize("config_json, layout_json, refusal", UNREADABLE_MEMBERS.values(),
                         ids=UNREADABLE_MEMBERS.keys())
def test_a_composite_refuses_a_member_whose_classes_it_cannot_read(tarvel, config_json, layout_json, refusal):
    with pytest.raises(ValueError) as refused:
        tarvel.create_model_from_config(config_json, layout_json)
    assert str(refused.value).startswith(refusal)


# Members whose classes a composite reads, or user code decides, and composites
# that read nothing of their children's classes.
READABLE_MEMBERS = {
    "a selection over a classifier and a Python member": configs(SELECTION, HT, PYTHON),
    "a selection over a classifier and a regressor": configs(SELECTION, HT, HTR),
    "one-vs-rest over one-vs-rest": configs(node("OVR", "ovrModelSelectionConfig", nClasses=3),
                                            node("OVR", "ovrModelSelectionConfig", nClasses=2), HT),
    "a bagging over a selection": configs(bagging(), SELECTION, HT, HT),
    "a bagging over a Python member": configs(bagging(), PYTHON),
    "a bagging over a network of two outputs": configs(bagging(), NN2),
    "a boosting over a scaled sampler": configs(BOOSTING, preprocessor("MinMax"), SAMPLER, HT),
    "a sampler over a regressor": configs(SAMPLER, HTR),
}


@pytest.mark.parametrize("config_json", READABLE_MEMBERS.values(), ids=READABLE_MEMBERS.keys())
def test_composites_over_members_they_can_read_still_build_and_learn(tarvel, pellary, config_json):
    model = tarvel.create_model_from_config(config_json, XYZ)
    records = labelled_for(stream(pellary, XYZ, 20), 2)
    for r in records:
        model.learn_one(r)
    model.predict_one(records[0])
