#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and checks what a desktop needs to show the
# program by name and icon: the program, a desktop entry that desktop-file-validate accepts, the
# icon it names in the hicolor theme at its real size, and a StartupWMClass that is the class of
# the program's own windows (read from the installed program's main window on a virtual screen).
#
#   app/tests/install_test.sh BUILD_DIR IDENTIFIER
set -euo pipefail
build=$1
id=$2
fail() { echo "install test: $*" >&2; exit 1; }
for tool in desktop-file-validate Xvfb xdotool xprop dbus-run-session; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup)"
done

root=$(mktemp -d "${TMPDIR:-/tmp}/vellora-install.XXXXXX")
pids=()
# Each background process leads a process group of its own, so that ending it also ends what it
# started (the program under the session bus, its web engine processes): nothing may still be
# writing into the folder when it is removed.
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  local until=$((SECONDS + 10))
  for pid in "${pids[@]}"; do
    while kill -0 -- "-$pid" 2>/dev/null && [ $SECONDS -lt "$until" ]; do sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
stage=$root/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$root/install.log" ||
  fail "cmake --install failed: $(cat "$root/install.log")"

program=$stage/usr/bin/vellora
entry=$stage/usr/share/applications/$id.desktop
[ -x "$program" ] || fail "no program at /usr/bin/vellora"
[ -f "$entry" ] || fail "no desktop entry at /usr/share/applications/$id.desktop"
said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $said"
[ -z "$said" ] || fail "desktop-file-validate: $said"

key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Name)" = VELLORA ] || fail "Name is '$(key Name)'"
[ "$(key Exec)" = vellora ] || fail "Exec is '$(key Exec)'"
[ -n "$(key Categories)" ] || fail "no Categories"
icon=$(key Icon)
[ "$icon" = "$id" ] || fail "Icon is '$icon', not the identifier"
found=$(find "$stage/usr/share/icons/hicolor" -name "$icon.png")
[ -n "$found" ] || fail "no icon $icon.png in the hicolor theme"
# A hicolor folder names the size of the icons in it: NxN/apps.
size=$(basename "$(dirname "$(dirname "$found")")")
width=$((16#$(od -An -tx1 -j16 -N4 "$found" | tr -d ' \n')))
height=$((16#$(od -An -tx1 -j20 -N4 "$found" | tr -d ' \n')))
[ "${width}x${height}" = "$size" ] || fail "the icon is ${width}x${height} in the $size folder"

# The class of the installed program's main window, on a virtual screen of its own.
mkdir -p "$root/config" "$root/data" "$root/cache" "$root/runtime" "$root/home"
chmod 700 "$root/runtime"
setsid Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$root/display" >/dev/null 2>&1 &
pids+=($!)
end=$((SECONDS + 30))
until [ -s "$root/display" ] || [ $SECONDS -ge "$end" ]; do sleep 0.1; done
[ -s "$root/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(tr -d '\n' <"$root/display")"
HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data \
  XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/runtime NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb \
  setsid dbus-run-session -- "$program" --url http://127.0.0.1:9/ >"$root/program.log" 2>&1 &
pids+=($!)
window=
end=$((SECONDS + 60))
until [ -n "$window" ] || [ $SECONDS -ge "$end" ]; do
  for w in $(xdotool search --name '^VELLORA$' 2>/dev/null); do
    xprop -id "$w" WM_CLASS 2>/dev/null | grep -q '= "' && window=$w
  done
  [ -n "$window" ] || sleep 0.2
done
[ -n "$window" ] || fail "the installed program showed no window: $(cat "$root/program.log")"
class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)".*/\1/p')
[ "$(key StartupWMClass)" = "$class" ] ||
  fail "StartupWMClass is '$(key StartupWMClass)', the windows' class is '$class'"
echo "installed: /usr/bin/vellora, $id.desktop, hicolor/$size/apps/$icon.png; windows of class $class"
