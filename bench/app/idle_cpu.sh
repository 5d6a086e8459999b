#!/usr/bin/env bash
# Idle CPU of the window: how much of one core quillfen uses while nothing
# changes, with frames that repeat the last one skipped (as shipped) and,
# in the same run, with every frame drawn (QF_DRAW_EVERY_FRAME=1). Each
# mode runs `rounds` times on its own private X server with software GL,
# the modes alternating; prints every round and then min and median.
#
# What a user sees is the program playing to a real sound server: its
# process (every thread: the window's and the sound stream's) while the
# output stream runs. So the shipped mode is measured twice: on a private
# PulseAudio server with a null sink (the figure a user's top shows, and
# beside it the server's own share, which the stream also costs), and on
# the null device (--null-audio), the figure without a sound server. The
# PulseAudio rounds are skipped, with the reason, where pulseaudio is not
# installed or does not start.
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
pulse=
cleanup() {
  [ -n "$app" ] && kill "$app" 2> /dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2> /dev/null || true
  [ -n "$pulse" ] && kill "$pulse" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# A private PulseAudio server with one 48 kHz null sink, its socket in
# $work/pulse-run; sets pulse (its pid) or leaves it empty when it does not
# come up.
start_pulse() {
  command -v pulseaudio > /dev/null || { echo "pulseaudio is not installed: its rounds are skipped" >&2; return; }
  local run="$work/pulse-run"
  mkdir -p "$run"; chmod 700 "$run"
  XDG_RUNTIME_DIR="$run" HOME="$run" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --load="module-null-sink sink_name=qf_idle rate=48000" \
    --load="module-native-protocol-unix auth-anonymous=1" > "$run/log" 2>&1 &
  pulse=$!
  for _ in $(seq 100); do [ -S "$run/pulse/native" ] && return; sleep 0.1; done
  echo "pulseaudio did not come up: its rounds are skipped" >&2
  kill "$pulse" 2> /dev/null || true; pulse=
}

# One round: prints the percentage of a core used over `seconds` of idle;
# `audio` null plays to the null device, pulse to the private server (then
# the server's own percentage follows on the same line).
measure() {
  local every=$1 audio=${2:-null} home display before after sbefore safter
  home=$(mktemp -d "$work/home.XXXX")
  mkdir -p "$home/run" "$home/appdata/Quillfen"
  chmod 700 "$home/run"
  # The main window, not the launcher card, is what stays open all day.
  printf 'showLauncherOnStartup=0\n' > "$home/appdata/Quillfen/com.quillfen.prefs"
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp 2> /dev/null & echo "pid $!")
  read -r _ xvfb <&3
  read -r display <&3
  local audioArgs=(--null-audio) audioEnv=()
  if [ "$audio" = pulse ]; then
    audioArgs=()
    audioEnv=(PULSE_SERVER="unix:$work/pulse-run/pulse/native")
  fi
  env DISPLAY=":$display" HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" APPDATA="$home/appdata" LIBGL_ALWAYS_SOFTWARE=1 "${audioEnv[@]}" \
    QF_DRAW_EVERY_FRAME="$every" "$program" "${audioArgs[@]}" > "$home/log" 2>&1 &
  app=$!
  sleep "$settle"
  before=$(cpu_ticks "$app")
  [ "$audio" = pulse ] && sbefore=$(cpu_ticks "$pulse")
  sleep "$seconds"
  after=$(cpu_ticks "$app")
  [ "$audio" = pulse ] && safter=$(cpu_ticks "$pulse")
  if [ "$audio" = pulse ] && grep -q "Could not open audio device" "$home/log"; then
    echo "the program did not open the PulseAudio sink (see its log)" >&2
  fi
  kill "$app"; wait "$app" 2> /dev/null || true; app=
  kill "$xvfb"; wait "$xvfb" 2> /dev/null || true; xvfb=
  exec 3<&-
  if [ "$audio" = pulse ]; then
    awk -v t=$((after - before)) -v st=$((safter - sbefore)) -v hz="$ticks" -v s="$seconds" \
      'BEGIN { printf "%.2f %.2f\n", 100 * t / hz / s, 100 * st / hz / s }'
  else
    awk -v t=$((after - before)) -v hz="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f\n", 100 * t / hz / s }'
  fi
}

summary() {
  sort -g | awk -v name="$1" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-22s min %6.2f %%   median %6.2f %%   (%d rounds)\n", name, v[1], m, NR }'
}

start_pulse
skip=() every=() real=() server=()
for ((r = 1; r <= rounds; ++r)); do
  skip+=("$(measure 0)")
  every+=("$(measure 1)")
  line="round $r: identical frames skipped ${skip[-1]} %, every frame drawn ${every[-1]} %"
  if [ -n "$pulse" ]; then
    read -r program_pct server_pct <<< "$(measure 0 pulse)"
    real+=("$program_pct") server+=("$server_pct")
    line+=", on a PulseAudio sink ${program_pct} % (server ${server_pct} %)"
  fi
  echo "$line"
done
[ ${#real[@]} -gt 0 ] && printf '%s\n' "${real[@]}" | summary "PulseAudio null sink"
[ ${#server[@]} -gt 0 ] && printf '%s\n' "${server[@]}" | summary "  its server"
printf '%s\n' "${skip[@]}" | summary "null device"
printf '%s\n' "${every[@]}" | summary "every frame drawn"
