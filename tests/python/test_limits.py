"""What a configuration or a record can make the engine allocate or compute is
bounded: absurd sizes are refused with ValueError naming the setting before
any work starts, and outsized records (an image declaring a huge size, a huge
text) cost a bounded amount. Each check runs in a child process under an
address-space limit, so that a limit that stops holding fails the test
instead of exhausting the machine."""
import json
import os
import struct
import subprocess
import sys
import zlib

import pytest


from model_configs import configs, layout, node, preprocessor

HERE = os.path.dirname(os.path.abspath(__file__))

# The child's prelude: `limit_memory(margin)` caps its address space at what
# it maps now plus `margin` bytes; `outcome(call)` is [exception type, text],
# or ["done", ""]. The body reads its arguments from `args`.
PRELUDE = r'''
import json, resource, sys
from kolvane_bindings import pellary, tarvel

def limit_memory(margin):
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + margin, size + margin))

def outcome(call):
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return ["done", ""]

def record(numeric=(0.5,), text=(), images=()):
    r = pellary.InputData()
    r.numeric = list(numeric)
    r.text = list(text)
    r.images = list(images)
    return r

args = json.loads(sys.stdin.read())
'''


def run_limited(body, args):
    """Runs PRELUDE + body in a child; its last line of output, read as JSON."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + body], input=json.dumps(args), capture_output=True,
                          text=True, timeout=300, cwd=HERE)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


HT = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, nClasses=2, leafPredMethod="mc",
          splitMethod="gini")
BIG = 2**31 - 1
XYZ = layout(["x", "y", "z"])
XT = layout(["x"], textual=["t"])
XI = layout(["x"], imaginal=["i"])


def lbc(member, w, *children):
    settings = dict(nClasses=2, w=w, baggingMethod="bag")
    if member == "leveragingBaggingClassifierConfig":
        return configs(node("LeveragingBaggingClassifier", member, nModels=3, **settings), *children)
    return configs(node("HeteroLeveragingBaggingClassifier", member, numChildren=len(children), **settings), *children)


def contextual(children, fields):
    return (configs(node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig",
                         contextualbandit="LinUCB", metricName="WindowedAccuracy"), *[HT] * children),
            layout([f"f{i}" for i in range(fields)]))


# (model list, layout, text the ValueError's message holds)
ABSURD = {
    "AMFClassifier n_estimators": (
        configs(node("AMFClassifier", "amfClassifierConfig", nClasses=2, nEstimators=BIG)), XYZ, "n_estimators"),
    "AMFRegressor n_estimators": (
        configs(node("AMFRegressor", "amfRegressorConfig", nEstimators=BIG)), XYZ, "n_estimators"),
    "AMFClassifier n_estimators over wide records": (
        configs(node("AMFClassifier", "amfClassifierConfig", nClasses=2, nEstimators=4096)),
        layout([f"f{i}" for i in range(5000)]), "n_estimators 4096 x 5002 values per node"),
    "RCF trees x samples": (
        configs(node("RCF", "rcfConfig", numberOfTrees=1000, sampleSize=100000)), XYZ,
        "RandomCutForest number_of_trees 1000 x sample_size 100000"),
    "RCF samples of a few trees": (
        configs(node("RCF", "rcfConfig", numberOfTrees=5, sampleSize=10_000_000)), XYZ,
        "RandomCutForest number_of_trees 5 x sample_size 10000000"),
    "AMFRegressor n_estimators x fields": (
        configs(node("AMFRegressor", "amfRegressorConfig", nEstimators=4096)), layout([f"f{i}" for i in range(4096)]),
        "n_estimators 4096 x 4096 values per node"),
    "SNARIMAX horizon x lags": (
        configs(node("SNARIMAX", "snarimaxConfig", horizon=65536, p=65536),
                node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", delta=0.01, leafPredMethod="mean")), XYZ,
        "one record would take more than 1048576 units of work"),
    "MStream num_rows": (configs(node("MStream", "mstreamConfig", numRows=BIG, numBuckets=64)), XYZ, "num_rows"),
    "MStream num_buckets": (
        configs(node("MStream", "mstreamConfig", numRows=2, numBuckets=2**30)), XYZ, "num_buckets 1073741824"),
    "Gaussian projection n_embeddings": (
        configs(node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=BIG,
                     typeEmbedding="Gaussian")), XYZ, "n_embeddings"),
    "Sparse projection n_embeddings": (
        configs(node("RandomProjectionEmbedding", "randomProjectionConfig", nEmbeddings=BIG,
                     typeEmbedding="Sparse")), XYZ, "n_embeddings"),
    "LeveragingBaggingClassifier w": (lbc("leveragingBaggingClassifierConfig", 3e9, HT), XYZ, "w of at most 1024"),
    "HeteroLeveragingBaggingClassifier w": (
        lbc("heteroLeveragingBaggingClassifierConfig", 1e8, HT, HT), XYZ, "w of at most 1024"),
    "ContextualBanditModelSelection, wide records": (
        *contextual(2, 30000), "has contexts of 30002 values, more than 4096"),
    "ContextualBanditModelSelection, many models": (
        *contextual(300, 3000), "operations per choice"),
    "nested OVR": (
        configs(*[node("OVR", "ovrModelSelectionConfig", nClasses=2)] * 11, HT), XYZ,
        "model tree has more than 100000 models"),
    "OVR of many classes over an ensemble": (
        configs(node("OVR", "ovrModelSelectionConfig", nClasses=65536),
                node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=2, nClasses=2,
                     baggingMethod="subag"), HT), XYZ, "model tree has more than 100000 models"),
    # One record reaching the models 2^30 times, or 1025^3.
    "deeply nested OVR": (
        configs(*[node("OVR", "ovrModelSelectionConfig", nClasses=2)] * 30, HT), XYZ,
        "one record would take more than 1048576 units of work"),
    "nested bagging with w 1024": (
        configs(*[node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=1, nClasses=2,
                       w=1024, baggingMethod="bag")] * 3, HT), XYZ,
        "one record would take more than 1048576 units of work"),
    "OVR of many classes over a large ensemble": (
        configs(node("OVR", "ovrModelSelectionConfig", nClasses=65536),
                node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=16384, nClasses=2,
                     baggingMethod="wt"), HT), XYZ, "one record would take more than 1048576 units of work"),
    # Hostile settings: a forest of boosters, each training windows of 10,000 rows x 1000 fields
    # x 500 rounds of depth 10 on both boosters (some 10^11 units amortised over 10,000 records),
    # in a bagging of 100 with w 6.
    "bagging of boosters that train huge windows": (
        configs(node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=100, nClasses=2,
                     w=6, baggingMethod="bag"),
                node("AdaptiveXGBoost", "adaptiveXgboostConfig", nClasses=2, learningRate=0.3, maxDepth=10,
                     maxWindowSize=10000, minWindowSize=10000, maxBuffer=2, preTrain=1, treesPerTrain=500,
                     percentUpdateTrees=0.5)),
        layout([f"f{i}" for i in range(1000)]), "one record would take more than 1048576 units of work"),
    "LLAMAEmbedding max_tokens_per_input": (
        configs(node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId="tiny.gguf", maxTokensPerInput=BIG)), XT,
        "max_tokens_per_input"),
    "LlamaCpp max_tokens_per_input": (
        configs(preprocessor("LlamaCpp", ggufModelId="tiny.gguf", maxTokensPerInput=BIG), HT), XT,
        "max_tokens_per_input"),
    # A model id names a file in the models folder, nothing outside it.
    "LLAMAEmbedding gguf_model_id": (
        configs(node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId="../../etc/hostname")), XT,
        "gguf_model_id"),
    "LlamaText gguf_model_id": (
        configs(node("LlamaText", "llamaTextConfig", ggufModelId="../../etc/hostname")), XT, "gguf_model_id"),
    "ClipEmbedding gguf_model_id": (
        configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="../models/tiny-clip.gguf")), XI,
        "gguf_model_id"),
    "LlamaCpp gguf_model_id": (configs(preprocessor("LlamaCpp", ggufModelId=".."), HT), XT, "gguf_model_id"),
    "LlamaTextPreprocess gguf_model_id": (
        configs(preprocessor("LlamaTextPreprocess", ggufModelId="/etc/hostname"), HT), XT, "gguf_model_id"),
    "ClipEmbeddingPreprocessor gguf_model_id": (
        configs(preprocessor("ClipEmbeddingPreprocessor", ggufModelId="sub/tiny-clip.gguf"), HT), XI,
        "gguf_model_id"),
}


def booster(algorithm, window, fields, trees, depth=6, classes=2):
    """A windowed booster as a user sets one up: both boosters training from mini-batch 3 of 5, a
    window starting at a tenth of its size."""
    member = "adaptiveXgboostConfig" if algorithm == "AdaptiveXGBoost" else "adaptiveLgbmConfig"
    extra = dict(percentUpdateTrees=0.5) if algorithm == "AdaptiveXGBoost" else {}
    return node(algorithm, member, nClasses=classes, learningRate=0.3, maxDepth=depth, maxWindowSize=window,
                minWindowSize=window // 10, maxBuffer=5, preTrain=2, detectDrift=True, useUpdater=False,
                treesPerTrain=trees, **extra)


def fields(n):
    return layout([f"f{i}" for i in range(n)])


def tree(n_classes=2):
    return node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, nClasses=n_classes,
                leafPredMethod="mc", splitMethod="gini")


def sampler(method, *children):
    return configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5],
                        samplingMethod=method, samplingRate=1.0, seed=3), *children)


ENSEMBLES = {
    "AdaBoost": lambda n: node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=n, nClasses=2, seed=1),
    "bagging": lambda n: node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=n,
                              nClasses=2, w=6, baggingMethod="bag", seed=1),
}

# What real users build, each of which must build and learn a few records: (model list, layout).
REAL = {
    **{f"{algorithm} window {w} x {f} fields x {t} trees, depth {d}": (configs(booster(algorithm, w, f, t, d)),
                                                                      fields(f))
       for algorithm in ("AdaptiveXGBoost", "AdaptiveLGBM") for w in (1000, 10000) for f in (50, 500)
       for t in (10, 100) for d in ((6, 10) if algorithm == "AdaptiveXGBoost" else (6,))},
    "AdaptiveXGBoost window 5000 x 200 fields x 50 trees": (
        configs(booster("AdaptiveXGBoost", 5000, 200, 50)), fields(200)),
    **{f"AdaptiveLGBM window {w} x {f} fields": (configs(booster("AdaptiveLGBM", w, f, 10)), fields(f))
       for w, f in ((256, 1100), (10000, 1100), (1000, 4000))},
    **{f"{method} sampler in front of {kind} of {n} trees on {f} fields": (
        sampler(method, make(n), tree()), fields(f))
       for method in ("plain", "under", "over") for kind, make in ENSEMBLES.items() for n in (10, 25)
       for f in (100, 1000)},
    "a selection over 3 boosters of window 5000 x 100 fields x 10 trees": (
        configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedAccuracy"),
                *[booster(a, 5000, 100, 10) for a in ("AdaptiveXGBoost", "AdaptiveLGBM", "AdaptiveXGBoost")]),
        fields(100)),
    "bagging of 10 over a booster of window 1000 x 50 fields x 10 trees": (
        configs(ENSEMBLES["bagging"](10), booster("AdaptiveXGBoost", 1000, 50, 10)), fields(50)),
    "AdaBoost of 10 over a booster of window 1000 x 50 fields x 10 trees": (
        configs(ENSEMBLES["AdaBoost"](10), booster("AdaptiveLGBM", 1000, 50, 10)), fields(50)),
    "RCF of 100 trees x 1024 samples on 500 fields": (
        configs(node("RCF", "rcfConfig", numberOfTrees=100, sampleSize=1024)), fields(500)),
    "three levels of bagging of 10 at w 6": (configs(*[ENSEMBLES["bagging"](10)] * 3, tree()), fields(3)),
    "the boosters' comparison bench (digits)": (
        configs(node("AdaptiveLGBM", "adaptiveLgbmConfig", nClasses=10, learningRate=0.3, maxDepth=6,
                     maxWindowSize=512, minWindowSize=64, maxBuffer=7, preTrain=0, detectDrift=False,
                     useUpdater=False, treesPerTrain=5)), fields(64)),
}


@pytest.mark.parametrize("case", REAL)
def test_what_real_users_build_builds_and_learns(tarvel, pellary, case):
    model_list, layout_json = REAL[case]
    model = tarvel.create_model_from_config(model_list, layout_json)
    width = len(json.loads(layout_json)["numerical"])
    for i in range(4):
        r = pellary.InputData()
        r.numeric = [float((i * 7 + k) % 5) for k in range(width)]
        r.label = float(i % 2)
        model.learn_one(r)
        model.predict_one(r)


# What one record is expected to cost a tree, in units of work: each call of a
# model counts 1 + (numeric + categorical fields) / 16, and the composites
# multiply the calls of what is below them. Each row: a tree whose units grow
# with n, its layout's width, and its units per record as a function of n; the
# largest n within 2^20 units builds, the next is refused. Wide layouts keep n
# small (a call over 16,000 fields counts 1001 units, over 65,536 4097), and
# naive Bayes leaves keep the builds quick (the count does not ask what a model is).
NB = node("GaussianNB", "gaussianConfig", nClasses=2)


def selection_of(n):
    return configs(node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB",
                        metricName="WindowedAccuracy"), *[NB] * n)


def plain_sampler(rate):
    return configs(node("RandomSampler", "randomSamplerConfig", nClasses=2, desiredDist=[0.5, 0.5],
                        samplingRate=rate, seed=3), NB)


WORK = {
    # Each child predicts and learns each learned record: 2 calls.
    "selection over n trees": (selection_of, 65536, lambda n: (1 + 2 * n) * 4097),
    "OVR of n classes": (lambda n: configs(node("OVR", "ovrModelSelectionConfig", nClasses=n), NB), 16000,
                         lambda n: (1 + n) * 1001),
    # A member learns w times on average, and predicts once.
    "bagging of n members at w 6": (lambda n: configs(ENSEMBLES["bagging"](n), NB), 16000,
                                    lambda n: (1 + 7 * n) * 1001),
    # A member learns once on average (its weight), and predicts once.
    "AdaBoost of n members": (lambda n: configs(ENSEMBLES["AdaBoost"](n), NB), 16000,
                              lambda n: (1 + 2 * n) * 1001),
    # The child learns samplingRate x sum(desiredDist) times on average.
    "a plain sampler at rate n": (plain_sampler, 16000, lambda n: (1 + n) * 1001),
}


@pytest.mark.parametrize("case", WORK)
def test_a_tree_counts_its_work_per_record_as_documented(tarvel, case):
    make, width, units = WORK[case]
    most = max(n for n in range(1, 2**16) if units(n) <= 2**20)
    assert units(most + 1) > 2**20
    assert tarvel.create_model_from_config(make(most), fields(width)) is not None
    with pytest.raises(ValueError, match="^model tree: one record would take more than 1048576 units of work"):
        tarvel.create_model_from_config(make(most + 1), fields(width))


@pytest.fixture(scope="module")
def absurd_outcomes():
    """Every row of ABSURD built in one child with 256 MB to spare."""
    body = ("limit_memory(256 << 20)\n"
            "print(json.dumps([outcome(lambda c=c: tarvel.create_model_from_config(c[0], c[1])) for c in args]))\n")
    results = run_limited(body, [[c, l] for c, l, _ in ABSURD.values()])
    return dict(zip(ABSURD, results))


@pytest.mark.parametrize("case", ABSURD)
def test_absurd_sizes_are_refused_naming_the_setting(absurd_outcomes, case):
    kind, text = absurd_outcomes[case]
    assert kind == "ValueError", text
    assert ABSURD[case][2] in text


def png_declaring(width, height):
    """A PNG of `width` x `height` one-bit grey pixels, all black: a few
    kilobytes that decode to width x height values and more."""
    rows = (b"\x00" + bytes((width + 7) // 8)) * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def test_images_declaring_a_huge_size_are_refused_before_decoding(tmp_path):
    """A PNG of 10000 x 10000 pixels (1.4 GB as floats in three channels) is
    refused from its header, with 512 MB to spare, by the image reader and the
    CLIP rows alike; a small image still reads."""
    bomb = png_declaring(10000, 10000)
    assert len(bomb) < 100_000
    (tmp_path / "bomb.png").write_bytes(bomb)
    (tmp_path / "small.png").write_bytes(png_declaring(8, 8))
    rows = [
        [configs(preprocessor("ImageToNumeric", imageSizes=[4, 4, 3]), HT), XI, "learn_one"],
        [configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="tiny-clip.gguf")), XI, "predict_one"],
        [configs(preprocessor("ClipEmbeddingPreprocessor", ggufModelId="tiny-clip.gguf"), HT), XI, "learn_one"],
    ]
    body = (
        "bomb = open(args['bomb'], 'rb').read()\n"
        "small = open(args['small'], 'rb').read()\n"
        "models = [(tarvel.create_model_from_config(c, l), method) for c, l, method in args['rows']]\n"
        "for m, method in models:\n"
        "    getattr(m, method)(record(images=[small]))\n"
        "limit_memory(512 << 20)\n"
        "print(json.dumps([[outcome(lambda: getattr(m, method)(record(images=[bomb]))),\n"
        "                   outcome(lambda: getattr(m, method)(record(images=[small])))] for m, method in models]))\n")
    results = run_limited(body, {"bomb": str(tmp_path / "bomb.png"), "small": str(tmp_path / "small.png"),
                                 "rows": rows})
    for (kind, text), small in results:
        assert kind == "ValueError", text
        assert "an image of 10000 x 10000 pixels is larger than the 33554432 pixels" in text
        assert small == ["done", ""]


def test_a_huge_text_is_tokenised_only_as_far_as_it_is_kept():
    """50 MB of text, of which the embedding keeps 512 tokens and the
    generator 512 positions, within 512 MB to spare: tokenised whole it would
    take several times that. The result is the one of the text's head."""
    body = (
        "embedder = tarvel.create_model_from_config(args['embedder'], args['layout'])\n"
        "writer = tarvel.create_model_from_config(args['writer'], args['layout'])\n"
        "words = 'red cat sat on the mat and '\n"
        "head = words * 200\n"
        "expected = list(embedder.predict_one(record(text=[head])).embeddings)\n"
        "writer.predict_one(record(text=[head]))\n"
        "huge = words * (50_000_000 // len(words))\n"
        "limit_memory(512 << 20)\n"
        "got = list(embedder.predict_one(record(text=[huge])).embeddings)\n"
        "written = writer.predict_one(record(text=[huge])).text_output()\n"
        "print(json.dumps([got == expected, len(got), written]))\n")
    same, width, written = run_limited(body, {
        "embedder": configs(node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId="tiny.gguf")),
        "writer": configs(node("LlamaText", "llamaTextConfig", ggufModelId="tiny.gguf")),
        "layout": XT})
    assert same and width == 384
    assert written == ""  # 512 kept tokens fill every position


