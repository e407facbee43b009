#!/usr/bin/env bash
# The page's npm packages from the lockfile, installed only when the lockfile changed. The one
# place that runs npm ci: scripts/install-deps.sh and the build both call it.
set -euo pipefail

renderer=$(cd "$(dirname "$0")/../renderer" && pwd)
stamp="$renderer/node_modules/.lock-stamp"
sum=$(sha256sum "$renderer/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
  (cd "$renderer" && npm ci --no-audit --no-fund)
  echo "$sum" >"$stamp"
fi
