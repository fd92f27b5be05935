#!/usr/bin/env bash
# Builds the random cut forest memory benchmark (Release) and runs it, one
# process per configuration, over the forests the catalogue's figures come
# from: the example's 30 trees of 128 points on 2 and 8 fields, 100 trees of
# 256 points on 2 fields, and 64 trees of 4096 points on 508 fields and on 678,
# the most fields the limit takes for that forest. Each line prints what the
# limit counts, what the forest holds built and full, its image and the peaks of
# saving and loading it. The last two take some 3 GB of memory and a minute each.
# Usage: bench/rcf_memory.sh [trees sample_size fields [records [time_decay]]]
#   (with arguments: that one configuration only)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANE_PYTHON=OFF >/dev/null
cmake --build "$BUILD" --target rcf_memory_bench
if (($#)); then
  "$BUILD/bench/rcf_memory_bench" "$@"
  exit
fi
for configuration in "30 128 2 1000" "30 128 8 1000" "100 256 2 1000" "64 4096 508" "64 4096 678"; do
  # shellcheck disable=SC2086
  "$BUILD/bench/rcf_memory_bench" $configuration
done
