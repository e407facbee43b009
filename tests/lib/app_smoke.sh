#!/usr/bin/env bash
# The shipped executable on a display with a window manager: with an empty data directory it
# creates its store, shows the main window, and ends with exit code 0 when that window closes.
#   app_smoke.sh <path to brindlemoss>   (run inside scripts/with-xvfb.sh --wm)
set -euo pipefail
app=$1
data="$XDG_DATA_HOME/app.brindlemoss.desktop"
rm -rf "$data"

"$app" >"$XDG_RUNTIME_DIR/app.log" 2>&1 &
pid=$!
fail() {
  echo "app_smoke: $*" >&2
  cat "$XDG_RUNTIME_DIR/app.log" >&2 || true
  kill "$pid" 2>/dev/null || true
  exit 1
}

for _ in $(seq 1 200); do
  [ -f "$data/brindlemoss.db" ] && [ -d "$data/exports" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the application ended early"
  sleep 0.1
done
[ -f "$data/brindlemoss.db" ] || fail "no store in $data"

win=""
for _ in $(seq 1 200); do
  win=$(xdotool search --onlyvisible --name '^BrindleMoss$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || fail "no main window"

# Let the page load, then close the window as a user would.
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the application ended before the close"
xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4 || fail "could not close"

for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "still running after its last window closed"
fi
set +e
wait "$pid"
code=$?
set -e
[ "$code" -eq 0 ] || fail "exit code $code"
echo "app_smoke: ok"