def bmp_declaring(width, height):
    """A 24-bit BMP header declaring `width` x `height` pixels (a negative
    height: rows stored top-down), followed by a few bytes of pixels."""
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 0, 0, 0, 54) + info + bytes(64)


def test_images_without_pixels_or_past_the_limit_are_refused():
    """An image with a side of 0 would stop the process in the resizer, and
    one past the pixel limit gets the documented ValueError whatever its
    format and whatever the decoder's own checks make of it; the CLIP rows
    read the same headers."""
    empty = [bmp_declaring(2, 0), bmp_declaring(0, 2), b"P5\n0 2\n255\n" + bytes(4)]
    huge = {"65535 x 65535": png_declaring(65535, 65535), "1 x 33554433": png_declaring(1, 2**25 + 1),
            "4096 x 8193": bmp_declaring(4096, -8193)}
    rows = [
        [configs(preprocessor("ImageToNumeric", imageSizes=[4, 4, 3]), HT), XI, "learn_one"],
        [configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="tiny-clip.gguf")), XI, "predict_one"],
    ]
    body = (
        "images = [bytes.fromhex(h) for h in args['images']]\n"
        "models = [(tarvel.create_model_from_config(c, l), method) for c, l, method in args['rows']]\n"
        "limit_memory(512 << 20)\n"
        "print(json.dumps([[outcome(lambda: getattr(m, method)(record(images=[i]))) for i in images]\n"
        "                  for m, method in models]))\n")
    images = empty + list(huge.values())
    image_reader, clip = run_limited(body, {"images": [i.hex() for i in images], "rows": rows})
    for kind, text in image_reader[:len(empty)]:
        assert kind == "RuntimeError" and text.startswith("Failed to load image: no pixels"), text
    for kind, _ in clip[:len(empty)]:
        assert kind == "RuntimeError"
    for size, (kind, text), (clip_kind, clip_text) in zip(huge, image_reader[len(empty):], clip[len(empty):]):
        assert kind == "ValueError", text
        assert f"an image of {size} pixels is larger than the 33554432 pixels" in text
        assert clip_kind == "ValueError", clip_text
        assert f"an image of {size} pixels is larger than the 33554432 pixels" in clip_text


