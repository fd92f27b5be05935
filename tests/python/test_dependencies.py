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
    folders = {name: subprocess.run(["bash", str(RULES), name], capture_output=True, text=True, check=True,
                                    env={"HOME": str(tmp_path), "KOLVANE_DEPS_DIR": ""}).stdout.strip()
               for name in ("llama", "lightgbm", "stb_image")}
    assert folders == {"llama": f"{tmp_path}/.cache/kolvane-deps/llama-{pins[0]}-{build}",
                       "lightgbm": f"{tmp_path}/.cache/kolvane-deps/lightgbm-{pins[1]}",
                       "stb_image": f"{tmp_path}/.cache/kolvane-deps/stb_image-llama-{pins[0]}"}
