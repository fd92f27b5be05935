"""The llama.cpp rows through the Python module, over the tiny models the
test session writes (conftest.py): text embeddings, greedy generation, image
vectors, the default text model and the widths the record layout reserves."""
import math
import os

import pytest

from model_configs import configs, layout
from test_catalogue import node, preprocessor, png, HT
from timer_interrupts import interrupts

DATA_DIR = os.environ["KOLVANE_DATA_DIR"]
XT = layout(["x"], textual=["t"])
X_T2 = layout(["x"], textual=["t", "u"])
X_I2 = layout(["x"], imaginal=["i", "j"])


def record(pellary, text=(), images=(), numeric=(0.5,)):
    r = pellary.InputData()
    r.numeric = list(numeric)
    r.text = list(text)
    r.images = list(images)
    return r


def embedder(tarvel, model_id="tiny.gguf", layout_json=X_T2, **settings):
    return tarvel.create_model_from_config(
        configs(node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId=model_id, **settings)), layout_json)


def test_one_unit_vector_per_text_field(tarvel, pellary):
    model = embedder(tarvel)
    both = model.predict_one(record(pellary, ["red cat", "the dog"])).embeddings
    assert len(both) == 2 * 384
    first, second = both[:384], both[384:]
    for v in (first, second):
        assert math.isclose(math.sqrt(sum(x * x for x in v)), 1.0, rel_tol=1e-5)
    assert first != second
    again = model.predict_one(record(pellary, ["the dog", "the dog"])).embeddings
    assert again[:384] == again[384:] == second
    # Another model built alike gives the same vectors.
    assert embedder(tarvel).predict_one(record(pellary, ["red cat", "the dog"])).embeddings == both


def test_greedy_generation_is_repeatable(tarvel, pellary):
    model = tarvel.create_model_from_config(
        configs(node("LlamaText", "llamaTextConfig", ggufModelId="small.gguf")), XT)
    prompt = "cat " + "~" * 500  # leaves a few positions to generate
    text = model.predict_one(record(pellary, [prompt])).text_output()
    assert text
    model.predict_one(record(pellary, ["dog " + "~" * 500]))
    assert model.predict_one(record(pellary, [prompt])).text_output() == text
    assert model.predict_one(record(pellary, ["~" * 600])).text_output() == ""


