"""The engine's floors, read from the sources' #include lines: the core, the
families, the catalogue and the bindings each include only their own floor
and the floors below it, and a family includes no other family but those its
family.cmake links (and the boosters' shared code, algorithms/boosting). An
include is followed however it is written: in quotes or angle brackets, beside
the file or from the include roots, through "..". Every file of the families'
floor sits in a folder that declares its family."""
import os
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Floors, lowest first: the generated messages; the core; the bridge to the
# interpreter (which the core's record only carries state for); the families;
# the catalogue; the bindings.
PROTO, CORE, BRIDGE, FAMILIES, CATALOGUE, BINDINGS = range(6)
SHARED = Path("algorithms/boosting")  # code the booster families share
FAMILY_TOPS = ("algorithms", "preprocess", "data_store")  # the families' floor
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
NO_FAMILY = "in no declared family (its folder has no family.cmake)"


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
    if top == "common":
        return CORE, None
    if top == "python_host":
        return BRIDGE, None
    if top == "catalogue":
        return CATALOGUE, None
    if top in ("tarvel", "pellary", "bindings"):
        return BINDINGS, None
    if path.parent == SHARED or SHARED in path.parents:
        return FAMILIES, None
    holders = [folder for folder in families if folder in path.parents]
    if holders:
        return FAMILIES, families[max(holders, key=lambda f: len(f.parts))][0]
    if top in FAMILY_TOPS:
        return FAMILIES, NO_FAMILY
    return None


def target_of(root, base, path, included):
    """The included file as a path from include/ or src/: beside the including
    file when it is there (".." resolved), else from the include roots."""
    for candidate in (path.parent / included, root / base / included):
        normal = Path(os.path.normpath(candidate))
        for top in ("include", "src"):
            if (root / top) in normal.parents and normal.exists():
                return normal.relative_to(root / top)
    return Path(os.path.normpath(included))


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
            if family == NO_FAMILY:
                wrong.append((str(path.relative_to(root)), NO_FAMILY))
                continue
            for quoted, angled in INCLUDE.findall(path.read_text(errors="replace")):
                included = quoted or angled
                target = target_of(root, base, path, included)
                if target.parts and target.parts[0] == "..":
                    wrong.append((str(path.relative_to(root)), included + " (outside include/ and src/)"))
                    continue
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
    ("include/common/made_up.hpp", '#include "python_host/record_reads.hpp"', True),
    ("src/python_host/made_up.cpp", '#include "common/input_data.hpp"', False),
    ("src/algorithms/hst/made_up.cpp", '#include "python_host/unlocked_wait.hpp"', False),
    ("src/algorithms/hst/made_up.cpp", '#include "catalogue/classes.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "algorithms/rcf/tree.hpp"', True),
    ("include/algorithms/hst/made_up.hpp", '#include "preprocess/minmax.hpp"', True),
    ("src/catalogue/made_up.cpp", '#include "bindings/registered.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "algorithms/boosting/window.hpp"', False),
    ("src/algorithms/hst/made_up.cpp", '#include "common/model.hpp"', False),
    ("src/algorithms/rcf/made_up.cpp", '#include "algorithms/hst/hst.hpp"', False),  # rcf links hst here
    ("src/catalogue/made_up.cpp", '#include "algorithms/rcf/tree.hpp"', False),
    ("src/tarvel/made_up.cpp", '#include "catalogue/model_factory.hpp"', False),
    # however the include is written
    ("src/algorithms/hst/made_up.cpp", '#include "../rcf/tree.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "../../catalogue/collected_rows.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "../../../include/catalogue/classes.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include "../../../../elsewhere.hpp"', True),
    ("src/algorithms/hst/made_up.cpp", '#include <catalogue/classes.hpp>', True),
    ("src/algorithms/hst/made_up.cpp", '#include <algorithms/rcf/tree.hpp>', True),
    ("include/common/made_up.hpp", '#include <preprocess/minmax.hpp>', True),
    ("src/algorithms/rcf/made_up.cpp", '#include "../hst/hst.cpp"', False),  # rcf links hst here
    ("src/algorithms/hst/made_up.cpp", '#include "./own.hpp"', False),
    ("src/algorithms/hst/made_up.cpp", '#include <vector>', False),
    # a file of the families' floor outside every declared family
    ("src/algorithms/undeclared/made_up.cpp", '#include "common/model.hpp"', True),
    ("include/algorithms/undeclared/made_up.hpp", '', True),
    ("src/preprocess/undeclared/made_up.cpp", '', False),  # preprocess declares a family itself
])
def test_the_check_tells_a_wrong_include(tmp_path, where, line, wrong):
    """The check itself, over one made-up file in a tree of three families."""
    for family, link in (("hst", ""), ("rcf", " LINK kolvane_hst"), ("preprocess", "")):
        folder = tmp_path / "src" / ("preprocess" if family == "preprocess" else "algorithms/" + family)
        folder.mkdir(parents=True)
        (folder / "family.cmake").write_text(f"kolvane_family({family}{link})\n")
    for made in ("src/algorithms/hst/own.hpp", "src/algorithms/hst/hst.cpp", "src/algorithms/rcf/tree.hpp",
                 "src/catalogue/collected_rows.hpp", "include/catalogue/classes.hpp", "include/preprocess/minmax.hpp"):
        (tmp_path / made).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / made).write_text("")
    path = tmp_path / where
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(line + "\n")
    assert bool(wrong_includes(tmp_path)) == wrong


def test_the_readme_layout_names_every_folder_of_the_sources():
    """Each folder of include/ and src/ (and each family folder under algorithms/) is
    named in the README's Layout section."""
    readme = (ROOT / "README.md").read_text()
    layout = readme[readme.index("## Layout"):readme.index("### How a new family joins")]
    missing = [f"{base}/{folder.name}/" for base in ("include", "src")
               for folder in sorted((ROOT / base).iterdir())
               if folder.is_dir() and f"{base}/{folder.name}/" not in layout]
    assert missing == []


def test_one_reader_of_the_environment():
    """The engine reads environment variables in one place (ko::environment_variable)."""
    readers = sorted(str(path.relative_to(ROOT)) for base in ("include", "src")
                     for path in (ROOT / base).rglob("*.[ch]pp")
                     if re.search(r"\b(secure_)?getenv\s*\(", path.read_text(errors="replace")))
    assert readers == ["src/common/kolvane_config.cpp"]
