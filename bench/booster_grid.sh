#!/usr/bin/env bash
# The learn_one that trains a window, for both windowed boosters, over a grid
# of window x numeric fields x trees_per_train x max_depth (2 classes, one
# booster, a fixed window), on one core. Combinations whose
# window x fields x trees x 2 classes pass CAP (default 2^26) are skipped:
# XGBoost takes some 140 ns per unit at depth 6.
# Usage: bench/booster_grid.sh [core, default 3] [cap]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KOLVANE_BENCH_BUILD:-$ROOT/build/py}"
CORE="${1:-3}"
CAP="${2:-67108864}"
cmake --build "$BUILD" --target booster_bench >/dev/null
for booster in xgb lgbm; do
  for window in 1000 10000 100000; do
    for fields in 10 100 1000; do
      for trees in 1 10 100; do
        for depth in 6 32; do
          [ "$booster" = lgbm ] && [ "$depth" != 6 ] && continue   # 31 leaves: the depth does not matter
          units=$((window * fields * trees * 2))
          [ "$units" -gt "$CAP" ] && continue
          taskset -c "$CORE" "$BUILD/bench/booster_bench" "$booster" "$window" "$fields" "$trees" "$depth"
        done
      done
    done
  done
done
