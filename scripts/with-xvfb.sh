#!/usr/bin/env bash
# Runs a command on a private Xvfb display (a free number that Xvfb chooses), with a private
# D-Bus session and private XDG directories. With --wm, an openbox window manager runs on it too.
# WebKit draws without its compositing mode unless --webkit-compositing keeps it, as a desktop
# session does (software GL all the same).
#   scripts/with-xvfb.sh [--wm] [--size WxH] [--webkit-compositing] -- command args...
set -euo pipefail

wm=0
size=1920x1080
compositing=0
while [ $# -gt 0 ]; do
  case "$1" in
    --wm) wm=1; shift ;;
    --size) size=$2; shift 2 ;;
    --webkit-compositing) compositing=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

tmp=$(mktemp -d)
# Xvfb picks a free display number itself and reports it, so parallel runs never share one.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$tmp/display" \
  >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

display=""
for _ in $(seq 1 200); do
  display=$(head -n1 "$tmp/display" 2>/dev/null || true)
  [ -n "$display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    cat "$tmp/xvfb.log" >&2
    echo "with-xvfb: Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.05
done
[ -n "$display" ] || { echo "with-xvfb: Xvfb reported no display" >&2; exit 1; }

export DISPLAY=":$display"
xdpyinfo >/dev/null 2>&1 || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }

export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
if [ "$compositing" = 1 ]; then
  unset WEBKIT_DISABLE_COMPOSITING_MODE
else
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
fi
export NO_AT_BRIDGE=1
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

if [ "$wm" = 1 ]; then
  openbox >"$tmp/openbox.log" 2>&1 &
  wm_pid=$!
  # It manages the screen once it names its check window on the root window.
  for _ in $(seq 1 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    kill -0 "$wm_pid" 2>/dev/null || { cat "$tmp/openbox.log" >&2; echo "with-xvfb: openbox ended" >&2; exit 1; }
    sleep 0.05
  done
fi

set +e
dbus-run-session -- "$@"
rc=$?
set -e
exit $rc
