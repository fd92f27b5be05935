"""The record (InputData) and result (OutputData) types."""
import array
import os
import subprocess
import sys
from decimal import Decimal

import pytest


def test_new_record_is_empty(pellary):
    r = pellary.InputData()
    assert (r.numeric, r.categ, r.text, r.images) == ([], [], [], [])
    assert (r.time_tick, r.label, r.key) == (0, 0.0, "")


@pytest.mark.parametrize(
    "attr, value, expected",
    [
        ("numeric", [1, 2.5], [1.0, 2.5]),
        ("numeric", [0.1, float("inf"), -0.0, float("-inf")],
         [0.10000000149011612, float("inf"), -0.0, float("-inf")]),
        ("numeric", [3.4028235e38, -3.4028235e38], [3.4028234663852886e38, -3.4028234663852886e38]),
        ("categ", (True, 7), [1, 7]),
        ("time_tick", 2**31 - 1, 2**31 - 1),
        ("label", 7, 7.0),
        ("label", float("-inf"), float("-inf")),
        ("numeric", (0.5,), [0.5]),
        ("numeric", array.array("f", [1.5, 2.0]), [1.5, 2.0]),
        ("categ", [-(2**63), 2**63 - 1], [-(2**63), 2**63 - 1]),
        ("text", ["héllo", b"raw"], ["héllo", "raw"]),
        ("images", [b"\x89PNG\x00\xff", "abc"], [b"\x89PNG\x00\xff", b"abc"]),
        ("time_tick", -(2**31), -(2**31)),
        ("label", 0.1, 0.10000000149011612),
        ("key", "k-1", "k-1"),
        ("key", b"bytes-key", "bytes-key"),
        # infinities that are infinities, whatever their type
        ("label", Decimal("Infinity"), float("inf")),
        ("numeric", [Decimal("-Infinity"), 1, Decimal("2.5")], [float("-inf"), 1.0, 2.5]),
        ("categ", [1, 2**62, True], [1, 2**62, 1]),
    ],
)
def test_record_attributes_round_trip(pellary, attr, value, expected):
    r = pellary.InputData()
    setattr(r, attr, value)
    assert getattr(r, attr) == expected


@pytest.mark.parametrize(
    "attr, value",
    [
        ("numeric", "abc"),           # a str is not a list of numbers
        ("numeric", ["x"]),
        ("categ", [1.5]),
        ("categ", "12"),
        ("time_tick", "1"),
        ("time_tick", 1.0),
        ("text", "abc"),
        ("text", [1]),
        ("images", b"abc"),            # one value, not a list of them
        ("images", [1]),
        ("key", 5),
        ("label", "x"),
    ],
)
def test_record_rejects_wrong_types_and_keeps_value(pellary, attr, value):
    r = pellary.InputData()
    before = getattr(r, attr)
    with pytest.raises(TypeError):
        setattr(r, attr, value)
    assert getattr(r, attr) == before


