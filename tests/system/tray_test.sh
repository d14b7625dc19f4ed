#!/usr/bin/env bash
# tray_test.sh ORVALIS_BINARY
# The real program with a real notification area (trayer) on a private virtual display:
# started minimised it shows no window, only its icon; a click on the icon shows the window;
# the icon comes back when the notification area is created again. Then, with a window
# manager that has a notification area of its own (icewm): minimising hides the window and
# keeps the icon, and "Stay On Top" keeps the window above another.
set -euo pipefail
binary=$1
for tool in Xvfb xdotool trayer icewm xprop xmessage; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
source "$(dirname "$0")/desktop-session.sh"
orvalis_session_start

start_tray() {
  trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
  tray=$!
  wait_for xdotool search --name '^panel$' || fail "trayer did not start"
  sleep 0.5 # its panel is up; the notification area's selection follows
}

start_tray
orvalis_settings AutoExec=0 StartMin=1
orvalis_start
wait_for orvalis_tray_window || fail "no icon in the notification area"
sleep 1
orvalis_main_window >/dev/null && fail "started minimised, yet a window shows"
echo "ok: started minimised: only the icon"

icon=$(orvalis_tray_window)
xdotool mousemove --window "$icon" 8 8 click 1
wait_for orvalis_main_window || fail "a click on the icon did not show the window"
echo "ok: a click on the icon shows the window"

# The notification area goes and comes back: the icon docks in the new one.
kill "$tray"
wait "$tray" 2>/dev/null || true
start_tray
wait_for orvalis_tray_window || fail "the icon did not come back to the new notification area"
icon=$(orvalis_tray_window)
xdotool mousemove --window "$icon" 8 8 click --repeat 2 --delay 80 1
wait_for orvalis_main_window || fail "a double click on the icon did not show the window"
echo "ok: the icon comes back with the notification area, and a double click shows the window"
kill "$orvalis"
wait "$orvalis" 2>/dev/null || true
kill "$tray"

# With a window manager that has a notification area of its own: minimising goes to the
# tray, and the topmost band.
icewm >/dev/null 2>&1 &
sleep 1
orvalis_settings AutoExec=0 OnTop=1 Top=100 Left=100
orvalis_start
wait_for orvalis_main_window || fail "no window with the window manager"
wait_for orvalis_tray_window || fail "no icon in the window manager's notification area"
xdotool windowminimize "$(orvalis_main_window)"
for _ in $(seq 50); do orvalis_main_window >/dev/null || break; sleep 0.1; done
orvalis_main_window >/dev/null && fail "minimising left the window up"
orvalis_tray_window >/dev/null || fail "minimising took the icon away"
echo "ok: minimising hides the window and keeps the icon"

icon=$(orvalis_tray_window)
xdotool mousemove --window "$icon" 8 8 click --repeat 2 --delay 80 1
wait_for orvalis_main_window || fail "a double click on the icon did not bring the window back"
echo "ok: and a double click brings it back"
main=$(orvalis_main_window)
xmessage -geometry 600x400+50+50 -name other "another window" >/dev/null 2>&1 &
wait_for xdotool search --onlyvisible --name '^other$' || fail "the other window did not show"
other=$(xdotool search --onlyvisible --name '^other$' | head -n1)
xdotool windowactivate "$other" 2>/dev/null || true
xdotool windowraise "$other"
sleep 1
# Stacking order from the bottom up: Orvalis must come after the other window.
stacking=$(xprop -root _NET_CLIENT_LIST_STACKING | tr -d ',' | cut -d'#' -f2)
position() {
  local i=0 id
  for id in $stacking; do
    [ $((id)) -eq $(($1)) ] && { echo "$i"; return; }
    i=$((i + 1))
  done
  echo -1
}
[ "$(position "$main")" -gt "$(position "$other")" ] || fail "the other window covers Orvalis ($stacking; Orvalis $main: $(xprop -id "$main" _NET_WM_STATE))"
echo "ok: with Stay On Top, Orvalis stays above another window raised over it"
