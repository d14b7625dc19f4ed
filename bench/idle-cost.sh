#!/usr/bin/env bash
# idle-cost.sh ORVALIS BARE_WINDOW [SECONDS [SAVE_INTERVAL]]
# The CPU time and peak memory of Orvalis left alone for SECONDS (default 60) on a virtual
# display, measured side by side, in the same run, with a bare Qt window that updates one
# label once a second (bench/BareWindow.cpp) and with nload, a monitor from Debian that
# refreshes once a second. Runs as root in a network namespace of its own with a loopback
# and two veth links that carry a little traffic. SAVE_INTERVAL sets the program's SaveInterval
# (default: its own, 300 s). With ORVALIS_IDLE_LOOPBACK=1 the loopback, the adapter shown,
# carries traffic too: its figures and totals change every second, and each periodic save
# writes.
set -euo pipefail
orvalis=$1
bare=$2
seconds=${3:-60}
save_interval=${4:-}

if [ "${ORVALIS_IN_NETNS:-0}" != 1 ]; then
  exec env ORVALIS_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
for tool in Xvfb nload script; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done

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
unshare -n sleep $((seconds + 60)) &
peer=$!
pids+=("$peer")
sleep 0.2
for n in 1 2; do
  ip link add "veth$n" type veth peer name "peer$n"
  ip link set "peer$n" netns "$peer"
  ip addr add "10.$n.0.1/24" dev "veth$n"
  ip link set "veth$n" up
  nsenter -t "$peer" -n ip addr add "10.$n.0.2/24" dev "peer$n"
  nsenter -t "$peer" -n ip link set "peer$n" up
done
ping -q -i 0.5 10.1.0.2 >/dev/null 2>&1 &
pids+=($!)
if [ "${ORVALIS_IDLE_LOOPBACK:-0}" = 1 ]; then
  ping -q -i 0.5 127.0.0.1 >/dev/null 2>&1 &
  pids+=($!)
fi

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR="$work"

# Orvalis from a copy beside a settings file of its own, with the logon entry off.
mkdir "$work/orvalis"
cp "$orvalis" "$work/orvalis/orvalis"
cp "$(dirname "$orvalis")/orvalis-window.so" "$(dirname "$orvalis")/orvalis-metrics.so" \
  "$work/orvalis/"
printf '[General]\nAutoExec=0\n%s' "${save_interval:+SaveInterval=$save_interval
}" >"$work/orvalis/config.ini"
"$work/orvalis/orvalis" >/dev/null 2>&1 &
orvalis_pid=$!
pids+=("$orvalis_pid")
"$bare" >/dev/null 2>&1 &
bare_pid=$!
pids+=("$bare_pid")
# nload draws on a terminal: give it one, and let it refresh once a second.
TERM=xterm script -qfc "nload -t 1000 veth1" /dev/null >/dev/null 2>&1 &
pids+=($!)
sleep 1
nload_pid=$(pgrep -n -x nload)

# CPU time in nanoseconds over all the threads of a process (the scheduler's own count, far
# finer than the clock ticks of /proc/PID/stat).
ticks() { cat /proc/"$1"/task/*/schedstat | awk '{ sum += $1 } END { printf "%d\n", sum }'; }
peak_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

sleep 5 # let each settle after its start
declare -A start
for p in "$orvalis_pid" "$bare_pid" "$nload_pid"; do start[$p]=$(ticks "$p"); done
sleep "$seconds"
hz=1000000000
printf '%-22s %12s %14s %12s\n' program "cpu %" "cpu s/60 s" "peak MiB"
declare -A cpu
for entry in "orvalis:$orvalis_pid" "bare Qt window:$bare_pid" "nload:$nload_pid"; do
  name=${entry%%:*}
  p=${entry##*:}
  used=$(( $(ticks "$p") - ${start[$p]} ))
  cpu[$name]=$used
  awk -v n="$name" -v u="$used" -v hz="$hz" -v s="$seconds" -v m="$(peak_kib "$p")" \
    'BEGIN { printf "%-22s %12.3f %14.3f %12.1f\n", n, 100 * u / hz / s, 60 * u / hz / s, m / 1024 }'
done
awk -v o="${cpu[orvalis]}" -v b="${cpu[bare Qt window]}" -v n="${cpu[nload]}" 'BEGIN {
  printf "ratio orvalis / bare Qt window: %s\n", (b > 0 ? sprintf("%.2f", o / b) : "n/a (bare used no tick)")
  printf "ratio orvalis / nload:          %s\n", (n > 0 ? sprintf("%.2f", o / n) : "n/a (nload used no tick)")
}'
