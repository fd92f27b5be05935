"""The engine's floors, read from the sources' #include lines: the core, the
families, the catalogue and the bindings each include only their own floor
and the floors below it, and a family includes no other family but those its
family.cmake links (and the boosters' shared code, algorithms/boosting)."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Floors, lowest first: the generated messages; the core and the embedded
# interpreter; the families; the catalogue; the bindings.
PROTO, CORE, FAMILIES, CATALOGUE, BINDINGS = range(5)
SHARED = Path("algorithms/boosting")  # code the booster families share
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def declared_families(root):
    """{folder below src/: (family, the families its library links)}, from the
    family.cmake files."""
    names, links = {}, {}
    for cmake in sorted((root / "src").rglob("family.cmake")):
        call = re.search(r"kolvane_family\((\w+)([^)]*)\)", cmake.read_text())
        folder = cmake.parent.relative_to(root / "src")
        names[folder] = call.group(1)
        links[folder] = set(re.findall(r"\bkolvane_(\w+)", call.group(2)))
    return {folder: (name, links[folder] & set(names.values())) for folder, name in names.items()}


def place(path, families):
    """(floor, family) of a file given as a path from include/ or src/; the
    family is that of the deepest family folder holding it (None outside the
    families). None for a file of no floor (a vendored or generated header)."""
    if path.name.endswith(".pb.h"):
        return PROTO, None
    top = path.parts[0]
    if top in ("common", "python_host"):
        return CORE, None
    if top == "catalogue":
        return CATALOGUE, None
    if top in ("tarvel", "pellary", "bindings"):
        return BINDINGS, None
    if path.parent == SHARED or SHARED in path.parents:
        return FAMILIES, None
    holders = [folder for folder in families if folder in path.parents]
    if holders:
        return FAMILIES, families[max(holders, key=lambda f: len(f.parts))][0]
    return None


def wrong_includes(root):
    """Each (file, included) that runs up a floor or across families."""
    families = declared_families(root)
    links = dict(families.values())
    wrong = []
    for base in ("include", "src"):
        for path in sorted((root / base).rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h"):
                continue
            here = place(path.relative_to(root / base), families)
            if here is None:
                continue
            floor, family = here
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                beside = path.parent / included
                target = beside.relative_to(root / base) if beside.exists() else Path(included)
                there = place(target, families)
                if there is None:
                    continue
                up = there[0] > floor
                across = floor == there[0] == FAMILIES and there[1] not in (None, family) and \
                    there[1] not in links.get(family, ())
                if up or across:
                    wrong.append((str(path.relative_to(root)), included))
    return wrong


def test_no_include_runs_up_a_floor_or_across_families():
    assert wrong_includes(ROOT) == []


@pytest.mark.parametrize("where, line, wrong", [
    ("include/common/made_up.hpp", '#include "algorithms/hst/hst.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "catalogue/classes.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "algorithms/rcf/tree.hpp"', True),
    ("include/algorithms/hst/made_up.hpp", '#include "preprocess/minmax.hpp"', True),
    ("src/catalogue/made_up.cpp", '#include "bindings/registered.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "algorithms/boosting/window.hpp"', False),
    ("src/algorithms/hst/made_up.cpp", '#include "common/model.hpp"', False),
    ("src/algorithms/rcf/made_up.cpp", '#include "algorithms/hst/hst.hpp"', False),  # rcf links hst here
    ("src/catalogue/made_up.cpp", '#include "algorithms/rcf/tree.hpp"', False),
    ("src/tarvel/made_up.cpp", '#include "catalogue/model_factory.hpp"', False),
])
def test_the_check_tells_a_wrong_include(tmp_path, where, line, wrong):
    """The check itself, over one made-up file in a tree of three families."""
    for family, link in (("hst", ""), ("rcf", " LINK kolvane_hst"), ("preprocess", "")):
        folder = tmp_path / "src" / ("preprocess" if family == "preprocess" else "algorithms/" + family)
        folder.mkdir(parents=True)
        (folder / "family.cmake").write_text(f"kolvane_family({family}{link})\n")
    path = tmp_path / where
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(line + "\n")
    assert bool(wrong_includes(tmp_path)) == wrong
