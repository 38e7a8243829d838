# Sourced by the benchmarks that run the real moravel-host: a private home for the run, and the
# host laid out as installed with the catalog's speed model being the benchmark's model file.

# Makes $root (a scratch folder named after $1), points HOME and the XDG folders into it and
# removes it, with the host, when the script exits.
installed_host_home() {
  root="$(mktemp -d "${MORAVEL_BENCH_SCRATCH:-${TMPDIR:-/tmp}}/$1.XXXXXX")"
  host_pid=""
  trap installed_host_cleanup EXIT
  export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
    XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME/MoravelHost" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" \
    "$root/models"
  chmod 700 "$XDG_RUNTIME_DIR"
}

installed_host_cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$root"
}

# Installs the host program $1 under $root/prefix with the model file $2 (put into
# $root/models) as the catalog's "moravel-speed", and starts it headless on a free port:
# sets port and host_pid; its standard error goes to $root/host.err.
start_installed_host() {
  local host="$1" model="$2"
  mkdir -p "$root/prefix/bin" "$root/prefix/share/moravel-host"
  cp "$host" "$root/prefix/bin/moravel-host"
  cp resources/* "$root/prefix/share/moravel-host/"
  if [ "$(dirname "$(readlink -f "$model")")" != "$(readlink -f "$root/models")" ]; then
    ln "$(readlink -f "$model")" "$root/models/$(basename "$model")" 2>/dev/null \
      || cp "$(readlink -f "$model")" "$root/models/$(basename "$model")"
  fi
  python3 - "$root/prefix/share/moravel-host/ModelManifest.json" "$model" <<'PY'
import hashlib, json, os, sys
manifest_path, model = sys.argv[1], sys.argv[2]
manifest = json.load(open(manifest_path))
digest = hashlib.sha256()
with open(model, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        digest.update(block)
for entry in manifest["models"]:
    if entry["id"] == "moravel-speed":
        entry.update(filename=os.path.basename(model), bytes=os.path.getsize(model),
                     minimumAvailableBytes=os.path.getsize(model), sha256=digest.hexdigest(),
                     url=entry["url"].rsplit("/", 1)[0] + "/" + os.path.basename(model))
json.dump(manifest, open(manifest_path, "w"), indent=2)
PY
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  printf '{"Port": %s, "ModelsDirectory": "%s"}\n' "$port" "$root/models" >"$XDG_CONFIG_HOME/MoravelHost/settings.json"
  env -u DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
    "$root/prefix/bin/moravel-host" --headless 2>"$root/host.err" &
  host_pid=$!
}
