#!/usr/bin/env bash
# start-cost.sh ORVALIS BARE_WINDOW [ROUNDS [IDLE_SECONDS]]
# The start of Orvalis beside two references started in the same run: the bare Qt window
# (bench/BareWindow.cpp), which maps before it reads any font, and the same window with its
# first value shown from the start in a layout (bare_window --text), which lays out a text
# before it maps as every window with text does. Each is started in turn on a virtual display
# of its own, ROUNDS times (default 15), the order turned at every round: the milliseconds from
# just before the exec to the mapping of the window (map_timer, built beside BARE_WINDOW,
# watches for the X server's MapNotify), and the memory after IDLE_SECONDS (default 5) left
# alone: Rss (VmRSS), Pss and the anonymous part from /proc/PID/smaps_rollup. Each program runs
# alone while it is measured, so that none shares another's pages. Prints every start, then the
# medians and the ratios to the bare window. Runs as root in a network namespace of
# its own with a loopback only, and a private D-Bus daemon as the session and the system bus;
# Orvalis from a copy beside its modules and a settings file of its own (the logon entry off),
# which keeps its usage history from one start to the next as a user's does. A first start of
# each, not counted, makes the history's file and fills the page cache.
set -euo pipefail
orvalis=$(realpath "$1")
bare=$(realpath "$2")
rounds=${3:-15}
idle=${4:-5}
timer=$(dirname "$bare")/map_timer

if [ "${ORVALIS_IN_NETNS:-0}" != 1 ]; then
  exec env ORVALIS_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
for tool in Xvfb dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done
[ -x "$timer" ] || { echo "needs $timer (cmake --build ... --target map_timer)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
# A desktop has a session bus and a system bus, which both programs meet at their start (the
# accessibility bridge, the notification area, the sleep watch): one private bus stands in for
# both, without logind or a notification area on it.
dbus-daemon --session --nofork --print-address=4 4>"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.1; done
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config"
mkdir "$work/orvalis" "$work/config"
cp "$orvalis" "$work/orvalis/orvalis"
cp "$(dirname "$orvalis")"/orvalis-*.so "$work/orvalis/"
printf '[General]\nAutoExec=0\n' >"$work/orvalis/config.ini"

# start NAME: writes "MS RSS_KIB PSS_KIB ANON_KIB" of one start of the program NAME (orvalis,
# bare or text), left alone IDLE_SECONDS and then ended, to $work/start.out.
start() {
  local out="$work/timer.out" pid ms command
  case $1 in
    orvalis) command=("$work/orvalis/orvalis") ;;
    bare) command=("$bare") ;;
    text) command=("$bare" --text) ;;
  esac
  : >"$out"
  "$timer" "${command[@]}" >"$out" 2>>"$work/stderr.log" &
  local timer_pid=$!
  pids+=("$timer_pid")
  for _ in $(seq 4000); do [ -s "$out" ] && break; sleep 0.01; done
  read -r pid ms <"$out"
  [ "$ms" != timeout ] || { echo "$1 showed no window" >&2; cat "$work/stderr.log" >&2; exit 1; }
  sleep "$idle"
  awk -v ms="$ms" '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Anonymous:/ { a = $2 }
    END { print ms, r, p, a }' "/proc/$pid/smaps_rollup" >"$work/start.out"
  # Ended as a shutdown ends it: Orvalis stores its settings and history, as every close does.
  kill -TERM "$pid"
  wait "$timer_pid" || true
}

names=(orvalis bare text)
for name in "${names[@]}"; do start "$name"; done

printf '%-5s %-8s %10s %10s %10s %10s\n' round program "ms" "Rss MiB" "Pss MiB" "anon MiB"
results="$work/results"
: >"$results"
for i in $(seq "$rounds"); do
  for k in 0 1 2; do
    name=${names[$(((i + k) % 3))]}
    start "$name"
    read -r ms rss pss anon <"$work/start.out"
    echo "$name $ms $rss $pss $anon" >>"$results"
    awk -v i="$i" -v n="$name" -v ms="$ms" -v r="$rss" -v p="$pss" -v a="$anon" \
      'BEGIN { printf "%-5s %-8s %10.1f %10.1f %10.1f %10.1f\n", i, n, ms, r/1024, p/1024, a/1024 }'
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
column() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$results" | median; }
echo
printf '%-22s %10s %10s %10s %10s\n' "median of $rounds" "ms" "Rss MiB" "Pss MiB" "anon MiB"
for name in "${names[@]}"; do
  awk -v n="$name" -v ms="$(column "$name" 2)" -v r="$(column "$name" 3)" \
    -v p="$(column "$name" 4)" -v a="$(column "$name" 5)" \
    'BEGIN { printf "%-22s %10.1f %10.1f %10.1f %10.1f\n", n, ms, r/1024, p/1024, a/1024 }'
done
for reference in bare text; do
  awk -v ref="$reference" -v om="$(column orvalis 2)" -v bm="$(column "$reference" 2)" \
    -v orss="$(column orvalis 3)" -v brss="$(column "$reference" 3)" \
    -v opss="$(column orvalis 4)" -v bpss="$(column "$reference" 4)" 'BEGIN {
    printf "orvalis beside %s: start %.2f times, memory %.1f MiB more Rss (%.1f MB), %.1f MiB more Pss\n",
      ref, om / bm, (orss - brss) / 1024, (orss - brss) * 1.024 / 1000, (opss - bpss) / 1024
  }'
done
# The ratio of each round, for the spread that the load of the machine gives.
awk '$1 == "orvalis" { o[++no] = $2 } $1 == "bare" { b[++nb] = $2 }
  END { lo = 1e9; hi = 0
        for (i = 1; i <= no; ++i) { r = o[i] / b[i]; if (r < lo) lo = r; if (r > hi) hi = r }
        printf "start beside the bare window, round by round: %.2f to %.2f\n", lo, hi }' "$results"
