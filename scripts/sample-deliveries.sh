#!/usr/bin/env bash
# Writes a folder of sample AAF deliveries (mono, stereo, 5.1 and
# four-channel sources, a fill of three chunks, kept source channels,
# declared 5.1 tracks, 23.976/25/29.97 fps timecode, hostile names), each a
# "<case>/Sample/Sample.aaf" beside its "Audio Files", for opening in
# independent AAF readers and workstations, and opens each in the
# independent reader of ../shared/tools/aaf-check when it is there (a
# refusal fails the script). Not part of CI.
#
#   scripts/sample-deliveries.sh <output folder> [build folder, default out/test]
set -euo pipefail
out=${1:?usage: $0 <output folder> [build folder]}
build=${2:-out/test}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ ! -f "$root/$build/build.ninja" ]; then
  cmake -S "$root" -B "$root/$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQF_SANITIZE=ON -DQF_SHARED_CORE=ON
fi
cmake --build "$root/$build" -j 2 --target export_AafExportTest
QF_SOURCE_DIR="$root" QF_SHARED_DIR="$root/../shared" QF_SAMPLE_DELIVERIES="$out" \
  "$root/$build/tests/export_AafExportTest" --gtest_also_run_disabled_tests --gtest_filter=AafExportTest.DISABLED_SampleDeliveries
find "$out" -name '*.aaf' | sort
# The independent open-source reader on each (../shared/tools/aaf-check),
# where the shared folder is beside the project.
check="$root/../shared/tools/aaf-check/check.py"
if [ -f "$check" ]; then
  status=0
  while IFS= read -r -d '' aaf; do
    report=$(python3 "$check" --summary "$aaf" 2>&1) || status=1
    printf '%s: %s\n' "$aaf" "$report"
  done < <(find "$out" -name '*.aaf' -print0 | sort -z)
  [ "$status" = 0 ] || { echo "an independent reader refused a delivery" >&2; exit 1; }
fi
# The independent structural check on each (Debian's python3 carries olefile).
if /usr/bin/python3 -c "import olefile" 2>/dev/null; then
  find "$out" -name '*.aaf' -print0 | sort -z | while IFS= read -r -d '' aaf; do
    report=$(/usr/bin/python3 "$root/tests/tools/aaf_check.py" "$aaf" 2>&1 || true)
    printf '%s: %s\n' "$aaf" "${report%%$'\n'*}"
  done
fi
