#!/usr/bin/env bash
# The setup's one way of showing a build: the build's whole output goes to a
# log of its own, kept (one file per build, named by the time it started), and
# the terminal gets the steps' count as ninja reports them. Sourced by the
# scripts that build.

# The log of a build of NAME started now, in FOLDER (made if missing).
kolvane_build_log() {
  local folder="$1" name="$2"
  mkdir -p "$folder"
  echo "$folder/$name-$(date -u +%Y%m%d-%H%M%S)-$$.log"
}

# Reads a build's output on standard input and appends it all to LOG; prints
# "[setup] building NAME: step n of m (p%)" on standard error at the first
# step, at every 5 % more and at the last, as the lines arrive. Read by the
# shell, a line at a time: awk (Debian's mawk) reads a pipe in blocks, and
# would show the steps of minutes at once.
kolvane_build_progress() {
  local name="$1" log="$2" line step total percent shown=-5
  while IFS= read -r line || [[ -n "$line" ]]; do
    printf '%s\n' "$line"
    [[ "$line" =~ \[([0-9]+)/([0-9]+)\] ]] || continue
    step="${BASH_REMATCH[1]}" total="${BASH_REMATCH[2]}"
    ((step > 0 && total > 0)) || continue   # ninja checking what to do, nothing built yet
    percent=$((100 * step / total))
    if ((percent >= shown + 5 || step == total)); then
      echo "[setup] building $name: step $step of $total ($percent%)" >&2
      shown=$percent
    fi
  done >> "$log"
}

# Whether the build logged in LOG ran a step (ninja numbers the steps it runs).
kolvane_build_ran_steps() {
  grep -Eq '\[[1-9][0-9]*/[0-9]+\]' "$1"
}
