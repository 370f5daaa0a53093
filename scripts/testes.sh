#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, then builds and tests the release
# build, the AddressSanitizer + UndefinedBehaviorSanitizer build, and the macOS flavour
# simulated here (its darwin files over our keychain stand-in, with both sanitizers), and
# the Windows flavour cross-built with mingw-w64 and tested under Wine. Both Linux builds
# also run the host against a virtual smart card on a real PC/SC stack. Last, every fuzz
# target for a minute.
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
  if ! ctest --preset "$preset" -j "$jobs" -LE 'e2e|pacote|cartao_real' -E '^ZenityReal'; then
    status=1
  fi
  # The real card stack (each case with its own pcscd and virtual card) apart from the
  # busy run above: one of its cards is slow on purpose and must stay within the host's
  # limits for a slow card, not for a starved machine.
  echo "==> real card stack $preset"
  if ! ctest --preset "$preset" -L cartao_real -j 2; then
    status=1
  fi
  # The tests that drive real windows on a virtual display run one at a time after the
  # rest; on a loaded machine a window can be slow to settle, so each gets one more try
  # (a real fault fails both).
  echo "==> real windows $preset"
  if ! ctest --preset "$preset" -R '^ZenityReal' --repeat until-pass:2; then
    status=1
  fi
  if ! ctest --preset "$preset" -L e2e --repeat until-pass:2; then
    status=1
  fi
done
# The Debian package does not depend on the preset: built from a clean clone and tested
# once (installed in a private mount namespace, never on this machine).
echo "==> Debian package"
if ! ctest --preset release -L pacote; then
  status=1
fi

# The macOS flavour: its own unit and black-box tests. The zenity windows and the browser
# belong to the Linux product and were driven above.
echo "==> build darwin-simulado"
cmake --preset darwin-simulado >/dev/null
cmake --build --preset darwin-simulado -j "$jobs"
echo "==> test darwin-simulado"
if ! ctest --preset darwin-simulado -j "$jobs" -LE e2e -E '^ZenityReal'; then
  status=1
fi

# The Windows flavour: OpenSSL and utf8proc cross-built once and kept outside the checkout
# (a few minutes the first time), then its build and its tests under Wine. mingw has no
# sanitizers: the release build only.
echo "==> build windows"
KOV_RAIZES_WINDOWS=$(bash scripts/dependencias-windows.sh "$jobs")
export KOV_RAIZES_WINDOWS
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "==> test windows"
if ! ctest --preset windows; then
  status=1
fi

# Every fuzz target for about a minute from its corpus, in the libFuzzer build (clang 16,
# ASan + halting UBSan), four at a time: an input that crashes early fails the suite. The
# 10-minute runs are scripts/fuzz.sh without options.
echo "==> fuzz"
if ! KOV_FUZZ_JOBS=$jobs scripts/fuzz.sh -s 60 -p 4; then
  status=1
fi
exit $status