# Each refusal names the field, the value and what the field takes; the
# record keeps its value.
@pytest.mark.parametrize("attr, value, error, text", [
    ("label", "x", TypeError, "InputData.label must be a number, not str"),
    ("label", None, TypeError, "InputData.label must be a number, not NoneType"),
    ("label", 1e39, ValueError,
     "InputData.label is 1e+39, beyond the float range: a finite value must lie within "
     "[-3.4028235e+38, 3.4028235e+38]"),
    ("label", 10**400, ValueError,
     "InputData.label is " + str(10**400) + ", beyond the float range: a finite value must lie within "
     "[-3.4028235e+38, 3.4028235e+38]"),
    ("numeric", [0.5, 1e39], ValueError,
     "InputData.numeric entry 1 is 1e+39, beyond the float range: a finite value must lie within "
     "[-3.4028235e+38, 3.4028235e+38]"),
    ("numeric", (1, -1e300), ValueError,
     "InputData.numeric entry 1 is -1e+300, beyond the float range: a finite value must lie within "
     "[-3.4028235e+38, 3.4028235e+38]"),
    ("time_tick", "1", TypeError, "InputData.time_tick must be an integer, not str"),
    ("time_tick", 2.0, TypeError, "InputData.time_tick must be an integer, not float"),
    ("time_tick", 2**31, ValueError,
     "InputData.time_tick is 2147483648, outside the 32-bit range [-2147483648, 2147483647]"),
    ("categ", [3, "a"], TypeError, "InputData.categ entry 1 must be an integer, not str"),
    ("categ", [1.5], TypeError, "InputData.categ entry 0 must be an integer, not float"),
    ("categ", 5, TypeError, "InputData.categ: expected a sequence of entries, not int"),
    ("categ", [2**63], ValueError,
     "InputData.categ entry 0 is 9223372036854775808, outside the 64-bit range "
     "[-9223372036854775808, 9223372036854775807]"),
    # A number past the double range is out of range, not some other thing:
    # not rounded to an infinity, not "not a number".
    ("label", Decimal("1e400"), ValueError,
     "InputData.label is Decimal('1E+400'), beyond the float range: a finite value must lie within "
     "[-3.4028235e+38, 3.4028235e+38]"),
    ("label", Decimal("-1e400"), ValueError,
     "InputData.label is Decimal('-1E+400'), beyond the float range: a finite value must lie within "
     "[-3.4028235e+38, 3.4028235e+38]"),
    ("numeric", [10**400], ValueError,
     "InputData.numeric entry 0 is " + str(10**400) + ", beyond the float range: a finite value must lie "
     "within [-3.4028235e+38, 3.4028235e+38]"),
    ("numeric", (0.5, 1, Decimal("1e400")), ValueError,
     "InputData.numeric entry 2 is Decimal('1E+400'), beyond the float range: a finite value must lie within "
     "[-3.4028235e+38, 3.4028235e+38]"),
    ("numeric", [1, "a"], TypeError, "InputData.numeric must be a sequence of numbers, not list: entry 1 is a str, "
     "not a number"),
    # an int too long for Python to write out is described
    pytest.param("label", 10**5000, ValueError,
                 "InputData.label is an int too long to write out, beyond the float range: a finite value must lie "
                 "within [-3.4028235e+38, 3.4028235e+38]", id="label-an int of 5001 digits"),
    pytest.param("categ", [1, -10**5000], ValueError,
                 "InputData.categ entry 1 is an int too long to write out, outside the 64-bit range "
                 "[-9223372036854775808, 9223372036854775807]", id="categ-an int of 5001 digits"),
])
def test_record_refusals_name_field_value_and_range(pellary, attr, value, error, text):
    r = pellary.InputData()
    before = getattr(r, attr)
    with pytest.raises(error) as caught:
        setattr(r, attr, value)
    assert str(caught.value) == text
    assert getattr(r, attr) == before


def test_list_attributes_are_copies(pellary):
    r = pellary.InputData()
    r.numeric = [1.0]
    got = r.numeric
    got.append(2.0)
    assert r.numeric == [1.0]
    r.numeric = [3.0, 4.0]
    assert r.numeric == [3.0, 4.0]


@pytest.mark.parametrize(
    "attr, value, message",
    [
        ("text", ["ok", b"\xff\xfe"], r"^InputData.text entry 1 is not valid UTF-8: .*invalid start byte"),
        ("text", [bytearray(b"\xc3")], r"^InputData.text entry 0 is not valid UTF-8: .*unexpected end of data"),
        ("text", ["\ud800"], r"^InputData.text entry 0 holds a character that UTF-8 cannot encode: .*surrogates"),
        ("key", b"\xed\xa0\x80", r"^InputData.key is not valid UTF-8: "),     # an encoded surrogate
        ("key", "k\udfff", r"^InputData.key holds a character that UTF-8 cannot encode: "),
        ("images", [b"ok", "\ud800"], r"^InputData.images entry 1 holds a character that UTF-8 cannot encode: "),
    ],
)
def test_text_that_could_not_be_read_back_is_refused_on_assignment(pellary, attr, value, message):
    r = pellary.InputData()
    before = getattr(r, attr)
    with pytest.raises(ValueError, match=message):
        setattr(r, attr, value)
    assert getattr(r, attr) == before


