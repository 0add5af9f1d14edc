#!/bin/sh
# Runs the secret-service cases of a test binary in a throw-away desktop session:
#   keyring  a private session bus with GNOME Keyring, its login keyring unlocked
#   bus      a private session bus on which nothing provides the secret service
#   none     no session bus at all
#   locked   as keyring, but the keyring holds two planted items and stays locked
# HOME and the XDG directories point into a temporary directory, so the real user's keyring is
# never touched and the tests can see everything that was written.
# Usage: with_secret_service.sh MODE TEST_BINARY GTEST_FILTER
set -eu
mode=$1 bin=$2 filter=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS || true
export QUARRIN_TEST_SECRET_SERVICE="$mode" MODE="$mode"

case "$mode" in
  none)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus"
    "$bin" --gtest_filter="$filter"
    ;;
  bus)
    # A bus without service directories: nothing can be activated on it.
    cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$tmp/bus.conf" -- "$bin" --gtest_filter="$filter"
    ;;
  keyring | locked)
    # The keyring runs in the foreground so that it is this session's child, stopped by its pid.
    # "locked" plants two items, restarts the keyring without unlocking it for the tests, and
    # afterwards checks, unlocked again, that the items are unchanged.
    dbus-run-session -- sh -c '
      set -u
      start_keyring() {  # $1: "unlock" or "locked"
        if [ "$1" = unlock ]; then
          printf test | gnome-keyring-daemon --foreground --unlock --components=secrets \
            >>"$HOME/keyring.log" 2>&1 &
        else
          gnome-keyring-daemon --foreground --components=secrets </dev/null >>"$HOME/keyring.log" 2>&1 &
        fi
        keyring=$!
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
              grep -q "boolean true"; do
          tries=$((tries + 1))
          if [ "$tries" -ge 300 ] || ! kill -0 "$keyring" 2>/dev/null; then
            echo "the secret service did not start" >&2
            cat "$HOME/keyring.log" >&2
            kill "$keyring" 2>/dev/null || true
            exit 1
          fi
          sleep 0.1
        done
      }
      stop_keyring() {
        kill "$keyring"
        wait "$keyring" || true
      }
      credential="{\"password\":\"planted\"}"
      token=planted-token
      check_planted() {
        [ "$(secret-tool lookup service quarrin.test.locked.credential account host-1)" = "$credential" ] &&
          [ "$(secret-tool lookup service quarrin.test.locked.mcp account bearer_token)" = "$token" ]
      }

      if [ "$MODE" = keyring ]; then
        start_keyring unlock
      else
        start_keyring unlock
        printf %s "$credential" |
          secret-tool store --label=planted service quarrin.test.locked.credential account host-1
        printf %s "$token" | secret-tool store --label=planted service quarrin.test.locked.mcp account bearer_token
        stop_keyring
        start_keyring locked
      fi
      rc=0
      "$1" --gtest_filter="$2" || rc=$?
      stop_keyring
      if [ "$MODE" = locked ]; then
        start_keyring unlock
        if ! check_planted; then
          echo "items of the locked keyring were changed" >&2
          rc=1
        fi
        stop_keyring
      fi
      exit "$rc"' sh "$bin" "$filter"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
