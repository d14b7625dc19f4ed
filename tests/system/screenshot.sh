#!/usr/bin/env bash
# screenshot.sh ORVALIS_BINARY OUTPUT.png
# Shows the running adapter page as a user sees it: in a network namespace of its own with
# a loopback and two veth links that carry real traffic, on a virtual display.
# Run as root. Not part of the suite: it makes a picture to look at.
set -euo pipefail
binary=$1
shot=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${ORVALIS_IN_NETNS:-0}" != 1 ]; then
  exec env ORVALIS_IN_NETNS=1 unshare -n -- "$0" "$@"
fi

ip link set lo up
# The far ends live in a second namespace, held by a sleeping process, so that what is sent
# really crosses the links.
unshare -n sleep 60 &
peer=$!
trap 'kill $peer 2>/dev/null || true' EXIT
sleep 0.2
for n in 1 2; do
  ip link add "veth$n" type veth peer name "peer$n"
  ip link set "peer$n" netns "$peer"
  ip link set "veth$n" address "02:00:5e:10:00:0$n"
  ip addr add "10.$n.0.1/24" dev "veth$n"
  ip link set "veth$n" up
  nsenter -t "$peer" -n ip addr add "10.$n.0.2/24" dev "peer$n"
  nsenter -t "$peer" -n ip link set "peer$n" up
done
ip link set veth1 alias "uplink to the lab switch"
nsenter -t "$peer" -n ip link set lo up

# A steady trickle on each link, and some on the loopback.
ping -q -i 0.2 -s 1400 10.1.0.2 >/dev/null 2>&1 &
ping -q -i 0.5 -s 200 10.2.0.2 >/dev/null 2>&1 &
ping -q -i 0.3 127.0.0.1 >/dev/null 2>&1 &

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
ORVALIS_EXIT_AFTER_SHOT=1 ORVALIS_SHOT_DELAY=${ORVALIS_SHOT_DELAY:-5} \
  "$root/scripts/on-virtual-display.sh" "$binary" "$shot"
kill %2 %3 %4 2>/dev/null || true