def test_ctrl_c_ends_a_generation_between_two_tokens(tarvel, pellary):
    """A model that never emits its end token generates up to the position
    limit for each of 40 texts. Ctrl-C (at the third look) ends the call
    between two tokens, not as it returns; the model generates on as before."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})  # one engine thread: however busy the machine, it runs
    try:
        model = tarvel.create_model_from_config(
            configs(node("LlamaText", "llamaTextConfig", ggufModelId="never-ends.gguf")), XT)
    finally:
        os.sched_setaffinity(0, cores)
    short = record(pellary, ["cat " + "~" * 500])  # a few positions left
    before = model.predict_one(short).text_output()
    state = model.serialize()
    with interrupts(at=3):
        with pytest.raises(KeyboardInterrupt):
            model.predict_one(record(pellary, ["cat"] * 40))
    assert model.serialize() == state
    assert model.predict_one(short).text_output() == before


def test_default_text_model_is_announced(tarvel, capfd):
    tarvel.create_model_from_config(configs(preprocessor("LlamaCpp"), HT), XT)
    tarvel.create_model_from_config(configs(node("LLAMAEmbedding")), XT)
    err = capfd.readouterr().err.splitlines()
    assert "No model specified for PreProcessor.LlamaCpp, using default tiny.gguf" in err
    assert "No model specified for LLAMAEmbedding, using default tiny.gguf" in err


@pytest.mark.parametrize("config_json, layout_json, text", [
    (configs(preprocessor("LlamaTextPreprocess"), HT), XT, "Failed to load model: {}/models/"),
    (configs(node("LlamaText")), XT, "Failed to load model: {}/models/"),
    (configs(preprocessor("ClipEmbeddingPreprocessor"), HT), X_I2, "Failed to load CLIP model: {}/models/"),
    (configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="tiny.gguf")), X_I2,
     "Failed to load CLIP model: {}/models/tiny.gguf"),
    (configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="none.gguf")), X_I2,
     "Failed to load CLIP model: {}/models/none.gguf"),
    (configs(node("LLAMAEmbedding", "llamaEmbeddingConfig", ggufModelId="none.gguf")), XT,
     "LlamaInternal: failed to load model from {}/models/none.gguf"),
    (configs(preprocessor("LlamaCpp", ggufModelId="none.gguf"), HT), XT,
     "LlamaInternal: failed to load model from {}/models/none.gguf"),
], ids=["text preprocessor, no id", "text, no id", "image preprocessor, no id", "not a projector",
        "missing image model", "missing embedding model", "missing embedding preprocessor model"])
def test_missing_models_name_their_path(tarvel, config_json, layout_json, text, capfd):
    """The exception alone says it: nothing of ours or of the library on fd 1 or fd 2."""
    capfd.readouterr()
    with pytest.raises(RuntimeError) as caught:
        tarvel.create_model_from_config(config_json, layout_json)
    assert str(caught.value) == text.format(DATA_DIR)
    assert capfd.readouterr() == ("", "")


def test_layout_widths_are_384_per_text_and_576_per_image_field(tarvel, pellary):
    # A model of another width than 384 does not fit the child built for the layout.
    with pytest.raises(ValueError):
        tarvel.create_model_from_config(configs(preprocessor("LlamaCpp", ggufModelId="small.gguf"), HT), XT)
    with pytest.raises(ValueError):
        embedder(tarvel, maxTokensPerInput=-1)
    # Two image fields, 576 values each.
    model = tarvel.create_model_from_config(
        configs(preprocessor("ClipEmbeddingPreprocessor", ggufModelId="tiny-clip.gguf"), HT), X_I2)
    r = record(pellary, images=[png(4, 4, 3, 1), png(3, 5, 1, 2)])
    r.label = 1.0
    model.learn_one(r)
    assert len(model.predict_one(r).class_probabilities) == 2
    # A projector of 256 image positions is refused at the first record.
    narrow = tarvel.create_model_from_config(
        configs(preprocessor("ClipEmbeddingPreprocessor", ggufModelId="tiny-clip-256.gguf"), HT), X_I2)
    with pytest.raises(RuntimeError, match="576"):
        narrow.predict_one(r)


def test_image_vector_of_the_first_image(tarvel, pellary):
    model = tarvel.create_model_from_config(
        configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="tiny-clip.gguf")), X_I2)
    a, b = png(6, 6, 3, 1), png(5, 7, 3, 4)
    first = model.predict_one(record(pellary, images=[a, b])).embeddings
    assert len(first) == 576
    assert model.predict_one(record(pellary, images=[a])).embeddings == first
    assert model.predict_one(record(pellary, images=[b, a])).embeddings != first
    with pytest.raises(RuntimeError, match="^No image data provided$"):
        model.predict_one(record(pellary))


NOT_AN_IMAGE = "Failed to process image: not an image in a format read here (PNG, JPEG, BMP, GIF or 8-bit binary PNM)"


@pytest.mark.parametrize("image, text", [(b"", "Failed to process image"), (b"not an image", NOT_AN_IMAGE)],
                         ids=["empty", "undecodable"])
@pytest.mark.parametrize("kind", ["model", "preprocessor"])
def test_an_image_not_read_is_refused_in_the_exception_alone(tarvel, pellary, capfd, kind, image, text):
    """The decoder's reason, if any, is in the exception; nothing is written on fd 1 or fd 2."""
    model = tarvel.create_model_from_config(
        configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="tiny-clip.gguf")) if kind == "model" else
        configs(preprocessor("ClipEmbeddingPreprocessor", ggufModelId="tiny-clip.gguf"), HT), X_I2)
    capfd.readouterr()
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            model.predict_one(record(pellary, images=[image, png(4, 4, 3, 1)]))
        assert str(caught.value) == text
    assert capfd.readouterr() == ("", "")
