#!/usr/bin/env bash
# Installs the Debian packages Quillfen needs that are not installed yet.
# Usage: scripts/install-deps.sh [run|test]
set -euo pipefail

# python3-fontforge draws the logo font and ffmpeg the demo project's
# reference picture while the program builds.
build_pkgs=(build-essential cmake ninja-build pkg-config
  libsndfile1-dev libkissfft-dev zlib1g-dev
  libimgui-dev libstb-dev libglfw3-dev libx11-dev libgl-dev librtaudio-dev libasound2-dev libpulse-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libgsf-1-dev libcurl4-openssl-dev
  python3-fontforge ffmpeg)
# xdg-utils: xdg-open hands the User Guide, folders and addresses to the desktop.
run_pkgs=(fonts-roboto-unhinted fonts-font-awesome zenity xdg-utils)
# clang-14 (tests): the fuzz harnesses build with it (scripts/fuzz.sh), and the
# tests check that they still do.
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  sox ffmpeg sndfile-programs python3 libebur128-dev python3-olefile mediainfo libxml2-utils
  xvfb xauth xdotool imagemagick pulseaudio pulseaudio-utils fonts-dejavu-core
  locales clang-14)

want=("${build_pkgs[@]}" "${run_pkgs[@]}")
if [ "${1:-test}" = test ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these Debian packages are missing and installing them needs root or sudo: ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
log=$(mktemp "${TMPDIR:-/tmp}/qf-install-deps-XXXXXX")
trap 'rm -f "$log"' EXIT
if ! $sudo apt-get update -qq >"$log" 2>&1 ||
   ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  echo "install-deps: apt-get failed (no network, or no root?): $(grep -m1 -E '^(E|W):' "$log" || tail -n1 "$log"); install by hand: ${missing[*]}" >&2
  exit 1
fi
