"""The entry module tarvel: building model trees from JSON, driving them with
records, and every error a configuration or a call can raise."""
import json
import subprocess
import sys

import pytest


from model_configs import configs, layout, node, preprocessor


HT = {"algorithm": "HoeffdingTreeClassifier",
      "hoeffdingClassifierConfig": {"delta": 0.01, "tau": 0.05, "gracePeriod": 5, "nClasses": 2,
                                    "leafPredMethod": "mc", "splitMethod": "gini"}}
HT3 = {**HT, "hoeffdingClassifierConfig": {**HT["hoeffdingClassifierConfig"], "nClasses": 3}}
HTR = {"algorithm": "HoeffdingTreeRegressor", "hoeffdingRegressorConfig": {"delta": 0.01, "tau": 0.05, "gracePeriod": 5,
                                                                        "leafPredMethod": "mean"}}
HST = {"algorithm": "HST", "hstConfig": {"nTrees": 5, "height": 4, "windowSize": 10}}


XYZ = layout(["x", "y", "z"])
NAMESPACE_TEXT = "code and class_name must be provided in the config or namespace must be specified"
METRICS = (' (metricName takes "WindowedAUC", "WindowedMAE", "WindowedAccuracy", "WindowedMSE" or '
           '"WindowedRMSE")')
BANDITS = ' (BanditModelSelection\'s bandit takes "EpsGreedy", "UCB" or "GaussianTS")'
CONTEXTUAL = ' (ContextualBanditModelSelection\'s contextualbandit takes "LinTS" or "LinUCB")'
PREPROCESSORS = (' (PreProcessor\'s preprocessorName takes "LlamaTextPreprocess", "ClipEmbeddingPreprocessor", '
                 '"LlamaCpp", "MinMax", "Normal", "Robust", "Label", "OneHot", "Target", "Frequency", "Binary" or '
                 '"ImageToNumeric")')
FLAT = "a list field holds single values (a name is a string, a number a number), not lists of them"
UNWRAPPED = '(the entries of a model list go inside its "modelConfigs": {"modelConfigs": [{...}, ...]})'



def unused(index, entry):
    return (f"model config entry {index} ({entry}) is not used by the model tree: the first entry is the root, "
            "and a node takes its child i (counting from 0) from the entry i + 1 places after its own, so a child "
            "with children of its own reads the entries of its later siblings; the tree was complete without this "
            "entry: remove it, or place it after a composite that takes it as a child")


