#!/usr/bin/env bash
# Builds everything and runs every test: the default build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build; last, the release build
# compiles (its optimiser warns of what the others do not). Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
for preset in default sanitize; do
  echo "=== build ($preset) ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== tests ($preset) ==="
  ctest --preset "$preset" -j "$(( jobs < 8 ? jobs : 8 ))"
done
echo "=== build (release) ==="
cmake --preset release
cmake --build --preset release -j "$jobs"