def test_images_take_any_bytes_and_text_takes_utf8_bytes(pellary):
    r = pellary.InputData()
    r.images = [b"\xff\xfe", bytearray(b"\x00")]   # images are bytes: always readable
    assert r.images == [b"\xff\xfe", b"\x00"]
    r.text = ("h\xe9".encode(), bytearray("\u20ac".encode()), "x")
    assert r.text == ["h\xe9", "\u20ac", "x"]
    with pytest.raises(TypeError, match="^InputData.images entry 0 must be bytes, not int$"):
        r.images = [1]


def test_random_record(pellary):
    a, b = pellary.InputData.random(), pellary.InputData.random()
    assert len(a.numeric) == 10
    assert all(0.0 <= v < 1.0 for v in a.numeric)
    assert (a.categ, a.text, a.images, a.time_tick, a.label, a.key) == ([], [], [], 0, 0.0, "")
    assert a.numeric != b.numeric


def test_no_dynamic_attributes_or_pickling(pellary):
    import pickle
    r = pellary.InputData()
    with pytest.raises(AttributeError):
        r.other = 1
    with pytest.raises(TypeError):
        pickle.dumps(r)
    with pytest.raises(TypeError):
        pickle.dumps(pellary.OutputData())


def test_new_and_random_output(pellary):
    o = pellary.OutputData()
    assert (o.score(), o.predicted_class(), o.text_output()) == (0.0, 0, "")
    assert (o.feature_scores, o.class_probabilities, o.embeddings) == ([], [], [])
    r = pellary.OutputData.random()
    assert (r.score(), r.predicted_class()) == (0.5, 0)


def test_output_setters(pellary):
    o = pellary.OutputData()
    o.set_score(0.25)
    o.set_predicted_class(-3)
    o.set_text_output("généré")
    assert (o.score(), o.predicted_class(), o.text_output()) == (0.25, -3, "généré")
    with pytest.raises(ValueError, match="^OutputData.text_output is not valid UTF-8: "):
        o.set_text_output(b"\xff")
    assert o.text_output() == "généré"
    with pytest.raises(TypeError):
        o.set_predicted_class(2**31)


REPEATED_FIELDS = [
    ("feature_scores", "append_feature_score", "resize_feature_scores"),
    ("class_probabilities", "append_class_probability", "resize_class_probabilities"),
    ("embeddings", "append_embedding", "resize_embeddings"),
]


@pytest.mark.parametrize("prop, append, resize", REPEATED_FIELDS)
def test_repeated_fields(pellary, prop, append, resize):
    o = pellary.OutputData()
    getattr(o, resize)(3)
    assert getattr(o, prop) == [0.0, 0.0, 0.0]
    getattr(o, resize)(1)
    assert getattr(o, prop) == [0.0]
    getattr(o, append)(2.5)
    assert getattr(o, prop) == [0.0, 2.5]
    getattr(o, prop).append(9.0)              # a copy
    assert getattr(o, prop) == [0.0, 2.5]
    for bad in (-1, 1.5, "2"):
        with pytest.raises(TypeError):
            getattr(o, resize)(bad)
    with pytest.raises(ValueError):
        getattr(o, resize)(2**31)               # beyond what the message can count
    assert getattr(o, prop) == [0.0, 2.5]
    with pytest.raises(AttributeError):
        setattr(o, prop, [1.0])


RECORD_USES = {
    "read numeric": lambda r: r.numeric,
    "write numeric": lambda r: setattr(r, "numeric", [1.0]),
    "read images": lambda r: r.images,
    "write images": lambda r: setattr(r, "images", [b"x"]),
    "read label": lambda r: r.label,
    "write key": lambda r: setattr(r, "key", "k"),
}

RESULT_USES = {
    "score": lambda o: o.score(),
    "set_score": lambda o: o.set_score(1.0),
    "predicted_class": lambda o: o.predicted_class(),
    "feature_scores": lambda o: o.feature_scores,
    "append_embedding": lambda o: o.append_embedding(1.0),
    "resize_class_probabilities": lambda o: o.resize_class_probabilities(4),
    "text_output": lambda o: o.text_output(),
}


@pytest.mark.parametrize(
    "type_name, use",
    [("InputData", use) for use in RECORD_USES.values()] + [("OutputData", use) for use in RESULT_USES.values()],
    ids=[f"InputData {k}" for k in RECORD_USES] + [f"OutputData {k}" for k in RESULT_USES])
