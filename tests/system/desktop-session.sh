# Shared by the system tests of the real binary; sourced, not run.
# A private virtual display, an Orvalis copy beside a settings file of its own, and helpers
# to find its windows. Everything goes when the test ends.

orvalis_session_start() {
  work=$(mktemp -d)
  session_pids=()
  trap orvalis_session_end EXIT
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
  session_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  # Qt wants a private runtime folder; the logon entry must never reach the real one.
  export XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config"
  mkdir -p "$work/bin"
  cp "$binary" "$work/bin/orvalis"
}

orvalis_session_end() {
  for p in "${session_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  for p in "${session_pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# orvalis_settings LINES...: the settings file the next start reads.
orvalis_settings() {
  printf '%s\n' '[General]' "$@" >"$work/bin/config.ini"
}

# Starts the copy; its pid in $orvalis.
orvalis_start() {
  "$work/bin/orvalis" >>"$work/orvalis.log" 2>&1 &
  orvalis=$!
  session_pids+=("$orvalis")
}

# The main window (the tray icon's window belongs to the program too, but is small).
orvalis_main_window() {
  local id
  for id in $(xdotool search --onlyvisible --classname '^orvalis$' 2>/dev/null); do
    local width
    width=$(xdotool getwindowgeometry "$id" 2>/dev/null | awk -F'[ x]+' '/Geometry/ { print $3 }')
    [ "${width:-0}" -ge 400 ] && { echo "$id"; return 0; }
  done
  return 1
}

orvalis_tray_window() {
  local id
  for id in $(xdotool search --onlyvisible --classname '^orvalis$' 2>/dev/null); do
    local width
    width=$(xdotool getwindowgeometry "$id" 2>/dev/null | awk -F'[ x]+' '/Geometry/ { print $3 }')
    [ "${width:-999}" -lt 100 ] && { echo "$id"; return 0; }
  done
  return 1
}

# wait_for COMMAND...: up to 15 s for COMMAND to succeed.
wait_for() {
  for _ in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

fail() {
  echo "FAIL: $*"
  [ -f "$work/orvalis.log" ] && cat "$work/orvalis.log"
  exit 1
}
