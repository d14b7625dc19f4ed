#!/usr/bin/env bash
# session.sh ORVALIS_BINARY SCRIPT [ARGS...]
# Runs one of the Python scripts beside it against the real program: on a private virtual
# display, with a private D-Bus session that starts an accessibility bus of its own, under
# Debian's Python (pyatspi comes from Debian). The script finds an Orvalis copy in
# $ORVALIS_WORK/bin; everything goes when the script ends. Exits 77 (skipped) when a tool is
# missing.
set -euo pipefail
binary=$1
script=$2
shift 2
python=/usr/bin/python3
for tool in Xvfb xdotool import dbus-run-session ip nsenter ping "$python"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
"$python" -c 'import pyatspi' 2>/dev/null || { echo "skipped: pyatspi is missing"; exit 77; }
# The accessibility bus is started on demand by the session bus.
[ -x /usr/libexec/at-spi-bus-launcher ] || { echo "skipped: at-spi2-core is missing"; exit 77; }

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../desktop-session.sh"
orvalis_session_start
export ORVALIS_WORK=$work
# The buses' own chatter goes to a log; the script writes its findings to standard output.
dbus-run-session -- "$python" "$here/$script" "$@" 2>"$work/bus.log"