def test_objects_never_initialised_raise_type_error(pellary, type_name, use):
    """__new__ without __init__ holds no object: reads and writes are refused, again and again."""
    cls = getattr(pellary, type_name)
    empty = cls.__new__(cls)
    for _ in range(2):
        with pytest.raises(TypeError, match=f"^{type_name} object was made with __new__ and never initialised"):
            use(empty)


def test_a_subclass_that_skips_init_is_refused(pellary):
    class Record(pellary.InputData):
        def __init__(self):
            pass
    with pytest.raises(TypeError):
        Record()


@pytest.mark.skipif(os.environ.get("KOLVANE_BIG_MEMORY_TESTS") != "1",
                    reason="needs about 9 GB; set KOLVANE_BIG_MEMORY_TESTS=1")
@pytest.mark.parametrize("prop, append, resize", REPEATED_FIELDS)
def test_appends_stop_at_the_largest_list_a_message_holds(pellary, prop, append, resize):
    """At 2^31 - 1 values one more would overflow the message's count: it is refused, the list stays."""
    o = pellary.OutputData()
    getattr(o, resize)(2**31 - 1)
    with pytest.raises(ValueError, match="holds the most values a message can hold"):
        getattr(o, append)(1.0)
    getattr(o, resize)(2)
    assert getattr(o, prop) == [0.0, 0.0]


def test_output_key_is_not_exposed(pellary):
    assert not hasattr(pellary.OutputData(), "key")
    assert not hasattr(pellary.OutputData(), "set_key")


def test_one_schema_library_per_process():
    """Both modules resolve the same libmosquen, from the package's proto folder."""
    code = (
        "import kolvane_bindings.pellary, kolvane_bindings.tarvel\n"
        "paths = {l.split()[-1] for l in open('/proc/self/maps') if 'libmosquen' in l}\n"
        "print(len(paths), paths.pop())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/")
    count, path = out.stdout.split()
    assert count == "1"
    assert path.endswith("kolvane_bindings/proto/libmosquen.so")


def test_runpaths_of_installed_modules():
    import glob
    import os
    import kolvane_bindings
    pkg = os.path.dirname(kolvane_bindings.__file__)
    def runpath(lib):
        out = subprocess.run(["readelf", "-d", lib], capture_output=True, text=True, check=True).stdout
        return [l.split("[", 1)[1].rstrip("]") for l in out.splitlines() if "(RUNPATH)" in l]
    # tarvel also finds torch's libraries in a torch package installed next to this one.
    for mod, extra in (("pellary", ""), ("tarvel", ":$ORIGIN/../torch/lib")):
        (lib,) = glob.glob(os.path.join(pkg, mod + ".*.so"))
        assert runpath(lib) == ["$ORIGIN/proto:$ORIGIN/../kolvane_bindings.libs" + extra]
    # Wherever torch is installed, tarvel runs on the libtorch of the torch package
    # Python finds (the package loads it; test_package.py tries the other places).
    import importlib.util
    from kolvane_bindings import tarvel  # noqa: F401
    torch_lib = os.path.join(next(iter(importlib.util.find_spec("torch").submodule_search_locations)), "lib")
    with open("/proc/self/maps") as maps:
        loaded = {os.path.realpath(p) for p in maps.read().split() if p.endswith("/libtorch_cpu.so")}
    assert loaded == {os.path.realpath(os.path.join(torch_lib, "libtorch_cpu.so"))}
    assert runpath(os.path.join(pkg, "proto", "libmosquen.so")) == ["$ORIGIN"]


@pytest.mark.parametrize("value, text", [
    (["1.0", 2.0], "InputData.numeric must be a sequence of numbers, not list: entry 0 is a str, not a number"),
    ((1.0, None), "InputData.numeric must be a sequence of numbers, not tuple: entry 1 is a NoneType, not a number"),
    ("abc", "InputData.numeric must be a sequence of numbers, not str"),
])
def test_numeric_names_the_entry_that_is_not_a_number(pellary, value, text):
    with pytest.raises(TypeError) as caught:
        pellary.InputData().numeric = value
    assert str(caught.value) == text
