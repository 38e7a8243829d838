# Sourced by scripts/test: starts the services that some tests need, each in the
# foreground under our own process ids, and stops them again. Each service that came up
# is added to MORAVEL_TEST_SERVICES; tests that need a missing one skip with the reason.

svc_dir=""
svc_pids=()
export MORAVEL_TEST_SERVICES="${MORAVEL_TEST_SERVICES:-}"

svc_log() { printf 'test services: %s\n' "$*" >&2; }
svc_add() { MORAVEL_TEST_SERVICES="${MORAVEL_TEST_SERVICES:+$MORAVEL_TEST_SERVICES,}$1"; }

svc_wait() {  # svc_wait SECONDS COMMAND...: poll until the command succeeds
  local tries=$(( $1 * 10 )); shift
  while [ "$tries" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1; tries=$((tries - 1))
  done
  return 1
}

svc_start_avahi() {
  if [ "$(id -u)" != 0 ]; then svc_log "avahi skipped: avahi-daemon needs root"; return; fi
  command -v avahi-daemon >/dev/null || { svc_log "avahi skipped: avahi-daemon not installed"; return; }
  local d="$svc_dir/system-bus"
  mkdir -p "$d"
  cat >"$d/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$d/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
CONF
  dbus-daemon --config-file="$d/system.conf" --nofork --nopidfile >"$d/dbus.log" 2>&1 &
  svc_pids+=($!)
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$d/system_bus_socket"
  svc_wait 5 test -S "$d/system_bus_socket" || { svc_log "avahi skipped: the system bus did not start"; return; }
  cat >"$d/avahi.conf" <<CONF
[server]
# A name of its own, unlike the machine's, so tests see which one the host advertises.
host-name=moravel-responder
allow-interfaces=lo
use-ipv6=no
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  rm -f /run/avahi-daemon/pid /run/avahi-daemon/socket
  avahi-daemon -f "$d/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$d/avahi.log" 2>&1 &
  svc_pids+=($!)
  if svc_wait 10 grep -q "Server startup complete" "$d/avahi.log"; then
    svc_add avahi
  else
    svc_log "avahi skipped: avahi-daemon did not start ($(tail -1 "$d/avahi.log"))"
  fi
}

svc_secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

svc_start_keyring() {
  command -v gnome-keyring-daemon >/dev/null || { svc_log "keyring skipped: gnome-keyring not installed"; return; }
  local d="$svc_dir/session-bus"
  mkdir -p "$d"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$d/session_bus_socket" >"$d/dbus.log" 2>&1 &
  svc_pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$d/session_bus_socket"
  svc_wait 5 test -S "$d/session_bus_socket" || { svc_log "keyring skipped: the session bus did not start"; return; }
  # The keyring keeps its files under its own HOME, never the user's.
  mkdir -p "$d/home"
  ( export HOME="$d/home" XDG_DATA_HOME="$d/home/.local/share" XDG_RUNTIME_DIR="$d"
    printf 'moravel-test' | exec gnome-keyring-daemon --foreground --unlock --components=secrets ) >"$d/keyring.log" 2>&1 &
  svc_pids+=($!)
  if svc_wait 10 svc_secrets_owned; then
    svc_add keyring
  else
    svc_log "keyring skipped: gnome-keyring-daemon did not start"
  fi
}

svc_start_display() {
  command -v Xvfb >/dev/null || { svc_log "display skipped: Xvfb not installed"; return; }
  local d="$svc_dir/display"
  mkdir -p "$d"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$d/display" >"$d/xvfb.log" 2>&1 &
  svc_pids+=($!)
  if ! svc_wait 10 test -s "$d/display"; then svc_log "display skipped: Xvfb did not start"; return; fi
  export DISPLAY=":$(cat "$d/display")"
  if command -v trayer >/dev/null; then
    trayer --edge top --align right --widthtype request --height 32 >"$d/trayer.log" 2>&1 &
    svc_pids+=($!)
  fi
  svc_add display
}

svc_start_all() {
  svc_dir="$(mktemp -d "${TMPDIR:-/tmp}/moravel-services-XXXXXX")"
  svc_start_avahi
  svc_start_keyring
  svc_start_display
  svc_log "running: ${MORAVEL_TEST_SERVICES:-none}"
}

svc_stop_all() {
  local pid
  for pid in "${svc_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${svc_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  svc_pids=()
  [ -n "$svc_dir" ] && rm -rf "$svc_dir"
}
