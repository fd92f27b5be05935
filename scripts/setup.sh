#!/usr/bin/env bash
# Installs everything Kolvane needs (Debian packages and pinned PyPI packages),
# then builds and installs the Python package kolvane_bindings. Idempotent:
# when everything is in place it only runs the incremental build.
# The Debian packages need root (apt-get); the PyPI packages and kolvane_bindings
# go into the python3 first on PATH, an active virtual environment's if there is one.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
log() { echo "[setup] $*"; }

# ---- Debian packages -----------------------------------------------------------
debian_major="$(cut -d. -f1 /etc/debian_version 2>/dev/null || echo 12)"
# Boost's headers (Math, Accumulators) and the two compiled libraries the engine
# links: Serialization and URL (database URLs of the runtime configuration).
case "$debian_major" in
  12) boost_dev=(libboost1.81-dev libboost-serialization1.81-dev libboost-url1.81-dev) ;;
  *)  boost_dev=(libboost-dev libboost-serialization-dev libboost-url-dev) ;;   # Debian 13: Boost 1.83
esac
apt_packages=(
  g++ ccache ninja-build pkg-config patchelf
  python3-dev python3-pip python3-venv
  protobuf-compiler libprotobuf-dev
  libgrpc++-dev protobuf-compiler-grpc libabsl-dev
  "${boost_dev[@]}" libeigen3-dev libstb-dev libexpected-dev
  libssl-dev libgtest-dev
  libpqxx-dev libpq-dev postgresql
  libcurl4-openssl-dev zlib1g-dev
  libxgboost-dev xgboost
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ "$(id -u)" != 0 ]]; then
    log "missing Debian packages: ${missing[*]}"
    log "installing them needs root: run 'sudo bash scripts/setup.sh' once, then this again"
    exit 1
  fi
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- parallel compile jobs -------------------------------------------------------
# KOLVANE_JOBS (default: the number of cores) is the one setting for every build
# the setup runs: llama.cpp's, LightGBM's and the package's own.
export KOLVANE_JOBS="${KOLVANE_JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$KOLVANE_JOBS"

# ---- PyPI packages (pinned) ---------------------------------------------------
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
requirements="$ROOT/scripts/requirements.txt"
# The package's own dependencies (torch) are pinned in pyproject.toml only.
package_dependencies=()
mapfile -t package_dependencies < <(python3 -c '
import sys, tomllib
print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["project"]["dependencies"]))' "$ROOT/pyproject.toml")
stamp="$ROOT/build/.pip-stamp"
want="$(python3 -c 'import sys; print(sys.executable)') $(cat "$requirements" "$ROOT/pyproject.toml" | sha256sum | cut -d' ' -f1)"
log "Python packages go into $(python3 -c 'import sys; print(sys.prefix)')"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  log "installing PyPI packages"
  python3 -m pip install -q -r "$requirements" "${package_dependencies[@]}"
  mkdir -p "$ROOT/build"
  echo "$want" > "$stamp"
fi

# ---- stb_image 2.30 for the image decoder, taken once from a pinned PyPI sdist ----
log "stb_image: $(bash "$ROOT/scripts/fetch_stb_image.sh")"
# ---- LightGBM's C library, built once from its pinned PyPI sdist into a cache ----
log "LightGBM: $(bash "$ROOT/scripts/build_lightgbm.sh")"
# ---- llama.cpp (built once into a cache outside the tree) ---------------------------
bash "$ROOT/scripts/build_llama.sh"

# ---- build and install the package ---------------------------------------------
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
. "$ROOT/scripts/build_progress.sh"
# pip's whole output goes to a log of this build's own (build/logs: the logs of
# the last 20 builds that compiled something are kept), and the build steps'
# count shows how far it is. pip runs unbuffered, so that the steps show as
# ninja reports them.
build_log="$(kolvane_build_log "$ROOT/build/logs" kolvane_bindings)"
if [[ -f "$ROOT/build/py/build.ninja" ]]; then
  log "building kolvane_bindings: what changed since the last build (full output in $build_log)"
else
  log "building kolvane_bindings: the first build compiles the whole engine, some ten minutes on two cores" \
    "(full output in $build_log)"
fi
if ! PYTHONUNBUFFERED=1 python3 -m pip install -v --no-build-isolation --no-deps "$ROOT" 2>&1 |
    kolvane_build_progress kolvane_bindings "$build_log" 2>&1; then
  log "building kolvane_bindings failed; the end of $build_log:"
  tail -n 40 "$build_log" >&2
  exit 1
fi
if kolvane_build_ran_steps "$build_log"; then
  log "building kolvane_bindings: done (100%), installed"
  # The logs of builds that compiled nothing go; of the others, the newest 20 stay.
  ls -1t "$ROOT"/build/logs/kolvane_bindings-*.log | tail -n +21 | xargs -r rm -f
else
  log "kolvane_bindings: nothing to compile, installed as built before"
  rm -f "$build_log"
fi
log "ready"
