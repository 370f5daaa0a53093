#!/usr/bin/env bash
# The libraries the Windows build links that Debian ships only for Linux: OpenSSL 3 and
# utf8proc, built from Debian's own sources with the mingw-w64 cross compiler into static
# libraries. Each lives outside the checkout, in one folder per source version, and is
# reused while it is there; a missing or unfinished folder is built again.
#
# Prints the two installation prefixes as one CMake list (give it to the windows preset
# as KOV_RAIZES_WINDOWS); progress goes to stderr, the compilers' output to a log that is
# shown only when a build fails. Usage: scripts/dependencias-windows.sh [jobs]
set -euo pipefail

jobs=${1:-$(nproc 2>/dev/null || echo 2)}
cache=${KOV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kov-assinador}
alvo=x86_64-w64-mingw32

mkdir -p "$cache"
trabalho=$(mktemp -d)
trap 'rm -rf "$trabalho"' EXIT
registro="$trabalho/compilacao.log"

# A private apt configuration that knows only the source lines of the mirror this machine
# already uses; the system's own configuration and lists stay as they are.
espelho=$(
  { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
    grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '{print $2}'
  } | grep -E 'debian/?$' | grep -v security | head -n 1
) || true
espelho=${espelho:-http://deb.debian.org/debian}
. /etc/os-release
versao_debian=${VERSION_CODENAME:-bookworm}
mkdir -p "$trabalho/apt/lists/partial" "$trabalho/apt/arquivos/partial" "$trabalho/apt/fontes.d"
cat >"$trabalho/apt/sources.list" <<EOF
deb-src $espelho $versao_debian main
deb-src $espelho $versao_debian-updates main
EOF
cat >"$trabalho/apt/apt.conf" <<EOF
Dir::Etc::SourceList "$trabalho/apt/sources.list";
Dir::Etc::SourceParts "$trabalho/apt/fontes.d";
Dir::State::Lists "$trabalho/apt/lists";
Dir::Cache::Archives "$trabalho/apt/arquivos";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$trabalho/apt/apt.conf"
listas_lidas=0

# versao <source package>: the newest version the mirror has; reads the lists once.
versao() {
  if [ "$listas_lidas" = 0 ]; then
    apt-get update -qq >&2
    listas_lidas=1
  fi
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}

# fonte <package> <version>: unpacks the source package and prints its folder.
fonte() {
  local pasta="$trabalho/fonte-$1"
  mkdir -p "$pasta"
  ( cd "$pasta" && apt-get source -qq "$1=$2" >"$registro" 2>&1 ) || { cat "$registro" >&2; exit 1; }
  find "$pasta" -maxdepth 1 -mindepth 1 -type d | head -n 1
}

# compilar <description> <command...>: runs it with its output in the log.
compilar() {
  local descricao=$1
  shift
  if ! "$@" >>"$registro" 2>&1; then
    tail -n 60 "$registro" >&2
    echo "dependencias-windows: $descricao failed" >&2
    exit 1
  fi
}

# The cache's folder names are the versions themselves, so listing them needs no network;
# the mirror is asked only when no finished folder is there.
pronto() {
  { find "$cache" -maxdepth 2 -path "$cache/$1-*-mingw64/.pronto" 2>/dev/null || true; } | sort -V | tail -n 1 |
    xargs -r dirname
}

# preparar <package> <builder>: sets `prefixo` to the package's finished folder, built first
# by `<builder> <source folder> <prefix> <version>` when the cache has none.
preparar() {
  prefixo=$(pronto "$1")
  [ -z "$prefixo" ] || return 0
  local v d
  v=$(versao "$1")
  [ -n "$v" ] || { echo "dependencias-windows: no $1 source on $espelho" >&2; exit 1; }
  prefixo="$cache/$1-$v-mingw64"
  echo "dependencias-windows: building $1 $v for $alvo (once)" >&2
  d=$(fonte "$1" "$v")
  rm -rf "$prefixo"
  mkdir -p "$prefixo"
  "$2" "$d" "$prefixo" "$v"
  touch "$prefixo/.pronto"
}

construir_openssl() {
  (
    cd "$1"
    compilar "OpenSSL configure" ./Configure mingw64 --cross-compile-prefix=$alvo- no-shared no-tests \
      --prefix="$2" --libdir=lib --openssldir="$2/ssl"
    compilar "OpenSSL build" make -j"$jobs" build_libs
    compilar "OpenSSL install" make install_dev
  )
}

construir_utf8proc() {
  mkdir -p "$2/include" "$2/lib/pkgconfig"
  # One C file (its data tables are included by it): no build system needed.
  compilar "utf8proc build" $alvo-gcc -O2 -DUTF8PROC_STATIC -c "$1/utf8proc.c" -o "$trabalho/utf8proc.o"
  compilar "utf8proc archive" $alvo-ar rcs "$2/lib/libutf8proc.a" "$trabalho/utf8proc.o"
  cp "$1/utf8proc.h" "$2/include/"
  cat >"$2/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$2
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libutf8proc
Description: UTF8 processing (static, $alvo)
Version: ${3%%-*}
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir} -DUTF8PROC_STATIC
EOF
}

preparar openssl construir_openssl
prefixo_openssl=$prefixo
preparar utf8proc construir_utf8proc
prefixo_utf8proc=$prefixo

echo "$prefixo_openssl;$prefixo_utf8proc"
