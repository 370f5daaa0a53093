#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, then builds and tests the release
# build and the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/instalar-dependencias.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
for preset in release asan; do
  echo "==> build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "==> test $preset"
  if ! ctest --preset "$preset" -j "$jobs"; then
    status=1
  fi
done
exit $status
