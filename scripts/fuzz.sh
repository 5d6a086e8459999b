#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz/*Fuzz.cpp) with clang, ASan and
# UBSan in out/fuzz, then runs each for the given number of seconds, several
# at once.
#
#   scripts/fuzz.sh [seconds] [Name...]     e.g. scripts/fuzz.sh 300 Json Project
#
# Defaults: 60 seconds, every harness. FUZZ_JOBS sets how many run at once
# (default: the core count less one). Per harness, in out/fuzz:
#   corpus/<Name>/     the working corpus; generated seeds are written here
#                      first, tests/fuzz/corpus/<Name>/ (text seeds) is read too
#   artifacts/<Name>/  crash-*, leak-*, timeout-*, oom-* inputs
#   logs/<Name>.log    libFuzzer's output
# tests/fuzz/dict/<Name>.dict, when there is one, gives libFuzzer the
# format's tokens.
# To reproduce a finding: out/fuzz/fuzz/fuzz_<Name>Fuzz <artifact file>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/out/fuzz
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DQF_FUZZ=ON -DQF_TESTS=OFF -DQF_BENCH=OFF > /dev/null

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in "$root"/tests/fuzz/*Fuzz.cpp; do
    base=$(basename "$src" .cpp)
    names+=("${base%Fuzz}")
  done
fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_${name}Fuzz"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Scratch files of the harnesses go to a memory folder when there is one:
# the ledger harness syncs the index files it rebuilds, which on a disk
# costs more than the rest of an input. It is removed when the runs end
# (a finding is kept in artifacts/, which is what reproduces it); without
# one they stay in $build/tmp, with those of any run that crashed.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=$(mktemp -d /dev/shm/qf-fuzz-run.XXXXXX)
  trap 'rm -rf "$TMPDIR"' EXIT
else
  export TMPDIR=$build/tmp
fi
mkdir -p "$TMPDIR" "$build/logs"

run_one() {
  local name=$1
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name/
  local seeds=$root/tests/fuzz/corpus/$name
  mkdir -p "$corpus" "$artifacts"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # Tokens of the format (tests/fuzz/dict/); the event and layer readers
  # share the project's keys.
  local dict=$root/tests/fuzz/dict/$name.dict
  case $name in Project | EventLayerJson) dict=$root/tests/fuzz/dict/ProjectKeys.dict ;; esac
  local extra=()
  [ -f "$dict" ] && extra+=("-dict=$dict")
  # -close_fd_mask=1: the readers print their warnings to standard output.
  QF_FUZZ_WRITE_SEEDS=$corpus "$build/fuzz/fuzz_${name}Fuzz" "${dirs[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -close_fd_mask=1 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "${extra[@]}" > "$build/logs/$name.log" 2>&1 || true
}

running=0
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for name in "${names[@]}"; do
  log=$build/logs/$name.log
  runs=$(grep -o "stat::number_of_executed_units: *[0-9]*" "$log" | head -1 | grep -o "[0-9]*$" || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
  found=$(find "$build/artifacts/$name" -type f | wc -l)
  printf '%-22s runs %-10s cov %-6s findings %s\n' "$name" "$runs" "$cov" "$found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
