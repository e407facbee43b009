#!/usr/bin/env bash
# Starts the application from the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/release/src/app/brindlemoss
if [ ! -x "$app" ]; then
  echo "brindlemoss: the application shell is not built yet; only the core and its tests exist." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "brindlemoss: no display (DISPLAY is not set); start it inside an X session." >&2
  exit 1
fi
exec "$app" "$@"
