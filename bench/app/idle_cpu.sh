#!/usr/bin/env bash
# Idle CPU of the window: how much of one core quillfen uses while nothing
# changes, with frames that repeat the last one skipped (as shipped) and,
# in the same run, with every frame drawn (QF_DRAW_EVERY_FRAME=1). Each
# mode runs `rounds` times on its own private X server with software GL,
# the modes alternating; prints every round and then min and median.
#
#   bench/app/idle_cpu.sh [path/to/quillfen] [rounds] [seconds]
#
# QF_IDLE_SETTLE sets the seconds waited after the start (20).
#
# Measure a Release build (make bench builds one in out/bench): a sanitizer
# build spends its time in the checks, not in drawing.
set -euo pipefail
program=${1:-out/bench/quillfen}
rounds=${2:-5}
seconds=${3:-10}
# Past start-up and its status message, which keep the loop awake: on a
# loaded machine start-up takes several times as long as on a quiet one, and
# a shorter wait measured the end of it, not the idle window.
settle=${QF_IDLE_SETTLE:-20}
ticks=$(getconf CLK_TCK)
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
command -v Xvfb > /dev/null || { echo "Xvfb is not installed: skipped" >&2; exit 77; }

work=$(mktemp -d)
xvfb=
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2> /dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One round: prints the percentage of a core used over `seconds` of idle.
measure() {
  local every=$1 home display before after
  home=$(mktemp -d "$work/home.XXXX")
  mkdir -p "$home/run" "$home/appdata/Quillfen"
  chmod 700 "$home/run"
  # The main window, not the launcher card, is what stays open all day.
  printf 'showLauncherOnStartup=0\n' > "$home/appdata/Quillfen/com.quillfen.prefs"
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp 2> /dev/null & echo "pid $!")
  read -r _ xvfb <&3
  read -r display <&3
  env DISPLAY=":$display" HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" APPDATA="$home/appdata" LIBGL_ALWAYS_SOFTWARE=1 \
    QF_DRAW_EVERY_FRAME="$every" "$program" --null-audio > "$home/log" 2>&1 &
  app=$!
  sleep "$settle"
  before=$(cpu_ticks "$app")
  sleep "$seconds"
  after=$(cpu_ticks "$app")
  kill "$app"; wait "$app" 2> /dev/null || true; app=
  kill "$xvfb"; wait "$xvfb" 2> /dev/null || true; xvfb=
  exec 3<&-
  awk -v t=$((after - before)) -v hz="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f\n", 100 * t / hz / s }'
}

summary() {
  sort -g | awk -v name="$1" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-22s min %6.2f %%   median %6.2f %%   (%d rounds)\n", name, v[1], m, NR }'
}

skip=() every=()
for ((r = 1; r <= rounds; ++r)); do
  skip+=("$(measure 0)")
  every+=("$(measure 1)")
  echo "round $r: identical frames skipped ${skip[-1]} %, every frame drawn ${every[-1]} %"
done
printf '%s\n' "${skip[@]}" | summary "identical frames skipped"
printf '%s\n' "${every[@]}" | summary "every frame drawn"
