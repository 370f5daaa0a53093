#!/usr/bin/env bash
# Builds the Debian package: build/pacote/kov-assinador_<version>-<revision>_<arch>.deb.
# Installs the packages it needs to build (idempotent: nothing when all are present).
#
#   bash scripts/pacote.sh && apt install ./build/pacote/kov-assinador_*.deb
#
# The sources are copied to build/pacote/ and built there, so the repository stays clean
# and dpkg-buildpackage's products (it writes them next to the source folder) land in
# build/pacote/. KOV_JOBS sets the parallel build jobs (default: every core).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
cd "$raiz"

bash scripts/instalar-dependencias.sh \
  build-essential debhelper dpkg-dev fakeroot lintian \
  cmake ninja-build pkg-config \
  libssl-dev libutf8proc-dev libp11-kit-dev libcurl4-openssl-dev

# One version: CMake's project version. The changelog's upstream part must agree.
versao=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt | head -n1)
completa=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ -z "$versao" ] || [ "${completa%-*}" != "$versao" ]; then
  echo "debian/changelog tem a versão $completa, mas o CMakeLists.txt diz $versao" >&2
  exit 1
fi

saida="$raiz/build/pacote"
fontes="$saida/kov-assinador-$versao"
rm -rf "$saida"
mkdir -p "$fontes"
if git -C "$raiz" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$raiz" ls-files -z --cached --others --exclude-standard |
    (cd "$raiz" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$raiz" --null -T - -cf - | tar -C "$fontes" -xf -
else
  tar -C "$raiz" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$fontes" -xf -
fi

jobs="${KOV_JOBS:-$(nproc 2>/dev/null || echo 2)}"
(
  cd "$fontes"
  DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b
)
arquivo=$(ls "$saida"/kov-assinador_"$completa"_*.deb)
echo "Pacote: ${arquivo#"$raiz"/}"
