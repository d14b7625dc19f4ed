#!/usr/bin/env bash
# crash-settings.sh [KILLS] [BINARY]
# The long run of the settings file's crash test (tests/system/e2e/crash_settings.py): KILLS
# (1000 unless given) SIGKILLs of the real program at random moments around and inside the
# save that a SIGTERM starts, each followed by a check of config.ini. As root. Without BINARY
# it installs what is missing and uses the release build that ./run makes. Prints one line
# per kill and a summary; ORVALIS_CRASH_SEED repeats a run's kill moments, and
# ORVALIS_CRASH_PARALLEL sets how many run at once (4).
set -euo pipefail
source "$(dirname "$0")/common.sh"
kills=${1:-1000}
binary=${2:-}
if [ -z "$binary" ]; then
  orvalis_install_packages "${ORVALIS_PACKAGES[@]}"
  orvalis_build "$ORVALIS_ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DORVALIS_BUILD_TESTS=OFF
  binary="$ORVALIS_ROOT/build/release/orvalis"
fi
exec "$ORVALIS_ROOT/tests/system/in-netns.sh" "$ORVALIS_ROOT/tests/system/e2e/session.sh" \
  "$(realpath "$binary")" crash_settings.py "$kills" "${ORVALIS_CRASH_PARALLEL:-4}"