# (model list JSON, layout JSON, exception type, exact text). A text that says
# what is wrong keeps the system's own words first, then names the name, key,
# value or model at fault.
ERRORS = {
    # -- the two JSON texts; the list is parsed (and refused) first
    "unknown list member": (
        '{"modelConfigs": [{"algorithmm": "HST"}]}', "{not json", RuntimeError,
        "Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: (model_configs[0]) algorithmm: Cannot find field. "
        '("algorithmm" is no field of ModelConfig: did you mean "algorithm"?)'),
    "list not json": (
        "not json", XYZ, RuntimeError,
        "Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: Unexpected token.\nnot json\n^"),
    "list value of wrong type": (
        '{"modelConfigs": [{"hstConfig": {"nTrees": "x"}}]}', XYZ, RuntimeError,
        'Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: (model_configs[0].hst_config.n_trees): '
        'invalid value "x" for type TYPE_INT32'),
    "unknown layout member": (
        configs(HT), '{"numericals": ["a"]}', RuntimeError,
        "Failed to parse InputConfig JSON: INVALID_ARGUMENT: numericals: Cannot find field. "
        '("numericals" is no field of InputConfig: did you mean "numerical"?)'),
    "layout not an object": (
        configs(HT), "[]", RuntimeError,
        "Failed to parse InputConfig JSON: INVALID_ARGUMENT: : Root element must be a message."),
    # a list inside a list is refused, not taken as the outer list's values
    "a list among a layout's names": (
        configs(HT), '{"numerical": [["a", "b"], "c"]}', RuntimeError,
        'Failed to parse InputConfig JSON: INVALID_ARGUMENT: "numerical" entry 0 is a list: ' + FLAT),
    "a list after a layout's names": (
        configs(HT), '{"numerical": ["a, [", "b"], "textual": ["t", ["u"]]}', RuntimeError,
        'Failed to parse InputConfig JSON: INVALID_ARGUMENT: "textual" entry 1 is a list: ' + FLAT),
    "a list among the model entries": (
        json.dumps({"modelConfigs": [[HT]]}), XYZ, RuntimeError,
        'Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: "modelConfigs" entry 0 is a list: ' + FLAT),
    "a list among a setting's values": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, [0.5]]), HT), XYZ,
        RuntimeError,
        'Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: "desiredDist" entry 1 is a list: ' + FLAT),
    # the text is read for lists in lists before the parser reads it
    "a list in a list before a member the parser refuses": (
        '{"modelConfigs": [[{"algorithm": "HST"}]], "unknown": 1}', XYZ, RuntimeError,
        'Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: "modelConfigs" entry 0 is a list: ' + FLAT),
    "a list in the top-level list": (
        json.dumps([[HST]]), XYZ, RuntimeError,
        "Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: entry 0 of the top-level list is a list: " + FLAT),
    "a list under a bare member name": (
        configs(HT), '{numerical: ["a", ["b"]]}', RuntimeError,
        'Failed to parse InputConfig JSON: INVALID_ARGUMENT: "numerical" entry 1 is a list: ' + FLAT),
    "a list after single-quoted names with brackets": (
        configs(HT), """{'numerical': ['[', 'a\\'[', "']"], 'textual': [['t']]}""", RuntimeError,
        'Failed to parse InputConfig JSON: INVALID_ARGUMENT: "textual" entry 0 is a list: ' + FLAT),
    # -- the model factory
    "no list": ("{}", XYZ, RuntimeError, "empty model config"),
    "empty list": ('{"modelConfigs": []}', XYZ, RuntimeError, "empty model config"),
    "lower-case name": (configs({"algorithm": "hst"}), XYZ, RuntimeError, 'invalid algorithm: hst (did you mean "HST"?)'),
    "mixed-case name": (configs({"algorithm": "Hst"}), XYZ, RuntimeError, 'invalid algorithm: Hst (did you mean "HST"?)'),
    "no name": (configs({"hstConfig": {"nTrees": 3}}), XYZ, RuntimeError,
                'invalid algorithm: the entry has no "algorithm"'),
    "projection of unknown type": (
        configs(node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=2, typeEmbedding="gaussian")),
        XYZ, RuntimeError,
        'invalid algorithm: RandomProjectionEmbedding typeEmbedding "gaussian" is neither "Gaussian" nor "Sparse"'),
    "an entry without the list around it": (
        '{"algorithm": "HST"}', XYZ, RuntimeError,
        "Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: algorithm: Cannot find field. " + UNWRAPPED),
    "entries without the list around them": (
        json.dumps([HST]), XYZ, RuntimeError,
        "Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: : Root element must be a message. " + UNWRAPPED),
    "SNARIMAX last": (configs(node("SNARIMAX")), XYZ, RuntimeError, "SNARIMAX must be followed by a regressor model"),
    "PreProcessor last": (configs(preprocessor("MinMax")), XYZ, RuntimeError, "PreProcessor must be followed by a model"),
    "Python without code": (configs(node("Python")), XYZ, RuntimeError, "PythonModel " + NAMESPACE_TEXT),
    "Python without class": (
        configs(node("Python", "pythonConfig", code="class A: pass")), XYZ, RuntimeError, "PythonModel " + NAMESPACE_TEXT),
    "PythonEnsembleModel last": (
        configs(node("PythonEnsembleModel")), XYZ, RuntimeError, "PythonEnsembleModel must have at least one base model"),
    "PythonEnsembleModel without code": (
        configs(node("PythonEnsembleModel"), HT, HT), XYZ, RuntimeError, "PythonEnsembleModel " + NAMESPACE_TEXT),
    "PythonEnsembleModel builds its children first": (
        configs(node("PythonEnsembleModel"), HT, {"algorithm": "hst"}), XYZ, RuntimeError,
        'invalid algorithm: hst (did you mean "HST"?)'),
    "ONNX without model data": (
        configs(node("ONNX", "onnxConfig", modelSaveName="m")), XYZ, RuntimeError,
        "ONNX model data must be provided in the config or namespace must be specified"),
    "OVR last": (configs(node("OVR")), XYZ, RuntimeError, "empty model config"),
    "LeveragingBaggingClassifier last": (
        configs(node("LeveragingBaggingClassifier")), XYZ, RuntimeError, "empty model config"),
    "AdaBoostClassifier last": (configs(node("AdaBoostClassifier")), XYZ, RuntimeError, "empty model config"),
    "RandomSampler last": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5],
                     samplingMethod="over")), XYZ, RuntimeError, "empty model config"),
    "EmbeddingModel last": (configs(node("EmbeddingModel")), XYZ, RuntimeError, "empty model config"),
    "EmbeddingModel with one model": (configs(node("EmbeddingModel"), HT), XYZ, RuntimeError, "empty model config"),
    "HeteroAdaBoostClassifier short of children": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=4), HT, HT, HT),
        XYZ, RuntimeError, "empty model config"),
    "HeteroLeveragingBaggingClassifier short of children": (
        configs(node("HeteroLeveragingBaggingClassifier", "heteroLeveragingBaggingClassifierConfig", numChildren=2), HT),
        XYZ, RuntimeError, "empty model config"),
    "a child's error passes through": (
        configs(node("OVR"), preprocessor("MinMax")), XYZ, RuntimeError, "PreProcessor must be followed by a model"),
    # -- every entry becomes a node: the first one no node takes is refused
    "a model after a complete model": (configs(HST, node("RCF")), XYZ, ValueError, unused(1, '"RCF"')),
    "a preprocessor after a complete model": (
        configs(HST, preprocessor("Normal")), XYZ, ValueError, unused(1, '"PreProcessor"')),
    "an unknown name after a complete model": (
        configs(HST, {"algorithm": "NoSuchAlgorithm"}), XYZ, ValueError, unused(1, '"NoSuchAlgorithm"')),
    "a trailing entry with another row's settings": (
        configs(HST, {"algorithm": "RCF", "hstConfig": {"nTrees": 3}}), XYZ, ValueError, unused(1, '"RCF"')),
    "a trailing entry without a name": (configs(HST, {}), XYZ, ValueError, unused(1, 'with no "algorithm"')),
    "an entry after a chain": (
        configs(preprocessor("Normal"), HT, HST), XYZ, ValueError, unused(2, '"HST"')),
    "more entries than members": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=2, nClasses=2), HT, HT, HST),
        XYZ, ValueError, unused(3, '"HST"')),
    "negative child count": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=-1), HT),
        XYZ, ValueError, "HeteroAdaBoostClassifier num_children must not be negative, got -1"),
    "negative class count of a sampler": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=-1), HT),
        XYZ, ValueError, "RandomSampler n_classes must be at least 1, got -1"),
    "sampler distribution shorter than the classes": (
        configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.3]), HT),
        XYZ, ValueError, "RandomSampler desired_dist needs one entry per class (2), got 1"),
    # -- a composite and the classifiers below it count the same classes
    **{f"{name} of 2 classes over a tree of 3": (
        configs(node(name, key, nClasses=2, **more), *[HT3] * children), XYZ, ValueError,
        f"{name} has n_classes 2, but its child HoeffdingTreeClassifier (entry 1 after it) predicts 3 classes: "
        "give both the same n_classes")
       for name, key, more, children in [
           ("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", {"nModels": 2}, 1),
           ("AdaBoostClassifier", "adaboostClassifierConfig", {"nModels": 2}, 1),
           ("HeteroLeveragingBaggingClassifier", "heteroLeveragingBaggingClassifierConfig", {"numChildren": 2}, 2),
           ("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", {"numChildren": 2}, 2),
           ("RandomSampler", "randomSamplerConfig", {"desiredDist": [0.5, 0.5], "samplingMethod": "under"}, 1)]},
    "a hetero ensemble's second member": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=2, nClasses=3), HT3, HT),
        XYZ, ValueError, "HeteroAdaBoostClassifier has n_classes 3, but its child HoeffdingTreeClassifier (entry 2 "
        "after it) predicts 2 classes: give both the same n_classes"),
    "the classes seen through a preprocessor and a selection": (
        configs(node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=2, nClasses=3),
                preprocessor("MinMax"), node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB",
                                              metricName="WindowedAccuracy"), HT, HT),
        XYZ, ValueError, "LeveragingBaggingClassifier has n_classes 3, but its child PreProcessor (entry 1 after it) "
        "predicts 2 classes: give both the same n_classes"),
    "a one-vs-rest child of 3 classes": (
        configs(node("OVR", "ovrModelSelectionConfig", nClasses=3), HT3), XYZ, ValueError,
        "OVR's child HoeffdingTreeClassifier (entry 1 after it) predicts 3 classes, but it tells one class from "
        "the rest: give it n_classes 2"),
    "selection arms of 2 and 3 classes": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedAccuracy"),
                HT, HTR, HT3), XYZ, ValueError,
        "BanditModelSelection's children predict different numbers of classes: HoeffdingTreeClassifier (entry 1 "
        "after it) 2, HoeffdingTreeClassifier (entry 3 after it) 3: give them the same n_classes"),
    "model selection without children": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedMAE")),
        XYZ, RuntimeError, "BanditModelSelection must be followed by at least one model"),
    "contextual model selection without children": (
        configs(node("ContextualBanditModelSelection")),
        XYZ, RuntimeError, "ContextualBanditModelSelection must be followed by at least one model"),
    "model selection, unknown metric": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="windowedauc"),
                HT, HT), XYZ, RuntimeError, "invalid metric: windowedauc" + METRICS),
    "model selection, unknown metric after the first child": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="windowedauc"),
                HT, {"algorithm": "hst"}), XYZ, RuntimeError, "invalid metric: windowedauc" + METRICS),
    "model selection, no metric": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB"), HT), XYZ, RuntimeError,
        'invalid metric: the entry has no "metricName"' + METRICS),
    "model selection, no bandit": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", metricName="WindowedAUC"), HT, HT, HT),
        XYZ, RuntimeError, 'invalid bandit: the entry has no "bandit"' + BANDITS),
    "model selection, unknown bandit": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="Softmax", metricName="WindowedMAE"),
                HT), XYZ, RuntimeError, "invalid bandit: Softmax" + BANDITS),
    "model selection, unknown contextual bandit": (
        configs(node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig",
                     contextualbandit="linucb", metricName="WindowedAccuracy"), HT),
        XYZ, RuntimeError, "invalid contextual bandit: linucb" + CONTEXTUAL),
    "model selection, no contextual bandit": (
        configs(node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig",
                     metricName="WindowedAccuracy"), HT),
        XYZ, RuntimeError, 'invalid contextual bandit: the entry has no "contextualbandit"' + CONTEXTUAL),
    # -- the preprocessor factory
    "unknown preprocessor": (
        configs(preprocessor("minmax"), HT), XYZ, RuntimeError, "invalid preprocessor: minmax" + PREPROCESSORS),
    "no preprocessor name": (
        configs(node("PreProcessor"), HT), XYZ, RuntimeError,
        'invalid preprocessor: the entry has no "preprocessorName"' + PREPROCESSORS),
    "category counts shorter than the text fields": (
        configs(preprocessor("OneHot", textCategories=[3]), HT), layout(["x"], textual=["t0", "t1"]), ValueError,
        "OneHot needs one text_categories entry per text field (2), got 1"),
    "binary encoder without category counts": (
        configs(preprocessor("Binary"), HT), layout(["x"], textual=["t0"]), ValueError,
        "Binary needs one text_categories entry per text field (1), got 0"),
    "image sizes without channel count": (
        configs(preprocessor("ImageToNumeric", imageSizes=[2, 3]), HT), layout(imaginal=["i"]), ValueError,
        "ImageToNumeric needs image_sizes with width, height and channel count, got 2 entries"),
    "preprocessors nested too deep": (
        configs(*[preprocessor("MinMax")] * 64, HT), XYZ, ValueError, "model tree nested deeper than 64 levels"),
    "child count near 2^31": (
        configs(node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=2**31 - 1), HT, HT),
        XYZ, RuntimeError, "empty model config"),
    "forecaster order below zero": (
        configs(node("SNARIMAX", "snarimaxConfig", horizon=1, p=-1), HT), XYZ, ValueError,
        "SNARIMAX p must not be negative, got -1"),
    "forecaster lags past the limit": (
        configs(node("SNARIMAX", "snarimaxConfig", horizon=1, p=2**31 - 1), HT), XYZ, ValueError,
        "SNARIMAX needs p + sp + q + sq lag features (2147483647), the most it takes is 1048576"),
    # -- constructors refuse what they cannot work with
    "tree without classes": (
        configs({**HT, "hoeffdingClassifierConfig": {**HT["hoeffdingClassifierConfig"], "nClasses": 0}}),
        XYZ, ValueError, "n_classes must be between 1 and 4096, got 0 (HoeffdingTreeClassifier's nClasses)"),
    "unknown split method": (
        configs({**HT, "hoeffdingClassifierConfig": {**HT["hoeffdingClassifierConfig"], "splitMethod": "entropy"}}),
        XYZ, ValueError, 'Unknown split method: entropy (HoeffdingTreeClassifier\'s splitMethod takes "gini", '
        '"info_gain" or "hellinger")'),
    "no split method": (
        configs({**HT, "hoeffdingClassifierConfig": {"nClasses": 2, "delta": 0.01, "leafPredMethod": "mc"}}),
        XYZ, ValueError, 'Unknown split method: the entry has no "splitMethod" (HoeffdingTreeClassifier\'s '
        'splitMethod takes "gini", "info_gain" or "hellinger")'),
    # Another algorithm's member is refused, naming both keys.
    "HST with the settings of another algorithm": (
        configs({"algorithm": "HST", "rcfConfig": {"numberOfTrees": 3}}), XYZ, ValueError,
        "HST reads its settings from hstConfig, but the entry carries rcfConfig"),
    "HST over no numerical field": (
        configs(HST), layout(categorical=["c"]), ValueError,
        "HalfSpaceTrees needs at least one numeric feature, it has 0"),
    "tree with the settings of another algorithm": (
        configs({"algorithm": "HoeffdingTreeClassifier", "hstConfig": {"nTrees": 3}}), XYZ, ValueError,
        "HoeffdingTreeClassifier reads its settings from hoeffdingClassifierConfig, but the entry carries hstConfig"),
}


