#!/usr/bin/env bash
# The text detector, recogniser and their runtime (deps/recognition: npm packages from the
# lockfile, checked against its integrity hashes), installed only when the lockfile changed.
# Nothing is fetched when the application runs.
set -euo pipefail

dir=$(cd "$(dirname "$0")/../deps/recognition" && pwd)
stamp="$dir/node_modules/.lock-stamp"
sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
  echo "$sum" >"$stamp"
fi
