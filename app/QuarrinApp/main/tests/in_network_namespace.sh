#!/bin/sh
# Runs a command in a network namespace of its own with loopback up, so that it may add links
# and listen on fixed ports without touching the machine's. As root (as CI runs) with
# `unshare -n`, else in a user namespace. Exit 77 when neither is possible (1 under CI=true).
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "no network namespace can be made here" >&2
[ "$CI" = true ] && exit 1
exit 77
