"""Configuration texts that are not UTF-8 are refused like any other text the parser cannot read."""
import pytest

from model_configs import configs, layout

TREE = configs({"algorithm": "HoeffdingTreeRegressor"})


@pytest.mark.parametrize("config_json, layout_json, message", [
    (b"\xff\xfe", layout(["x"]),
     "Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: Encountered non UTF-8 code points.\n\\xff\\xfe\n^"),
    (b'{"modelConfigs": [{"algorithm": "Hoeffding\xc3"}]}', layout(["x"]),
     'Failed to parse ModelConfigList JSON: INVALID_ARGUMENT: Encountered non UTF-8 code points.\n\\xc3"}]}\n^'),
    (TREE, b'{"numerical": ["\xed\xa0\x80"]}',  # an encoded surrogate
     'Failed to parse InputConfig JSON: INVALID_ARGUMENT: Encountered non UTF-8 code points.\n\\xed\\xa0\\x80"]}\n^'),
])
def test_text_that_is_not_utf8_is_a_runtime_error_naming_the_bytes(tarvel, config_json, layout_json, message):
    with pytest.raises(RuntimeError) as raised:
        tarvel.create_model_from_config(config_json, layout_json)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == message
