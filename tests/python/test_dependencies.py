"""The dependencies that the scripts take from pinned PyPI source
distributions: their pins and their cache folder are written once, in
scripts/dependencies.sh, which the scripts source and CMake runs. (A pin
written in two places drifts; the image decoder's header was found only where
llama.cpp's build put it, so a build without llama.cpp could not configure.)"""
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RULES = ROOT / "scripts" / "dependencies.sh"


def test_the_pins_and_the_cache_folder_are_written_once(tmp_path):
    pins = re.findall(r"^KOLVANE_\w+_PIN=(\S+)$", RULES.read_text(), re.M)
    assert len(pins) == 2
    # The llama.cpp build has a revision of its own (a patched source builds anew).
    (build,) = re.findall(r"^KOLVANE_LLAMA_BUILD=(\S+)$", RULES.read_text(), re.M)
    readers = [*(ROOT / "scripts").glob("*.sh"), ROOT / "CMakeLists.txt", *(ROOT / "src").rglob("*.cmake")]
    for path in readers:
        if path == RULES:
            continue
        text = path.read_text()
        assert "kolvane-deps" not in text and "KOLVANE_DEPS_DIR" not in text, path
        assert [pin for pin in pins if pin in text] == [], path
    # The benchmarks install the same releases as peers, by these pins.
    for path in [*(ROOT / "bench").glob("*.sh"), *(ROOT / "bench").glob("*.txt"), *(ROOT / "scripts").glob("*.txt")]:
        text = path.read_text()
        assert re.findall(r"^(?:lightgbm|llama-cpp-python)\s*[=<>~!]", text, re.M) == [], path
        assert [pin for pin in pins if re.search(rf"=={re.escape(pin)}\b", text)] == [], path
    folders = {name: subprocess.run(["bash", str(RULES), name], capture_output=True, text=True, check=True,
                                    env={"HOME": str(tmp_path), "KOLVANE_DEPS_DIR": ""}).stdout.strip()
               for name in ("llama", "lightgbm", "stb_image")}
    assert folders == {"llama": f"{tmp_path}/.cache/kolvane-deps/llama-{pins[0]}-{build}",
                       "lightgbm": f"{tmp_path}/.cache/kolvane-deps/lightgbm-{pins[1]}",
                       "stb_image": f"{tmp_path}/.cache/kolvane-deps/stb_image-llama-{pins[0]}"}


def test_torch_is_pinned_once_where_the_package_declares_it():
    """torch is the package's dependency (pyproject.toml); the setup installs it
    from there, and no requirements list or script writes its pin again."""
    import tomllib
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    assert [d for d in declared if d.startswith("torch")] == [d for d in declared if re.fullmatch(r"torch==\S+", d)]
    assert len([d for d in declared if d.startswith("torch")]) == 1
    for path in [*(ROOT / "scripts").iterdir(), *(ROOT / "bench").iterdir(), ROOT / "README.md"]:
        if path.is_file():
            assert not re.search(r"^\s*torch\s*[=<>~!]|torch==", path.read_text(), re.M), path


def test_one_setting_names_the_parallel_jobs_of_the_builds():
    """KOLVANE_JOBS, documented in the README, is the one name the scripts read
    for how many compile jobs to run."""
    names = set()
    for path in [*(ROOT / "scripts").glob("*.sh"), *(ROOT / "bench").glob("*.sh")]:
        names |= set(re.findall(r"\bKOLVANE_\w*JOBS\w*", path.read_text()))
    assert names == {"KOLVANE_JOBS"}
    assert "`KOLVANE_JOBS`" in (ROOT / "README.md").read_text()
