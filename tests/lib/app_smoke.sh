#!/usr/bin/env bash
# The shipped executable on a display with a window manager: with an empty data directory it
# creates its store, shows the main window, and ends with exit code 0 when that window closes.
# Started again over tasks an earlier process left unfinished, one of them a row that cannot be
# read, it starts all the same: both rows end "failed", the readable one's "up" TXT is put in
# top-to-bottom order and the unreadable one's file is left as it is.
#   app_smoke.sh <path to brindlemoss>   (run inside scripts/with-xvfb.sh --wm)
set -euo pipefail
app=$1
data="$XDG_DATA_HOME/app.brindlemoss.desktop"
db="$data/brindlemoss.db"
rm -rf "$data"

pid=""
fail() {
  echo "app_smoke: $*" >&2
  cat "$XDG_RUNTIME_DIR/app.log" >&2 || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  exit 1
}

# Starts the application, waits for its store and its main window, closes the window as a user
# would and checks that the process ends with exit code 0.
start_and_close() {
  "$app" >"$XDG_RUNTIME_DIR/app.log" 2>&1 &
  pid=$!

  for _ in $(seq 1 200); do
    [ -f "$db" ] && [ -d "$data/exports" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the application ended early"
    sleep 0.1
  done
  [ -f "$db" ] || fail "no store in $data"

  local win=""
  for _ in $(seq 1 200); do
    win=$(xdotool search --onlyvisible --name '^BrindleMoss$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the application ended before its main window showed"
    sleep 0.1
  done
  [ -n "$win" ] || fail "no main window"

  # Closed as a user would, as soon as the window shows (the page may still be loading).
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
  local code=$?
  set -e
  pid=""
  [ "$code" -eq 0 ] || fail "exit code $code"
}

start_and_close

# Two "up" runs an earlier process left running, their TXT files bottom-up; the second row has a
# text where its region's x belongs, so it cannot be read.
printf '2\n1\n' >"$data/exports/good.txt"
printf '2\n1\n' >"$data/exports/bad.txt"
sqlite3 "$db" <<SQL
INSERT INTO tasks (created_at, status, region_x, region_y, region_w, region_h, direction,
                   output_path, preset_id)
VALUES (1, 'running', 0, 0, 10, 10, 'up', '$data/exports/good.txt', 1),
       (2, 'running', 'abc', 0, 10, 10, 'up', '$data/exports/bad.txt', 1);
INSERT INTO txt_order (task_id, state) SELECT id, 'bottom-up' FROM tasks;
SQL

start_and_close
statuses=$(sqlite3 "$db" "SELECT group_concat(status, ',') FROM (SELECT status FROM tasks ORDER BY id)")
[ "$statuses" = "failed,failed" ] || fail "task statuses after the start: $statuses"
[ "$(cat "$data/exports/good.txt")" = "$(printf '1\n2')" ] || fail "good.txt not put in order"
[ "$(cat "$data/exports/bad.txt")" = "$(printf '2\n1')" ] || fail "bad.txt was changed"
echo "app_smoke: ok"
