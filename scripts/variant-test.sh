#!/usr/bin/env bash
# One sanitizer or fuzz variant as a test of the release build: builds it, then runs its own
# suite. Run from the release build's CTest, the variant compiles while the end-to-end tests
# wait on windows, countdowns and scrolls.
set -euo pipefail
dir=$1
jobs=${2:-$(nproc)}
cmake --build "$dir" -j "$jobs"
exec ctest --test-dir "$dir" --output-on-failure --timeout 600 -j 4
