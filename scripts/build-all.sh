#!/usr/bin/env bash
# Configures the sanitizer variants (core only) and builds the release build, whose CTest builds
# each variant and runs its suite (scripts/variant-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
here=$(pwd)

variants=(asan tsan)
if command -v clang++ >/dev/null 2>&1; then variants+=(fuzz); fi

dirs=()
for v in "${variants[@]}"; do
  cmake --preset "$v" >/dev/null
  dirs+=("$here/build/$v")
done

cmake --preset release -DBM_VARIANT_DIRS="$(IFS=';'; echo "${dirs[*]}")" >/dev/null
cmake --build --preset release -j "$jobs"
