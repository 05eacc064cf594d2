#!/usr/bin/env bash
# with_keyring.sh MODE PROGRAM [ARGS…]: runs PROGRAM in a private session of
# its own (home, runtime folder and session bus made for it and removed
# after), with the desktop's password store in one of three states:
#   keyring    a real gnome-keyring-daemon on a private session bus, its
#              login keyring made and unlocked with $VL_KEYRING_PASSWORD
#   noservice  a private session bus on which no Secret Service can start
#   nobus      no session bus at all
set -euo pipefail
mode=$1
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vl-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config
export XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

case "$mode" in
  keyring)
    export VL_KEYRING_PASSWORD=${VL_KEYRING_PASSWORD:-vorla-test-login}
    # The daemon ends with the bus, when dbus-run-session returns.
    dbus-run-session -- bash -c '
      printf %s "$VL_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec "$@"' with-keyring "$@"
    ;;
  noservice)
    # The session bus of the system's configuration less its service
    # folders: nothing can be started on demand, so no keyring appears.
    cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$tmp/bus.conf" -- "$@"
    ;;
  nobus)
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus-here" "$@"
    ;;
  *)
    echo "with_keyring.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
