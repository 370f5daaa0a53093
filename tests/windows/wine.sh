#!/bin/sh
# wine.sh iniciar|parar <wine64>: starts (or stops) the persistent wineserver of
# $WINEPREFIX. Its standard streams, and those of the services the first program starts,
# go to /dev/null: a service holding CTest's output pipe would keep CTest waiting.
set -eu
acao=$1
wine=$2
servidor=$(dirname "$wine")/wineserver
if [ ! -x "$servidor" ]; then servidor=wineserver; fi
case "$acao" in
  iniciar)
    mkdir -p "$WINEPREFIX"
    # Already running (another run of this build folder): that one serves.
    "$servidor" -p </dev/null >/dev/null 2>&1 || true
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
  parar)
    "$servidor" -k </dev/null >/dev/null 2>&1 || true
    "$servidor" -w </dev/null >/dev/null 2>&1 || true
    ;;
esac
