#!/usr/bin/env bash
# The fuzz harnesses build with clang (scripts/fuzz.sh) while everything
# else builds with GCC: this pass keeps them compiling with clang between
# the long fuzz runs. It parses, with clang and syntax only, every harness
# source (tests/fuzz/*.cpp) and one unit that includes every header of the
# program's folders, so a construct only GCC accepts fails here first.
#
#   scripts/check-clang-syntax.sh <clang++> [jobs]
set -euo pipefail

cxx=$1
jobs=${2:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qf-clang-syntax-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$root" -I"$root/tests")
# shellcheck disable=SC2207
flags+=($(pkg-config --cflags imgui glfw3 sndfile rtaudio kissfft-float libavformat libavcodec libavutil \
  libswscale libswresample libcurl 2>/dev/null || true))

# Every header of the folders, in one unit.
all=$scratch/AllHeaders.cpp
for folder in app ui ui/timeline ui/panels session reconform export interchange ledger video engine builder \
              presets documents library model platform; do
  for header in "$root/$folder"/*.h; do
    [ -e "$header" ] && printf '#include "%s"\n' "${header#"$root"/}" >> "$all"
  done
done

sources=("$all" "$root"/tests/fuzz/*.cpp)
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$jobs" sh -c 'if ! out=$("$0" "$@" 2>&1); then printf "%s\n" "$out" >&2; exit 1; fi' \
    "$cxx" "${flags[@]}" && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "clang ($cxx) does not compile the sources above" >&2
  exit 1
fi
echo "clang ($cxx): ${#sources[@]} units parse"