def test_a_deeply_nested_rest_reply_is_refused_before_it_is_parsed():
    """8 MB of arrays opened inside a repeated field, well under the reply
    cap, would take gigabytes to parse; with 256 MB to spare it is refused
    naming the nesting limit, and a reply at the limit still reads."""
    body = (
        "from remote_servers import HttpServer\n"
        "deep = '{\"embeddings\": ' + '[' * (8 << 20)\n"
        "at_limit = '{\"score\": 0.5, \"extra\": ' + '[' * 63 + ']' * 63 + '}'\n"
        "server = HttpServer([(200, deep), (200, at_limit)])\n"
        "model = tarvel.create_model_from_config(json.dumps({'modelConfigs': [{\n"
        "    'algorithm': 'RestAPIClient', 'restApiClientConfig': {\n"
        "        'serverUrl': f'http://127.0.0.1:{server.port}/p', 'maxRetries': 1, 'connectionTimeout': 5,\n"
        "        'maxRequestTime': 30}}]}), json.dumps({'numerical': ['x']}))\n"
        "limit_memory(256 << 20)\n"
        "refused = outcome(lambda: model.predict_one(record()))\n"
        "print(json.dumps([refused, model.predict_one(record()).score()]))\n")
    (kind, text), score = run_limited(body, {})
    assert kind == "RuntimeError", text
    assert text == "RestAPIClient: the server's reply nests arrays and objects more than 64 levels deep"
    assert score == 0.5


