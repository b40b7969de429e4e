#!/usr/bin/env bash
# Runs every fuzz target of a clang build folder for a while, a few at once.
#   tools/run_fuzzers.sh CLANG_BUILD [SECONDS] [JOBS]
# Each target starts from its seeds and kept findings and grows its own
# corpus in CLANG_BUILD/fuzz-long/<target>/corpus, which later runs reuse;
# its log is CLANG_BUILD/fuzz-long/<target>.log and an input that fails is
# written beside it (crash-*, timeout-*, leak-*). The summary gives each
# target's executions and its coverage (libFuzzer's cov and ft) at the end.
set -euo pipefail
build=${1:?usage: run_fuzzers.sh CLANG_BUILD [SECONDS] [JOBS]}
seconds=${2:-600}
jobs=${3:-6}
top=$(cd "$(dirname "$0")/.." && pwd)
out=$build/fuzz-long
mkdir -p "$out"

targets=$(find "$build/tests/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
[ -n "$targets" ] || { echo "run_fuzzers: no fuzz targets in $build/tests/fuzz" >&2; exit 1; }

run_one() {
  local target=$1 seconds=$2 top=$3 out=$4
  local name area
  name=$(basename "$target")
  area=${name%_fuzz}
  mkdir -p "$out/$area/corpus"
  local inputs=("$top/tests/fuzz/$area/seeds")
  [ -d "$top/tests/fuzz/$area/regressions" ] && inputs+=("$top/tests/fuzz/$area/regressions")
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/$area/" \
    -max_len=8192 "$out/$area/corpus" "${inputs[@]}" >"$out/$area.log" 2>&1
}
export -f run_one

echo "run_fuzzers: $(echo "$targets" | wc -l) targets, ${seconds} s each, $jobs at a time; logs in $out"
status=0
echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$top" "$out" || status=1

printf '%-18s %12s %8s %8s  %s\n' target executions cov ft result
for target in $targets; do
  area=$(basename "$target"); area=${area%_fuzz}
  log=$out/$area.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep -E ' cov: ' | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if grep -qE '^==[0-9]+==ERROR|property broken|runtime error|SUMMARY: ' "$log"; then result="FINDING (see $log)"; status=1; fi
  printf '%-18s %12s %8s %8s  %s\n' "$area" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status
