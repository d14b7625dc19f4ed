#!/usr/bin/env bash
# The longer run recorded in fuzz/README.md: each target for ten minutes (about half an hour
# in all), with everything else as in the suite's run. ORVALIS_FUZZ_SECONDS changes the time.
set -euo pipefail
export ORVALIS_FUZZ_SECONDS=${ORVALIS_FUZZ_SECONDS:-600}
exec "$(dirname "$0")/run-in-suite.sh"
