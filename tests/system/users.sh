# Shared by the system tests that run Orvalis as users other than root; sourced, not run.
# A private display that every user may reach, unused user ids with temporary homes of their
# own, and a way to run a command as one of them with a clean environment. Everything goes
# when the test ends; $work is the test's temporary folder.

users_session_start() {
  work=$(mktemp -d)
  chmod 0755 "$work"
  trap users_session_end EXIT
  # -ac: the users are not root, and the display is private to this test.
  Xvfb -displayfd 3 -ac -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" \
    2>/dev/null &
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
  user_ids=()
  # The sanitizers' suppressions may sit in a checkout that other users cannot enter (a home of
  # mode 0700): the users read a copy in the test's own folder.
  if [[ "${LSAN_OPTIONS:-}" =~ suppressions=([^:]*) ]]; then
    install -m 0644 "${BASH_REMATCH[1]}" "$work/lsan.supp"
    LSAN_OPTIONS=${LSAN_OPTIONS/"suppressions=${BASH_REMATCH[1]}"/suppressions=$work/lsan.supp}
    export LSAN_OPTIONS
  fi
}

# Ends what the test started that still runs (its users' programs are its own jobs: env and
# setpriv run them in their own process), then removes its folder.
users_session_end() {
  local live
  live=$(jobs -p)
  [ -z "$live" ] || kill $live 2>/dev/null || true
  sleep 0.3
  live=$(jobs -p)
  [ -z "$live" ] || kill -9 $live 2>/dev/null || true
  [ -z "${users_cleanup:-}" ] || $users_cleanup
  rm -rf "$work"
}

# users_add VAR: takes a user id that no account, group and process has, makes its home
# "$work/home-ID" (its own, mode 0700) and stores the id in VAR.
users_add() {
  local id
  for _ in $(seq 200); do
    id=$((60000 + RANDOM % 5000))
    getent passwd "$id" >/dev/null && continue
    getent group "$id" >/dev/null && continue
    pgrep -U "$id" >/dev/null && continue
    [[ " ${user_ids[*]} " == *" $id "* ]] && continue
    user_ids+=("$id")
    install -d -o "$id" -g "$id" -m 0700 "$work/home-$id" "$work/home-$id/run"
    printf -v "$1" '%s' "$id"
    return 0
  done
  fail "found no unused user id"
}

users_home() { echo "$work/home-$1"; }

# as_user ID COMMAND...: runs COMMAND as the user, with only the variables that a desktop
# session gives a program (the sanitizers' options too, for a sanitizer build). It takes the
# place of the shell that calls it, so that a program started with "as_user ... &" is that
# job itself: call it in the background or in a subshell, "$(as_user ...)" or "(as_user ...)".
as_user() {
  local id=$1
  shift
  exec env -i HOME="$work/home-$id" USER="user$id" PATH=/usr/local/bin:/usr/bin:/bin \
    LC_ALL=C.UTF-8 DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$work/home-$id/run" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    setpriv --reuid="$id" --regid="$id" --clear-groups -- "$@"
}

# The main windows of the program on the display, whoever runs it; the tray icon's window
# is small.
main_windows() {
  local id width
  for id in $(xdotool search --onlyvisible --classname '^orvalis$' 2>/dev/null); do
    width=$(xdotool getwindowgeometry "$id" 2>/dev/null | awk -F'[ x]+' '/Geometry/ { print $3 }')
    [ "${width:-0}" -ge 400 ] && echo "$id"
  done
}
window_count() { main_windows | wc -l; }
has_windows() { [ "$(window_count)" -ge "$1" ]; }

# wait_for SECONDS COMMAND...: until COMMAND succeeds.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# ends PID SECONDS: whether the process ends within that time.
ends_within() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# setting FILE KEY: the key's value in an INI file.
setting() { sed -n "s/^$2=//p" "$1" | tr -d '\r'; }

at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }

fail() {
  echo "FAIL: $*"
  local log
  for log in "${work:-/nonexistent}"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; cat "$log"; }
  done
  exit 1
}
