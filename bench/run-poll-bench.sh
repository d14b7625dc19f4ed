#!/usr/bin/env bash
# run-poll-bench.sh BENCH_POLL [REPETITIONS]
# As root: for 1, 101 and 1001 links (lo plus veth pairs), makes a network namespace of its own
# holding that many links and runs BENCH_POLL inside it; the namespace and its links go with
# it. The benchmarks over a table of their own (the new tab among 10 or 2000) run once, with the
# single link. Prints one table of the medians (wall time per read or poll) and their ratios.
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
  filter=.
  if [ "$links" -ne 1 ]; then
    filter='^BM_(CountersFloor|SteadyInterfaceTable|FirstInterfaceTable|SteadyPoll|FirstPoll)$'
  fi
  echo "== $links links" >&2
  # The pairs are made in one ip process; bench_poll then checks that the count is right.
  unshare -n -- bash -c '
    set -euo pipefail
    ip link set lo up
    for ((i = 0; i < $1; i++)); do echo "link add orvb$i type veth peer name orvp$i"; done \
      | ip -batch -
    [ "$(ip -o link | wc -l)" -eq "$2" ] || { echo "expected $2 links" >&2; exit 1; }
    exec "$3" --benchmark_repetitions="$4" --benchmark_report_aggregates_only=true \
      --benchmark_format=csv --benchmark_filter="$5"
  ' run-poll-bench "$pairs" "$links" "$bench" "$repetitions" "$filter" 2>/dev/null \
    | awk -F, -v links="$links" '/_median"?,/ { gsub(/"/, "", $1); print links, $1, $3 }' \
    >>"$results"
done

# One row per benchmark and size; a ratio is the median against the reference beside it.
awk '
  { sub(/_median$/, "", $2); median[$1, $2] = $3 }
  function fmt(us) {
    if (us >= 10000) return sprintf("%.1f ms", us / 1000)
    return sprintf(us >= 100 ? "%.0f us" : "%.1f us", us)
  }
  function row(name, size, value, reference, against) {
    if (against == "") printf "| %s | %s | %s | | |\n", name, size, fmt(value)
    else printf "| %s | %s | %s | %s: %s | %.2f |\n", name, size, fmt(value), reference,
      fmt(against), value / against
  }
  END {
    print "| benchmark | size | median | reference | ratio |"
    print "|---|---|---|---|---|"
    split("1 101 1001", sizes, " ")
    for (i = 1; i <= 3; i++) {
      n = sizes[i]; size = n (n == 1 ? " link" : " links")
      if (!((n, "BM_CountersFloor") in median)) continue
      floor = median[n, "BM_CountersFloor"]
      row("floor: RTM_GETSTATS dump", size, floor)
      row("steady GetInterfaceTable", size, median[n, "BM_SteadyInterfaceTable"], "floor", floor)
      row("steady poll", size, median[n, "BM_SteadyPoll"], "floor", floor)
      row("first GetInterfaceTable", size, median[n, "BM_FirstInterfaceTable"])
      row("first poll", size, median[n, "BM_FirstPoll"])
    }
    for (tabs = 10; tabs <= 2000; tabs += 1990) {
      if (!((1, "BM_NewTab/" tabs) in median)) continue
      steady = median[1, "BM_SteadyFakePoll/" tabs]; meeting = median[1, "BM_NewTab/" tabs]
      cost[tabs] = meeting - steady
      row("steady poll, own table", tabs " tabs", steady)
      row("poll meeting a new adapter", tabs " tabs", meeting, "steady poll", steady)
    }
    if ((10 in cost) && (2000 in cost))
      row("a new adapter (meeting - steady)", "2000 tabs", cost[2000], "10 tabs", cost[10])
  }' "$results"
