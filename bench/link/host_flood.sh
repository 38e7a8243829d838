#!/usr/bin/env bash
# Floods the real moravel-host on loopback from 127.0.0.2 (strangers' handshakes, wrong
# pairing codes, idle sockets) while a paired phone on 127.0.0.1 says hello over and over;
# prints the hello latency (p50, p99, max) and the host's resident memory (start, peak, final).
# Then strangers stall pairing handshakes from other addresses while phones pair, and one
# phone queues chat requests on a host with a model while another phone chats.
#   MORAVEL_FLOOD_COUNT  handshakes per flood (default 20000)
#   MORAVEL_FLOOD_ROUNDS  the rounds to run (default "strangers wrong-code idle deep stalled-pairing queue")
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rounds=" ${MORAVEL_FLOOD_ROUNDS:-strangers wrong-code idle deep stalled-pairing queue} "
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
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  [ -n "${queue_pid:-}" ] && kill "$queue_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$root"
}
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

# One phone sends 10,000 chat requests without waiting while another phone chats, on a second
# host whose catalog's first chat model is a tiny generated one that writes without end (the
# model only has to be there: the round measures the host, not the model). Goal: the host grows
# by less than 64 MiB, and the other phone's times stay those without the flood.
#   MORAVEL_FLOOD_REQUESTS  requests (default 10000)
#   MORAVEL_FLOOD_REQUEST_BYTES  prompt bytes of each (default 65536)
queue_round() {
  local q="$root/queue" fixture="$build/tests/fixtures/moravel-make-fixture"
  [ -x "$fixture" ] || { echo "host_flood: $fixture is not built" >&2; return 1; }
  mkdir -p "$q/prefix/bin" "$q/prefix/share/moravel-host" "$q/models" "$q/config/MoravelHost" "$q/data" "$q/state"
  ln "$host" "$q/prefix/bin/moravel-host" 2>/dev/null || cp "$host" "$q/prefix/bin/moravel-host"
  cp -r "$repo/resources/." "$q/prefix/share/moravel-host/"
  local model
  model="$(python3 - "$q/prefix/share/moravel-host/ModelManifest.json" "$q/models" "$fixture" <<'PY'
import hashlib, json, subprocess, sys
manifest_path, models, fixture = sys.argv[1:4]
manifest = json.load(open(manifest_path))
entry = next(m for m in manifest["models"] if m["id"] == "moravel-speed")
weights = f"{models}/{entry['filename']}"
subprocess.run([fixture, "scripted", weights, "--loop", "a", "b"], check=True, stdout=subprocess.DEVNULL)
data = open(weights, "rb").read()
entry["bytes"] = entry["minimumAvailableBytes"] = len(data)
entry["sha256"] = hashlib.sha256(data).hexdigest()
entry.pop("projector", None)
json.dump(manifest, open(manifest_path, "w"), indent=2)
print(entry["id"])
PY
)" || return 1
  local qport
  qport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  printf '{"Port": %s, "ModelsDirectory": "%s"}\n' "$qport" "$q/models" >"$q/config/MoravelHost/settings.json"
  XDG_CONFIG_HOME="$q/config" XDG_DATA_HOME="$q/data" XDG_STATE_HOME="$q/state" \
    env -u DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
    "$q/prefix/bin/moravel-host" --headless 2>"$q/host.err" &
  queue_pid=$!
  for _ in $(seq 100); do grep -q "pairing code" "$q/host.err" 2>/dev/null && break; sleep 0.1; done
  local qid used="" phone_dir qcode
  qid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["HostID"])' "$q/config/MoravelHost/settings.json")"
  for phone_dir in flooder other; do
    for _ in $(seq 100); do
      qcode="$(sed -n 's/^pairing code \([0-9]\{6\}\)$/\1/p' "$q/host.err" | tail -1)"
      [ -n "$qcode" ] && [ "$qcode" != "$used" ] && break
      sleep 0.2
    done
    used="$qcode"
    "$phone" pair --host 127.0.0.1 --port "$qport" --code "$qcode" --host-id "$qid" --state "$q/$phone_dir" >/dev/null \
      || return 1
  done
  ${MORAVEL_FLOOD_WRAP:-} "$flood" --port "$qport" --state "$q/flooder" --other "$q/other" --pid "$queue_pid" \
    --mode queue --count "${MORAVEL_FLOOD_REQUESTS:-10000}" --model "$model" \
    --bytes "${MORAVEL_FLOOD_REQUEST_BYTES:-65536}"
}

status=0
for mode in strangers wrong-code idle; do
  [[ "$rounds" == *" $mode "* ]] || continue
  n="$count"
  [ "$mode" = idle ] && n=2000
  ${MORAVEL_FLOOD_WRAP:-} "$flood" --port "$port" --state "$root/phone" --host-id "$host_id" --pid "$host_pid" --mode "$mode" --count "$n" \
    || status=1
done
# Eight connections send messages of nothing but brackets, each as large as a message may be,
# at once, three times over. Goal: the host grows by less than 2.5 times the bytes in flight.
if [[ "$rounds" == *" deep "* ]]; then
  ${MORAVEL_FLOOD_WRAP:-} "$flood" --port "$port" --state "$root/phone" --pid "$host_pid" --mode deep --count 3 \
    || status=1
fi
if [[ "$rounds" == *" stalled-pairing "* ]]; then stalled_pairing_round || status=1; fi
queue_pid=""
if [[ "$rounds" == *" queue "* ]]; then queue_round || status=1; fi
[ -n "$queue_pid" ] && kill "$queue_pid" 2>/dev/null
exit "$status"