FFM = node("FFMRegressor", "ffmRegressorConfig", nFactors=8, clipGradient=1.0)


@pytest.mark.parametrize("models, fields", [
    ([FFM], 1500),
    ([node("SNARIMAX", "snarimaxConfig", horizon=1, p=1500), FFM], 0),
], ids=["FFMRegressor", "SNARIMAX over FFMRegressor"])
def test_saving_needs_about_the_image_once(models, fields):
    """serialize() of a large factorization machine (1500 x 1500 x 8 latents, some
    72 MB) is written straight into the bytes it returns: it needs little more
    memory than those bytes."""
    latents = 1500 * 1500 * 8 * 4
    body = ("model = tarvel.create_model_from_config(args['models'], args['layout'])\n"
            "limit_memory(int(args['latents'] * 1.6) + (32 << 20))\n"
            "sizes = []\n"
            "print(json.dumps(outcome(lambda: sizes.append(len(model.serialize()))) + sizes))\n")
    kind, text, *size = run_limited(body, {"models": configs(*models), "latents": latents,
                                           "layout": layout([f"x{i}" for i in range(fields)])})
    assert kind == "done", text
    assert latents < size[0] < latents * 1.1


LONG_CHECK = r'''
import random, sys
sys.path.insert(0, {here!r})
from kolvane_bindings import pellary, tarvel
from model_configs import configs, layout, node

width = 65536
model = tarvel.create_model_from_config(
    configs(node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, gracePeriod=50, nClasses=2,
                 leafPredMethod="mc", splitMethod="info_gain")), layout([f"f{{i}}" for i in range(width)]))
rng = random.Random(1)
r = pellary.InputData()
for i in range(50):
    r.numeric = [rng.random() for _ in range(width)]
    r.label = float(i % 2)
    if i == 49:
        before = model.serialize()
        try:
            # Inside the try: a Ctrl-C that comes before the call starts is caught too.
            print("checking", flush=True)
            model.learn_one(r)  # the leaf's split check: some 15 s
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    else:
        model.learn_one(r)
print("same bytes" if model.serialize() == before else "other bytes", flush=True)
'''


def test_ctrl_c_stops_a_long_split_check_with_the_tree_as_it_was(tmp_path):
    """A Hoeffding tree over 65,536 fields takes some 15 s for the learn_one
    that brings its leaf to a split check: Ctrl-C stops it, and the tree
    saves the bytes it had before the call."""
    import signal
    import time

    script = tmp_path / "child.py"
    script.write_text(LONG_CHECK.format(here=HERE))
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "checking\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert (out, child.returncode) == ("interrupted\nsame bytes\n", 0), err
