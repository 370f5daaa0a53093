#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need, or only the
# packages named as arguments (the package build asks for just what it builds with).
# Idempotent: does nothing when all of them are already present.
set -euo pipefail

PACOTES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libutf8proc-dev libp11-kit-dev libcurl4-openssl-dev
  p11-kit p11-kit-modules softhsm2 opensc opensc-pkcs11 libnss3 libnss3-tools
  pcscd vsmartcard-vpcd libcacard-dev iproute2 bubblewrap systemd
  zenity xvfb xdotool imagemagick x11-utils dbus-x11
  clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev llvm-16
  chromium python3 hyperfine valgrind
  debhelper dpkg-dev fakeroot lintian
  g++-mingw-w64-x86-64-posix wine64 nsis osslsigncode wixl
)

if [ $# -gt 0 ]; then PACOTES=("$@"); fi

faltando=()
for p in "${PACOTES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    faltando+=("$p")
  fi
done

if [ ${#faltando[@]} -eq 0 ]; then
  exit 0
fi

echo "Instalando pacotes: ${faltando[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${faltando[@]}" >/dev/null
