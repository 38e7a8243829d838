#!/usr/bin/env bash
# A soak of the whole host: 20 paired phones chat, count, look, draw, attach, cancel and drop at
# random against the real moravel-host on loopback, strangers flood it from other loopback
# addresses, and it is killed with SIGKILL and restarted every five minutes. Prints the table of
# requests, latencies, crashes, memory and descriptors; fails when anything was lost or hung.
#   bench/host/soak.sh [MINUTES]   default MORAVEL_SOAK_MINUTES, else 30
#   MORAVEL_SOAK_PHONES  phones (default 20)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${MORAVEL_BUILD_DIR:-$repo/build/default}"
minutes="${1:-${MORAVEL_SOAK_MINUTES:-30}}"
for program in "$build/src/host/moravel-host" "$build/bench/host/moravel-soak"; do
  [ -x "$program" ] || { echo "soak: $program is not built" >&2; exit 1; }
done
# Its own temporary folders, inside the benchmarks' scratch folder when there is one.
export TMPDIR="${MORAVEL_BENCH_SCRATCH:-${TMPDIR:-/tmp}}"
exec "$build/bench/host/moravel-soak" --host "$build/src/host/moravel-host" --resources "$repo/resources" \
  --seconds "$(python3 -c "print(int(float('$minutes') * 60))")" --round-seconds 60 --kill-every 300 \
  --phones "${MORAVEL_SOAK_PHONES:-20}"
