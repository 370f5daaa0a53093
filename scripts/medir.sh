#!/usr/bin/env bash
# Runs every benchmark of bench/ in the release build and prints its figures; each
# benchmark measures its own floor in the same run and prints the ratio. The whole-process
# figures also go into the performance table of README.md.
# Options: --rodadas N (whole-process rounds, default 31), --so-processo (skip the others).
set -euo pipefail
cd "$(dirname "$0")/.."
rodadas=31
so_processo=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rodadas) rodadas="$2"; shift 2 ;;
    --so-processo) so_processo=1; shift ;;
    *) echo "opção desconhecida: $1" >&2; exit 2 ;;
  esac
done
bash scripts/instalar-dependencias.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
b=build/release/bench
host=build/release/src/host/kov-assinador

# Fixtures, made once and kept in the build folder: NSS databases of 1, 10 and 100
# signing certificates under one test root and intermediate (both in the database too).
dados="$PWD/$b/dados-processo"
if [ ! -f "$dados/pronto" ]; then
  rm -rf "$dados"
  mkdir -p "$dados/vazio" "$dados/certs"
  c="$dados/certs"
  dias_atras=$(date -u -d '1 day ago' +%Y%m%d%H%M%SZ)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$c/raiz.key" -out "$c/raiz.pem" -days 3650 \
    -subj "/C=BR/O=AC Bench/CN=AC Raiz Bench" -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$c/inter.key" -out "$c/inter.csr" \
    -subj "/C=BR/O=AC Bench/CN=AC Intermediaria Bench" 2>/dev/null
  printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$c/inter.ext"
  openssl x509 -req -in "$c/inter.csr" -CA "$c/raiz.pem" -CAkey "$c/raiz.key" -set_serial 2 -days 3650 \
    -extfile "$c/inter.ext" -out "$c/inter.pem" 2>/dev/null
  printf 'basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n' > "$c/folha.ext"
  for i in $(seq 1 100); do
    openssl req -newkey rsa:2048 -nodes -keyout "$c/$i.key" -out "$c/$i.csr" \
      -subj "/C=BR/O=Bench/CN=Titular $i:0000000000$i" 2>/dev/null
    openssl x509 -req -in "$c/$i.csr" -CA "$c/inter.pem" -CAkey "$c/inter.key" -set_serial $((100 + i)) \
      -days 365 -extfile "$c/folha.ext" -out "$c/$i.pem" 2>/dev/null
    openssl pkcs12 -export -in "$c/$i.pem" -inkey "$c/$i.key" -name "titular$i" -passout pass: -out "$c/$i.p12"
  done
  for n in 1 10 100; do
    db="$dados/n$n/home/.pki/nssdb"
    mkdir -p "$db"
    certutil -N -d "sql:$db" --empty-password
    certutil -A -d "sql:$db" -n raiz -t "C,," -i "$c/raiz.pem"
    certutil -A -d "sql:$db" -n inter -t ",," -i "$c/inter.pem"
    for i in $(seq 1 "$n"); do pk12util -i "$c/$i.p12" -d "sql:$db" -W "" -K "" >/dev/null; done
    # The certificate to sign with: its fingerprint for the host, its key's CKA_ID (NSS
    # uses the SHA-1 of the RSA modulus) for the floor.
    openssl x509 -in "$c/$n.pem" -outform DER | sha1sum | awk '{print toupper($1)}' > "$dados/n$n/fp"
    openssl x509 -in "$c/$n.pem" -noout -modulus | sed 's/^Modulus=//' |
      python3 -c 'import hashlib, sys; print(hashlib.sha1(bytes.fromhex(sys.stdin.read().strip())).hexdigest())' \
      > "$dados/n$n/id"
  done
  touch "$dados/pronto"
fi
softokn=""
for p in /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib64 /usr/lib; do
  for s in "" /nss; do
    [ -z "$softokn" ] && [ -f "$p$s/libsoftokn3.so" ] && softokn="$p$s/libsoftokn3.so"
  done
done

echo "==> whole process: spawn, one frame, answer, exit (product against floors, same run)"
tabela="$b/processo.md"
"$b/processo" -b "$b" -a "$host" -s "$softokn" -d "$dados" -r "$rodadas" -o "$tabela"
# The table of README.md between its two markers gets the rows of this run.
python3 - "$tabela" <<'PY'
import re, sys
linhas = open(sys.argv[1], encoding="utf-8").read()
readme = open("README.md", encoding="utf-8").read()
ini, fim = "<!-- processo: início -->\n", "<!-- processo: fim -->"
a, z = readme.index(ini) + len(ini), readme.index(fim)
cab = "| request | product | floor, same run | ratio | goal |\n|---|---|---|---|---|\n"
open("README.md", "w", encoding="utf-8").write(readme[:a] + cab + linhas + readme[z:])
PY
[ "$so_processo" = 1 ] && exit 0
for nome in atender_bench listar_bench lote_bench json_bench pkcs11_bench; do
  echo "==> $nome"
  "$b/$nome" --benchmark_repetitions=5
done
