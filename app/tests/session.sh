#!/usr/bin/env bash
# Runs one test program the way the desktop program runs for a person, but sealed off: a private
# session bus, its own XDG folders and home, and no display server (Qt's offscreen platform).
set -euo pipefail
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
root=$(mktemp -d "${TMPDIR:-/tmp}/vellora-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/config" "$root/data" "$root/cache" "$root/runtime" "$root/home"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" NO_AT_BRIDGE=1 \
  QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
unset CV_URL DISPLAY WAYLAND_DISPLAY
dbus-run-session -- "$@"
