#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each for a bounded time from its
# committed seeds; fails when any target finds anything (a crash, a sanitizer report, a broken
# property, a leak, a time-out or running out of memory).
#   ORVALIS_FUZZ_SECONDS  time per target (default 15)
#   ORVALIS_FUZZ_JOBS     parallel build jobs (default 2)
#   ORVALIS_FUZZ_TARGETS  the targets to run (default all)
# New inputs go to a scratch copy of the corpus under build/fuzz, never to fuzz/corpus; what
# a target finds is written to build/fuzz/findings/<target>/, its output to
# build/fuzz/logs/<target>.log.
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

seconds=${ORVALIS_FUZZ_SECONDS:-15}
targets=${ORVALIS_FUZZ_TARGETS:-"fuzz_ini fuzz_number_text fuzz_netlink fuzz_desktop_entry"}
fuzz="$ORVALIS_ROOT/fuzz"
build="$ORVALIS_ROOT/build/fuzz"

orvalis_install_packages clang libclang-rt-14-dev llvm

echo "== Fuzz build"
CC=clang CXX=clang++ cmake -S "$ORVALIS_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVALIS_FUZZ=ON -DORVALIS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvalis_fuzzers -j "${ORVALIS_FUZZ_JOBS:-2}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for target in $targets; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  cp "$fuzz/corpus/$target"/* "$corpus"/
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$findings/")
  [ -f "$fuzz/dict/$target.dict" ] && options+=(-dict="$fuzz/dict/$target.dict")

  echo "== Fuzzing $target for ${seconds}s"
  if "$build/fuzz/$target" "${options[@]}" "$corpus" >"$log" 2>&1 \
    && [ -z "$(ls -A "$findings")" ]; then
    # libFuzzer's closing statistics: how many inputs it ran and what it reached.
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb):' "$log" \
      | sed 's/^stat::/  /' | tr '\n' ' '
    echo
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed 's/^/  /' || true
    echo "  $target: no finding"
  else
    tail -n 60 "$log"
    echo "  $target: FINDING, input kept in $findings, output in $log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "Fuzzing: no finding in $targets"
