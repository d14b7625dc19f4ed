# Shared by the system tests of the real binary; sourced, not run.
# A private virtual display, an Orvalis copy beside a settings file of its own, and helpers
# to find its windows. Everything goes when the test ends.

orvalis_session_start() {
  work=$(mktemp -d)
  trap orvalis_session_end EXIT
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  # Qt wants a private runtime folder; the logon entry must never reach the real one.
  export XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config"
  mkdir -p "$work/bin"
  cp "$binary" "$work/bin/orvalis"
  # The window's module and the metrics endpoint's, which the program loads from its own folder.
  cp "$(dirname "$binary")/orvalis-window.so" "$(dirname "$binary")/orvalis-metrics.so" \
    "$work/bin/"
}

# Ends what the test started that still runs: its own jobs, never a process that only
# reuses the number of one that has ended.
orvalis_session_end() {
  local live
  live=$(jobs -p)
  [ -z "$live" ] || kill $live 2>/dev/null || true
  sleep 0.2
  live=$(jobs -p)
  [ -z "$live" ] || kill -9 $live 2>/dev/null || true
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
}

# orvalis_window MIN MAX: the first visible window of the program whose width is
# at least MIN and less than MAX.
orvalis_window() {
  local id width
  for id in $(xdotool search --onlyvisible --classname '^orvalis$' 2>/dev/null); do
    width=$(xdotool getwindowgeometry "$id" 2>/dev/null | awk -F'[ x]+' '/Geometry/ { print $3 }')
    if [ "${width:-0}" -ge "$1" ] && [ "${width:-0}" -lt "$2" ]; then
      echo "$id"
      return 0
    fi
  done
  return 1
}
# The main window; the tray icon's window belongs to the program too, but is small.
orvalis_main_window() { orvalis_window 400 100000; }
orvalis_tray_window() { orvalis_window 1 100; }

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
