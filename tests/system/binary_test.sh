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
source "$(dirname "$0")/desktop-session.sh"
orvalis_session_start

# Main windows of the program, of any instance.
windows() {
  local id width count=0
  for id in $(xdotool search --onlyvisible --classname '^orvalis$' 2>/dev/null); do
    width=$(xdotool getwindowgeometry "$id" 2>/dev/null | awk -F'[ x]+' '/Geometry/ { print $3 }')
    [ "${width:-0}" -ge 400 ] && count=$((count + 1))
  done
  echo "$count"
}

orvalis_settings AutoExec=0
orvalis_start
first=$orvalis
wait_for orvalis_main_window || fail "the first instance shows no window"
echo "ok: the first instance runs with its window"

# The second start must end by itself, successfully and without a window of its own.
start_second=$(date +%s)
timeout 10 "$work/bin/orvalis" >"$work/second.log" 2>&1 || fail "the second instance did not end cleanly at once"
echo "ok: the second instance ended after $(($(date +%s) - start_second)) s"
[ "$(windows)" -eq 1 ] || fail "$(windows) windows after the second start"
[ "$(cat "$work/second.log")" = "orvalis: Orvalis already runs for this user; this start ends" ] \
  || fail "the second instance printed: $(cat "$work/second.log")"
kill -0 "$first" || fail "the first instance ended"
echo "ok: one window, the first instance unaffected"

# Ended even without a chance to clean up: the kernel frees the name with the process.
kill -9 "$first"
wait "$first" 2>/dev/null || true
for _ in $(seq 50); do [ "$(windows)" -eq 0 ] && break; sleep 0.1; done

orvalis_start
wait_for orvalis_main_window || fail "a start after the first had ended shows no window"
kill -0 "$orvalis" || fail "the new instance ended"
echo "ok: a start after the first has ended runs normally"
