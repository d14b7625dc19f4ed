#!/usr/bin/env bash
# binary_test.sh ORVALIS_BINARY
# The real program on a private virtual display: while one instance runs, a second start ends
# at once without a window; once the first has ended, a new start runs normally.
# Runs in a network namespace of its own (see in-netns.sh), so the single-instance name is
# private to this test.
set -euo pipefail
binary=$1

for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A copy beside a settings file of its own, with the logon registration off.
cp "$binary" "$work/orvalis"
printf '[General]\nAutoExec=0\n' >"$work/config.ini"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR="$work"

windows() { xdotool search --onlyvisible --name '^Orvalis$' 2>/dev/null | wc -l; }

wait_for_window() {
  for _ in $(seq 150); do
    [ "$(windows)" -ge 1 ] && return 0
    sleep 0.1
  done
  return 1
}

start() {
  "$work/orvalis" >"$work/orvalis.$1.log" 2>&1 &
  pids+=($!)
  echo $!
}

first=$(start first)
wait_for_window || { echo "FAIL: the first instance shows no window"; cat "$work"/orvalis.*.log; exit 1; }
echo "ok: the first instance runs with its window"

# The second start must end by itself, successfully and without a window of its own.
start_second=$(date +%s)
if ! timeout 10 "$work/orvalis" >"$work/orvalis.second.log" 2>&1; then
  echo "FAIL: the second instance did not end cleanly at once"
  exit 1
fi
echo "ok: the second instance ended after $(( $(date +%s) - start_second )) s"
[ "$(windows)" -eq 1 ] || { echo "FAIL: $(windows) windows after the second start"; exit 1; }
[ ! -s "$work/orvalis.second.log" ] || { echo "FAIL: the second instance printed:"; cat "$work/orvalis.second.log"; exit 1; }
kill -0 "$first" || { echo "FAIL: the first instance ended"; exit 1; }
echo "ok: one window, the first instance unaffected"

# Ended even without a chance to clean up: the kernel frees the name with the process.
kill -9 "$first"
wait "$first" 2>/dev/null || true
for _ in $(seq 50); do [ "$(windows)" -eq 0 ] && break; sleep 0.1; done

third=$(start third)
wait_for_window || { echo "FAIL: a start after the first had ended shows no window"; cat "$work/orvalis.third.log"; exit 1; }
kill -0 "$third" || { echo "FAIL: the new instance ended"; exit 1; }
echo "ok: a start after the first has ended runs normally"
