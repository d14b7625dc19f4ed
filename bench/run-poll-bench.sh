#!/usr/bin/env bash
# run-poll-bench.sh BENCH_POLL [REPETITIONS]
# As root: for 1, 101 and 1001 links (lo plus veth pairs), makes a network namespace of its own
# holding that many links and runs BENCH_POLL inside it; the namespace and its links go with
# it. Prints the median of each benchmark (wall time per read) and the ratio steady/floor.
set -euo pipefail
bench=${1:?usage: run-poll-bench.sh path/to/bench_poll [repetitions]}
repetitions=${2:-9}
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
  echo "run-poll-bench.sh needs root, unshare and ip (a network namespace per size)" >&2
  exit 1
fi
bench=$(realpath "$bench")
results=$(mktemp)
trap 'rm -f "$results"' EXIT

for links in 1 101 1001; do
  pairs=$(((links - 1) / 2))
  echo "== $links links" >&2
  # The pairs are made in one ip process; bench_poll then checks that the count is right.
  unshare -n -- bash -c '
    set -euo pipefail
    ip link set lo up
    for ((i = 0; i < $1; i++)); do echo "link add orvb$i type veth peer name orvp$i"; done \
      | ip -batch -
    [ "$(ip -o link | wc -l)" -eq "$2" ] || { echo "expected $2 links" >&2; exit 1; }
    exec "$3" --benchmark_repetitions="$4" --benchmark_report_aggregates_only=true \
      --benchmark_format=csv
  ' run-poll-bench "$pairs" "$links" "$bench" "$repetitions" 2>/dev/null \
    | awk -F, -v links="$links" '/_median"?,/ { gsub(/"/, "", $1); print links, $1, $3 }' \
    >>"$results"
done

# One line per size: the medians in microseconds and steady/floor.
awk '
  { sub(/_median$/, "", $2); median[$1, $2] = $3; sizes[$1] = 1 }
  END {
    printf "| links | floor | steady GetInterfaceTable | first GetInterfaceTable | steady/floor |\n"
    printf "|---|---|---|---|---|\n"
    for (n = 1; n <= 1001; n += 100) {
      if (n == 201) n = 1001
      if (!((n, "BM_CountersFloor") in median)) continue
      floor = median[n, "BM_CountersFloor"]; steady = median[n, "BM_SteadyInterfaceTable"]
      printf "| %d | %.1f us | %.1f us | %.1f us | %.2f |\n", n, floor, steady,
        median[n, "BM_FirstInterfaceTable"], steady / floor
    }
  }' "$results"