@pytest.mark.parametrize("config_json, layout_json, error, text", ERRORS.values(), ids=ERRORS.keys())
def test_build_errors(tarvel, config_json, layout_json, error, text):
    with pytest.raises(error) as caught:
        tarvel.create_model_from_config(config_json, layout_json)
    assert str(caught.value) == text


@pytest.mark.parametrize("tree", [
    configs(node("OVR", "ovrModelSelectionConfig", nClasses=3), HT),  # a binary base model
    configs(node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=2, nClasses=3,
                 baggingMethod="wt"), preprocessor("MinMax"), HT3),
    configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedMAE"),
            HT3, HTR),  # a regressor fixes no class count
    configs(node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=2, nClasses=3),
            node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedAccuracy"),
            HT3, HT3),
], ids=["OVR", "through a preprocessor", "classifier and regressor arms", "through a selection"])
def test_class_counts_that_agree_build(tarvel, pellary, tree):
    model = tarvel.create_model_from_config(tree, XYZ)
    model.learn_one(record(pellary, [0.1, 0.2, 0.3], 1.0))
    model.predict_one(record(pellary, [0.1, 0.2, 0.3]))


def test_the_deepest_tree_the_factory_builds(tarvel, pellary):
    """63 preprocessors in front of a tree: 64 levels, the most a tree may nest."""
    model = tarvel.create_model_from_config(configs(*[preprocessor("MinMax")] * 63, HT), XYZ)
    model.learn_one(record(pellary, [0.1, 0.2, 0.3], 1.0))
    assert len(model.predict_one(record(pellary, [0.1, 0.2, 0.3])).class_probabilities) == 2


