#!/usr/bin/env bash
# settings_run_test.sh ORVALIS_BINARY
# The real program keeps its totals across runs: traffic sent while it runs (on the loopback,
# the first adapter and so the one shown) is in config.ini after a close by Alt+F4 under a
# window manager; a second run adds to it; a third run ended by SIGTERM, as a system shutdown
# ends it, stores its totals too. Runs in a network namespace of its own (in-netns.sh).
set -euo pipefail
binary=$1
for tool in Xvfb xdotool icewm ping; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
source "$(dirname "$0")/desktop-session.sh"
orvalis_session_start
icewm >/dev/null 2>&1 &
sleep 1

total() { sed -n "s/^$1=//p" "$work/bin/config.ini" | tr -d '\r'; }

# The outer geometry (the window manager's frame) of the main window: x y width height.
frame_geometry() {
  local id parent root
  id=$(orvalis_main_window)
  while :; do
    read -r root parent < <(xwininfo -tree -id "$id" |
      awk '/Root window id/ { r = $4 } /Parent window id/ { p = $4 } END { print r, p }')
    [ "$parent" = "$root" ] && break
    id=$parent
  done
  xwininfo -id "$id" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
    /Width:/ { w = $2 } /Height:/ { h = $2 } END { print x, y, w, h }'
}

# One run: start, let it count the pings, end it the given way; the totals afterwards.
run() {
  local how=$1
  orvalis_start
  wait_for orvalis_main_window || fail "no window"
  sleep 2 # the first poll, which meets the adapters, comes a second after the start
  read -r frame_x frame_y frame_w frame_h < <(frame_geometry)
  # 40 echo requests of 1000 octets, each answered: at least 80,000 octets each way.
  ping -q -c 40 -i 0.02 -s 1000 127.0.0.1 >/dev/null
  sleep 2.5 # a poll to count them, and a scope step to carry them into the totals
  case $how in
    alt-f4)
      xdotool windowactivate --sync "$(orvalis_main_window)" key --clearmodifiers alt+F4
      ;;
    sigterm)
      kill -TERM "$orvalis"
      ;;
  esac
  for _ in $(seq 100); do kill -0 "$orvalis" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$orvalis" 2>/dev/null && fail "the program did not end after $how"
  wait "$orvalis" || fail "the program ended with an error after $how"
  [ -f "$work/bin/config.ini" ] || fail "no settings file after $how"
  echo "after $how: TotalDownload=$(total TotalDownload) TotalUpload=$(total TotalUpload)"
}

at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }

orvalis_settings AutoExec=0
run alt-f4
# The first start is centred by the outer size, frame included: 1024 x 768 screen.
[ "$frame_h" -gt 370 ] || fail "no frame around the window: $frame_w x $frame_h"
[ "$frame_y" -eq $((768 / 2 - frame_h / 2)) ] && [ "$frame_x" -eq $((1024 / 2 - frame_w / 2)) ] ||
  fail "the frame is at $frame_x,$frame_y ($frame_w x $frame_h), not centred"
[ "$(total Top)" -eq "$frame_y" ] && [ "$(total Left)" -eq "$frame_x" ] ||
  fail "stored Top=$(total Top) Left=$(total Left), the frame was at $frame_x,$frame_y"
echo "ok: the first start is centred by the window's outer size, and stored so"
down1=$(total TotalDownload)
up1=$(total TotalUpload)
at_least "$down1" 80000 || fail "the first run stored $down1 octets received"
at_least "$up1" 80000 || fail "the first run stored $up1 octets sent"
echo "ok: a close stores the traffic of the run"

run alt-f4
at_least "$(total TotalDownload)" "$((down1 + 80000))" || fail "the second run did not add to the totals"
at_least "$(total TotalUpload)" "$((up1 + 80000))" || fail "the second run did not add to the totals"
down2=$(total TotalDownload)
echo "ok: a second run adds to them"

run sigterm
at_least "$(total TotalDownload)" "$((down2 + 80000))" || fail "SIGTERM did not store the run's totals"
echo "ok: a run ended by SIGTERM stores its totals too"
