#!/usr/bin/env bash
# cli_test.sh ORVALIS_BINARY VERSION
# The command line of the real program, without a display: --help and --version print to
# standard output and exit 0, even while the user's copy holds the single-instance name; a
# bad option or an argument prints the usage to standard error and exits 2. A plain start
# while the name is held ends at once with status 0 and says so, so the name is the user's:
# "Orvalis-" and the user's id. Runs in a network namespace of its own (in-netns.sh), where the name is
# private to the test.
set -euo pipefail
binary=$1
version=$2
work=$(mktemp -d)
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# No display of any kind, and Qt left to its own choice.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# run ARGS...: the program's status, standard output and standard error in $status, $out, $err.
run() {
  status=0
  timeout 10 "$binary" "$@" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# The user's copy, as far as the guard sees it: a process that holds the name.
python3 - "Orvalis-$(id -u)" "$work/held" <<'PY' &
import os, socket, sys, time
holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
holder.bind("\0" + sys.argv[1])
holder.listen(8)
open(sys.argv[2], "w").close()
time.sleep(60)
PY
holder=$!
for _ in $(seq 50); do [ -e "$work/held" ] && break; sleep 0.1; done
[ -e "$work/held" ] || fail "could not hold the name"

for option in --help -h; do
  run "$option"
  [ "$status" -eq 0 ] || fail "$option exited $status: $err"
  [[ "$out" == "Usage: orvalis [options]"* ]] || fail "$option printed: $out"
  [[ "$out" == *"--version"* ]] || fail "$option names no --version: $out"
  [ -z "$err" ] || fail "$option wrote to standard error: $err"
done
echo "ok: --help prints the usage to standard output and exits 0"

for arguments in --version -v "-platform offscreen --version"; do
  # shellcheck disable=SC2086
  run $arguments
  [ "$status" -eq 0 ] && [ "$out" = "orvalis $version" ] && [ -z "$err" ] \
    || fail "$arguments: status $status, printed '$out', '$err'"
done
echo "ok: --version prints 'orvalis $version' and exits 0"

for arguments in --bogus "-x" "extra" "-platform" "--help --bogus"; do
  # shellcheck disable=SC2086
  run $arguments
  [ "$status" -eq 2 ] || fail "$arguments exited $status"
  [ -z "$out" ] || fail "$arguments wrote to standard output: $out"
  [[ "$err" == "orvalis: "*"Usage: orvalis [options]"* ]] || fail "$arguments printed: $err"
done
run --bogus
[[ "$err" == "orvalis: Unknown option 'bogus'."* ]] || fail "--bogus printed: $err"
echo "ok: a bad option or an argument prints the usage to standard error and exits 2"

# Without a display, a start that went past the guard would end at Qt's failure to open one.
run
[ "$status" -eq 0 ] && [ -z "$out" ] \
  && [ "$err" = "orvalis: Orvalis already runs for this user; this start ends" ] \
  || fail "a start while the user's name is held: status $status, printed '$out$err'"
echo "ok: a start while the user's name (Orvalis-$(id -u)) is held ends at once with status 0"