@pytest.mark.parametrize("names, count", [
    ("""{"numerical": ["[", "a\\"[", "]", "b"]}""", 4),
    ("""{'numerical': ['[', 'a\\'[', "']", 'b']}""", 4),
    ("""{numerical: ["[x", "y"]}""", 2),
], ids=["double quotes", "single quotes", "bare member name"])
def test_brackets_inside_names_are_text(tarvel, pellary, names, count):
    """Brackets inside strings, in either quotes and after escaped quotes, are no lists."""
    model = tarvel.create_model_from_config(configs(HT), names)
    model.learn_one(record(pellary, [0.1] * count, 1.0))


def test_lists_nested_a_million_deep_are_refused_before_the_parse():
    """A model list of 1,000,000 lists in lists (2 MB) is refused as a list in a list: the text is read once
    before the parser, whose cost grows faster than quadratically in the nesting (minutes and gigabytes here)."""
    code = (
        "from kolvane_bindings import pellary, tarvel\n"
        "depth = 1_000_000\n"
        "try:\n"
        "    tarvel.create_model_from_config('{\"modelConfigs\": ' + '[' * depth + ']' * depth + '}', '{}')\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout == ('Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: "modelConfigs" entry 0 is a '
                           "list: " + FLAT + "\n"), done.stderr


