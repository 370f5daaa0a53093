#!/usr/bin/env bash
# Runs every benchmark of bench/ in the release build and prints its figures; each
# benchmark measures its own floor in the same run and prints the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/instalar-dependencias.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
b=build/release/bench
echo "==> whole process: one ping, spawn to exit"
"$b/processo_inteiro"
for nome in atender_bench listar_bench lote_bench json_bench pkcs11_bench; do
  echo "==> $nome"
  "$b/$nome" --benchmark_repetitions=5
done
