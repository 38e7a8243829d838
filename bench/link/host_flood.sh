#!/usr/bin/env bash
# Floods the real moravel-host on loopback from 127.0.0.2 (strangers' handshakes, wrong
# pairing codes, idle sockets) while a paired phone on 127.0.0.1 says hello over and over;
# prints the hello latency (p50, p99, max) and the host's resident memory (start, peak, final).
# Then strangers stall pairing handshakes from other addresses while phones pair.
#   MORAVEL_FLOOD_COUNT  handshakes per flood (default 20000)
set -euo pipefail
build="${MORAVEL_BUILD_DIR:-build/default}"
count="${MORAVEL_FLOOD_COUNT:-20000}"
host="$build/src/host/moravel-host"
phone="$build/src/cli/moravel-phone"
flood="$build/bench/link/moravel-host-flood"
for program in "$host" "$phone" "$flood"; do
  [ -x "$program" ] || { echo "host_flood: $program is not built" >&2; exit 1; }
done

root="$(mktemp -d)"
host_pid=""
cleanup() { [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$root"; }
trap cleanup EXIT
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
  XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/MoravelHost" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf '{"Port": %s}\n' "$port" >"$XDG_CONFIG_HOME/MoravelHost/settings.json"
# No session bus: the keys go to the private file, and nothing is advertised.
env -u DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
  "$host" --headless 2>"$root/host.err" &
host_pid=$!
for _ in $(seq 100); do grep -q "pairing code" "$root/host.err" 2>/dev/null && break; sleep 0.1; done
code="$(sed -n 's/^pairing code \([0-9]\{6\}\)$/\1/p' "$root/host.err" | tail -1)"
host_id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["HostID"])' \
  "$XDG_CONFIG_HOME/MoravelHost/settings.json")"
"$phone" pair --host 127.0.0.1 --port "$port" --code "$code" --host-id "$host_id" --state "$root/phone" >/dev/null

# Strangers at 127.0.0.2-6 keep stalling "pair" handshakes with a wrong key while phones on
# 127.0.0.1 pair with the right code, one every half second; each pairing's time is set
# against pairings without strangers. Goal: every pairing within 5 s.
#   MORAVEL_FLOOD_PAIRINGS  pairings under the stalls (default 20)
stalled_pairing_round() {
  ${MORAVEL_FLOOD_WRAP:-} "$flood" --port "$port" --host-id "$host_id" --mode stalled-pairing \
    --count "${MORAVEL_FLOOD_PAIRINGS:-20}" --codes "$root/host.err"
}

status=0
for mode in strangers wrong-code idle; do
  n="$count"
  [ "$mode" = idle ] && n=2000
  ${MORAVEL_FLOOD_WRAP:-} "$flood" --port "$port" --state "$root/phone" --host-id "$host_id" --pid "$host_pid" --mode "$mode" --count "$n" \
    || status=1
done
stalled_pairing_round || status=1
exit "$status"