def test_child_counts_allocate_for_the_list_not_for_the_count():
    """Under a 1 GB address-space limit a child count near 2^31 still fails at the first missing entry."""
    code = (
        "import json, resource\n"
        "from kolvane_bindings import pellary, tarvel\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "ht = {'algorithm': 'HoeffdingTreeClassifier', 'hoeffdingClassifierConfig':\n"
        "      {'delta': 0.01, 'nClasses': 2, 'splitMethod': 'gini', 'leafPredMethod': 'mc'}}\n"
        "for name, member in [('HeteroAdaBoostClassifier', 'heteroAdaboostClassifierConfig'),\n"
        "                     ('HeteroLeveragingBaggingClassifier', 'heteroLeveragingBaggingClassifierConfig')]:\n"
        "    node = {'algorithm': name, member: {'numChildren': 2**31 - 1}}\n"
        "    try:\n"
        "        tarvel.create_model_from_config(json.dumps({'modelConfigs': [node, node, ht]}), '{}')\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout == "RuntimeError empty model config\n" * 2, done.stderr


def test_refusals_print_nothing(tarvel, capfd):
    """A refused name is said in the exception alone: nothing on fd 1 or fd 2."""
    with pytest.raises(RuntimeError, match='^invalid preprocessor: minmax \\(.*"MinMax"'):
        tarvel.create_model_from_config(configs(preprocessor("minmax"), HT), XYZ)
    with pytest.raises(ValueError):
        tarvel.create_model_from_config(
            configs({**HT, "hoeffdingClassifierConfig": {**HT["hoeffdingClassifierConfig"], "splitMethod": "entropy"}}),
            XYZ)
    assert capfd.readouterr() == ("", "")


CATALOGUE = [
    "MStream", "HST", "RCF", "OVR", "BanditModelSelection", "ContextualBanditModelSelection",
    "RandomProjectionEmbedding", "RestAPIClient", "LlamaText", "ClipEmbedding", "LLAMAEmbedding", "EmbeddingModel",
    "MultinomialNB", "GaussianNB", "HoeffdingTreeClassifier", "HoeffdingTreeRegressor", "AMFClassifier",
    "AMFRegressor", "FFMClassifier", "FFMRegressor", "SNARIMAX", "ONN", "PreProcessor", "Python",
    "PythonEnsembleModel", "NeuralNetwork", "ONNX", "LeveragingBaggingClassifier",
    "HeteroLeveragingBaggingClassifier", "AdaBoostClassifier", "HeteroAdaBoostClassifier", "SGTClassifier",
    "SGTRegressor", "RandomSampler", "AdaptiveXGBoost", "AdaptiveLGBM", "GRPCClient",
]


@pytest.mark.parametrize("algorithm", CATALOGUE)
def test_every_catalogue_name_is_known(tarvel, algorithm):
    """A known name either builds or fails for its own reason, never as an unknown algorithm."""
    entry = {"algorithm": algorithm, "randomProjectionConfig": {"typeEmbedding": "Gaussian"}} \
        if algorithm == "RandomProjectionEmbedding" else {"algorithm": algorithm}
    try:
        tarvel.create_model_from_config(configs(entry, HT, HT), XYZ)
    except (RuntimeError, ValueError) as e:
        assert not str(e).startswith("invalid algorithm")


def test_default_text_model_needs_the_environment():
    """Without the environment the default model id cannot be read; nothing is printed."""
    code = (
        "from kolvane_bindings import pellary, tarvel\n"
        "import json\n"
        "try:\n"
        "    tarvel.create_model_from_config(json.dumps({'modelConfigs': [{'algorithm': 'LLAMAEmbedding'}]}), '{}')\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.stdout.startswith("Missing environment variable: ")
    assert done.stderr == ""


# ---- the Model class ------------------------------------------------------------------


@pytest.fixture
def tree(tarvel):
    return tarvel.create_model_from_config(configs(HT), XYZ)


def record(pellary, numeric, label=0.0):
    r = pellary.InputData()
    r.numeric = numeric
    r.label = label
    return r


def stream(pellary, n=40):
    return [record(pellary, [i % 5 / 5, (i * 7 % 3) / 3, i / n], float(i % 2)) for i in range(n)]


def test_model_class_surface(tarvel, tree):
    assert repr(tree) == "<Model instance>"
    with pytest.raises(TypeError):
        hash(tree)
    with pytest.raises(TypeError):
        tarvel.Model()
    for other in (1, None, "model"):
        with pytest.raises(TypeError):
            tree == other  # noqa: B015
    for bad in (None, 3, [0.1, 0.2, 0.3]):
        with pytest.raises(TypeError):
            tree.learn_one(bad)
        with pytest.raises(TypeError):
            tree.predict_one(bad)
    with pytest.raises(TypeError):
        tarvel.create_model_from_config(3, XYZ)
    with pytest.raises(TypeError):
        tarvel.create_model_from_config(configs(HT))
    assert {name for name in dir(tarvel) if not name.startswith("_")} == {"Model", "create_model_from_config"}


USES_OF_A_MODEL = {
    "predict_one": lambda empty, r, built: empty.predict_one(r),
    "learn_one": lambda empty, r, built: empty.learn_one(r),
    "serialize": lambda empty, r, built: empty.serialize(),
    "compare with itself": lambda empty, r, built: empty == empty,
    "compared by a built model": lambda empty, r, built: built == empty,
    "repr": lambda empty, r, built: repr(empty),
}


@pytest.mark.parametrize("use", USES_OF_A_MODEL.values(), ids=USES_OF_A_MODEL.keys())
def test_a_model_never_initialised_raises_type_error(tarvel, pellary, tree, use):
    """Model.__new__ without a model behind it: every use is refused, the process lives on."""
    empty = tarvel.Model.__new__(tarvel.Model)
    r = record(pellary, [0.1, 0.2, 0.3])
    for _ in range(2):  # still empty, still refused
        with pytest.raises(TypeError, match="^Model object was made with __new__ and never initialised"):
            use(empty, r, tree)


@pytest.mark.parametrize("call", ["predict_one", "learn_one"])
def test_a_record_never_initialised_is_refused_by_a_model(tarvel, pellary, tree, call):
    state = tree.serialize()
    with pytest.raises(TypeError, match="^InputData object was made with __new__"):
        getattr(tree, call)(pellary.InputData.__new__(pellary.InputData))
    assert tree.serialize() == state


def test_arguments_by_keyword_and_as_bytes(tarvel):
    model = tarvel.create_model_from_config(config_json=configs(HT).encode(), input_config_json=bytearray(XYZ.encode()))
    assert model == tarvel.create_model_from_config(configs(HT), XYZ)


# A model over one numerical field, given something else than a record before
# pellary is imported.
WITHOUT_PELLARY = (
    "from kolvane_bindings import tarvel\n"
    "import json\n"
    "m = tarvel.create_model_from_config(json.dumps({'modelConfigs': [{'algorithm': 'HoeffdingTreeClassifier',\n"
    "    'hoeffdingClassifierConfig': {'delta': 0.01, 'nClasses': 2, 'splitMethod': 'gini',\n"
    "                                  'leafPredMethod': 'mc'}}]}), json.dumps({'numerical': ['x']}))\n"
    "try:\n"
    "    m.learn_one(object())\n"
    "except TypeError:\n"
    "    print('TypeError')\n")


def test_records_need_pellary():
    code = WITHOUT_PELLARY
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout == "TypeError\n", done.stderr


def test_records_convert_once_pellary_is_imported_after_tarvel():
    """A record refused before pellary was imported does not keep the next ones out."""
    code = WITHOUT_PELLARY + (
        "from kolvane_bindings import pellary\n"
        "r = pellary.InputData()\n"
        "r.numeric = [0.5]\n"
        "m.learn_one(r)\n"
        "print(type(m.predict_one(r)).__name__, m.predict_one(r).predicted_class())\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout == "TypeError\nOutputData 0\n", done.stderr


def test_subclasses_convert_and_other_arguments_are_refused_with_the_signature(tarvel, pellary, tree):
    class Row(pellary.InputData):
        pass

    class Result(pellary.OutputData):
        pass

    r = Row()
    r.numeric = [0.1, 0.2, 0.3]
    r.label = 1.0
    tree.learn_one(r)
    assert type(tree.predict_one(r)) is pellary.OutputData
    assert tree.predict_one(r).predicted_class() == 1
    result = Result()
    result.set_score(0.25)
    assert result.score() == 0.25
    signatures = {
        "predict_one": "record: kolvane_bindings.pellary.InputData) -> kolvane_bindings.pellary.OutputData",
        "learn_one": "record: kolvane_bindings.pellary.InputData) -> None",
        "__eq__": "other: kolvane_bindings.tarvel.Model) -> bool",
    }
    for call, signature in signatures.items():
        for bad in (None, result, object()):
            with pytest.raises(TypeError) as refused:
                getattr(tree, call)(bad)
            assert str(refused.value).startswith(
                f"{call}(): incompatible function arguments. The following argument types are supported:\n"
                f"    1. (self: kolvane_bindings.tarvel.Model, {signature}\n\nInvoked with: <Model instance>, "), call
    with pytest.raises(TypeError) as refused:
        pellary.OutputData.score(r)
    assert str(refused.value).startswith(
        "score(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: kolvane_bindings.pellary.OutputData) -> float\n")


def test_serialize_returns_the_state_bytes(tarvel, tree):
    state = tree.serialize()
    assert isinstance(state, bytes) and len(state) > 4
    assert tree.serialize() == state


MODELS = {
    "HoeffdingTreeClassifier": (configs(HT), XYZ),
    "HST": (configs(HST), XYZ),
    "MinMax in front of a tree": (configs(preprocessor("MinMax"), HT), XYZ),
    "Normal in front of a tree": (configs(preprocessor("Normal"), HT), XYZ),
}


@pytest.mark.parametrize("config_json, layout_json", MODELS.values(), ids=MODELS.keys())
def test_available_models_learn_predict_and_compare(tarvel, pellary, config_json, layout_json):
    model = tarvel.create_model_from_config(config_json, layout_json)
    twin = tarvel.create_model_from_config(config_json, layout_json)
    assert model == twin and model == model
    fresh_state = model.serialize()

    for r in stream(pellary):
        model.learn_one(r)
    assert model.serialize() != fresh_state
    assert not (model == twin)

    probe = record(pellary, [0.2, 0.5, 0.9])
    first, second = model.predict_one(probe), model.predict_one(probe)
    assert isinstance(first, pellary.OutputData) and first is not second
    assert (first.score(), first.class_probabilities) == (second.score(), second.class_probabilities)
    first.set_score(123.0)
    first.append_class_probability(9.0)
    assert model.predict_one(probe).score() == second.score()


def test_tree_predictions(tarvel, pellary, tree):
    for r in stream(pellary):
        tree.learn_one(r)
    result = tree.predict_one(record(pellary, [0.2, 0.5, 0.9]))
    assert len(result.class_probabilities) == 2
    assert result.predicted_class() in (0, 1)


@pytest.mark.parametrize("config_json, layout_json", MODELS.values(), ids=MODELS.keys())
def test_bad_records_are_refused_and_change_nothing(tarvel, pellary, config_json, layout_json):
    model = tarvel.create_model_from_config(config_json, layout_json)
    for r in stream(pellary, 10):
        model.learn_one(r)
    state = model.serialize()
    for bad in ([0.1, 0.2], [0.1, 0.2, 0.3, 0.4], []):
        with pytest.raises(ValueError):
            model.learn_one(record(pellary, bad))
        with pytest.raises(ValueError):
            model.predict_one(record(pellary, bad))
    assert model.serialize() == state


@pytest.mark.parametrize("label", [2.0, -1.0, float("nan")])
def test_labels_outside_the_classes_are_refused(tarvel, pellary, tree, label):
    state = tree.serialize()
    with pytest.raises(ValueError):
        tree.learn_one(record(pellary, [0.1, 0.2, 0.3], label))
    assert tree.serialize() == state


# ---- refusal before any part of a tree learns ---------------------------------------------

MIXED = layout(["x", "y"], categorical=["c"])


def mixed(pellary, numeric, categ, label=0.0):
    r = record(pellary, numeric, label)
    r.categ = categ
    return r


@pytest.fixture
def scaled_tree(tarvel, pellary):
    model = tarvel.create_model_from_config(configs(preprocessor("MinMax"), HT), MIXED)
    for i in range(8):
        model.learn_one(mixed(pellary, [0.5 * i, 3.0 - i], [i % 3], float(i % 2)))
    return model


def test_a_record_the_tree_refuses_does_not_reach_the_scaler(tarvel, pellary, scaled_tree):
    """The scaler takes any categorical count, the tree exactly one: the scaler must not learn the record."""
    state = scaled_tree.serialize()
    no_category = mixed(pellary, [100.0, -100.0], [], 1.0)
    with pytest.raises(ValueError, match="^record has 0 categorical values, the model expects 1$"):
        scaled_tree.learn_one(no_category)
    with pytest.raises(ValueError):
        scaled_tree.predict_one(no_category)
    assert scaled_tree.serialize() == state
    # The scaler's span did not move: the next prediction is that of an untouched twin.
    twin = tarvel.create_model_from_config(configs(preprocessor("MinMax"), HT), MIXED)
    for i in range(8):
        twin.learn_one(mixed(pellary, [0.5 * i, 3.0 - i], [i % 3], float(i % 2)))
    assert twin == scaled_tree
    probe = mixed(pellary, [1.0, 1.0], [1])
    assert scaled_tree.predict_one(probe).class_probabilities == twin.predict_one(probe).class_probabilities


# Values far outside the span learned so far: a scaler that learned one would show it.
REFUSED = {
    # name: (numeric, categ, label, refused by predict_one too)
    "one numeric short": ([50.0], [0], 0.0, True),
    "one numeric over": ([50.0, -50.0, 7.0], [0], 0.0, True),
    "no categorical": ([50.0, -50.0], [], 0.0, True),
    "two categorical": ([50.0, -50.0], [0, 1], 0.0, True),
    "label 2 of 2 classes": ([50.0, -50.0], [0], 2.0, False),
    "negative label": ([50.0, -50.0], [0], -1.0, False),
    "NaN label": ([50.0, -50.0], [0], float("nan"), False),
}


@pytest.mark.parametrize("numeric, categ, label, in_prediction", REFUSED.values(), ids=REFUSED.keys())
def test_refused_records_change_no_byte(pellary, scaled_tree, numeric, categ, label, in_prediction):
    state = scaled_tree.serialize()
    with pytest.raises(ValueError):
        scaled_tree.learn_one(mixed(pellary, numeric, categ, label))
    assert scaled_tree.serialize() == state
    if in_prediction:
        with pytest.raises(ValueError):
            scaled_tree.predict_one(mixed(pellary, numeric, categ, label))
    else:
        scaled_tree.predict_one(mixed(pellary, numeric, categ, label))
    assert scaled_tree.serialize() == state


# ---- settings the half-space trees take ---------------------------------------------------


def test_hst_over_one_numerical_field(tarvel, pellary):
    model = tarvel.create_model_from_config(configs(HST), layout(["x"]))
    for i in range(25):
        model.learn_one(record(pellary, [i % 7 / 7]))
    result = model.predict_one(record(pellary, [0.3]))
    assert result.feature_scores == [1.0]
    assert 0.0 <= result.score() <= 1.0
    with pytest.raises(ValueError):
        model.learn_one(record(pellary, [0.1, 0.2]))


@pytest.mark.parametrize("window", [0, -3])
def test_hst_whose_window_would_never_complete_is_refused(tarvel, window):
    with pytest.raises(ValueError) as caught:
        tarvel.create_model_from_config(
            configs({"algorithm": "HST", "hstConfig": {"nTrees": 3, "height": 2, "windowSize": window}}), XYZ)
    assert str(caught.value) == f"HalfSpaceTrees window_size must be at least 1, got {window}"
