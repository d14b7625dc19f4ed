#!/usr/bin/env bash
# in-netns.sh COMMAND [ARGS...]: runs COMMAND as root in a fresh network namespace with its
# loopback up. Exits 77 (skipped) when that is not possible here.
set -u
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "skipped: needs root and unshare for a network namespace"
  exit 77
fi
if ! unshare -n true 2>/dev/null; then
  echo "skipped: this machine refuses a new network namespace"
  exit 77
fi
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
