#!/bin/sh
# One short fuzz run for ctest: every kept finding first (each must pass on
# its own), then RUNS executions from the seeds with a fixed seed. New inputs
# go to a scratch corpus in the build folder, never into the tree.
#   run_short.sh TARGET RUNS SCRATCH_DIR INPUT_DIR
set -eu
target=$1 runs=$2 scratch=$3 inputs=$4
rm -rf "$scratch" && mkdir -p "$scratch"
if [ -d "$inputs/regressions" ] && [ -n "$(ls -A "$inputs/regressions")" ]; then
  "$target" "$inputs"/regressions/*
fi
exec "$target" -runs="$runs" -seed=1 -print_final_stats=1 "$scratch" "$inputs/seeds"
