#!/usr/bin/env bash
# on-virtual-display.sh PROGRAM SCREENSHOT [ARGS...]
# Runs PROGRAM on a private Xvfb display, saves a screenshot of its window after a few seconds
# and keeps it running until interrupted.
set -euo pipefail
program=$1
shot=$2
shift 2

fdfile=$(mktemp)
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp -noreset 4>"$fdfile" &
xvfb=$!
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -f "$fdfile"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for _ in $(seq 50); do
  [ -s "$fdfile" ] && break
  sleep 0.1
done
[ -s "$fdfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fdfile")"
# Qt wants a private runtime folder; a root shell without a desktop session has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
fi
echo "Virtual display $DISPLAY"

"$program" "$@" &
app=$!

window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^Orvalis$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  kill -0 "$app" 2>/dev/null || { wait "$app"; exit $?; }
  sleep 0.1
done
if [ -n "$window" ]; then
  sleep "${ORVALIS_SHOT_DELAY:-3}" # let a few polls fill the page
  import -window "$window" "$shot"
  echo "Screenshot of the window: $shot"
else
  echo "No Orvalis window appeared on $DISPLAY" >&2
fi
[ "${ORVALIS_EXIT_AFTER_SHOT:-0}" = 1 ] && exit 0
echo "Orvalis runs on $DISPLAY; press Ctrl+C to end it."
wait "$app"
