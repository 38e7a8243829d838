#!/usr/bin/env bash
# The program as `cmake --install` lays it out: the files land where a Linux desktop looks for
# them, the menu entry passes desktop-file-validate, and the installed program reads the
# catalog under its own prefix (a broken copy there must be the one it complains about).
# usage: install_layout_test.sh BUILD-DIR
set -euo pipefail
build="$1"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/moravel-install-XXXXXX")"
host=""
cleanup() {
  if [ -n "$host" ]; then kill "$host" 2>/dev/null || true; wait "$host" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "install layout: $*" >&2; exit 1; }

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/moravel-host share/moravel-host/ModelManifest.json share/moravel-host/OpenSourceNotices.txt \
            share/applications/moravel-host.desktop share/icons/hicolor/scalable/apps/moravel-host.svg; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/moravel-host.desktop" || fail "the menu entry is refused"
else
  echo "install layout: desktop-file-validate is not installed; the menu entry is not checked" >&2
fi

echo '{ broken' >"$prefix/share/moravel-host/ModelManifest.json"
home="$scratch/home"
mkdir -p "$home"/{config/MoravelHost,data,state,cache,runtime}
chmod 700 "$home/runtime"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf '{"Port": %s}\n' "$port" >"$home/config/MoravelHost/settings.json"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" \
  XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/runtime" "$prefix/bin/moravel-host" --headless 2>"$scratch/stderr" &
host=$!
log="$home/state/MoravelHost/host.log"
for _ in $(seq 200); do
  grep -q "catalog failed" "$log" 2>/dev/null && break
  kill -0 "$host" 2>/dev/null || fail "the installed program ended: $(cat "$scratch/stderr")"
  sleep 0.1
done
grep -q "catalog failed: The model catalog is invalid" "$log" 2>/dev/null ||
  fail "the installed program did not read the catalog under its prefix: $(cat "$log" 2>/dev/null)"
# A sanitizer build on a busy machine can take a while to open its port.
for _ in $(seq 600); do grep -q "listening on port $port" "$scratch/stderr" && break; sleep 0.1; done
grep -q "listening on port $port" "$scratch/stderr" ||
  fail "the installed program does not serve: $(cat "$scratch/stderr") $(cat "$log" 2>/dev/null)"
