#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer (clang 16, libc++, ASan + halting UBSan) in
# build/fuzz and runs each one from its corpus in fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh                       every target for 10 minutes, two at a time
#   scripts/fuzz.sh -s 60 -p 4            every target for 60 s, four at a time (the CI run)
#   scripts/fuzz.sh -s 600 pkcs11 der     only these targets
#   scripts/fuzz.sh -g ...                afterwards, merge what each run found into its
#                                         corpus (only inputs that add coverage)
#
# A run's new inputs go to build/fuzz/execucao/<name>/, its output to
# build/fuzz/execucao/<name>.log, and a crashing input to build/fuzz/execucao/<name>-crash-*.
# The summary gives, per target, the executions, the coverage (cov: edges, ft: features)
# and the outcome. Exit status 1 when any target crashed, leaked, hit a sanitizer report or
# did not run.
set -euo pipefail
cd "$(dirname "$0")/.."

segundos=600
paralelos=2
guardar=0
while getopts "s:p:g" opcao; do
  case "$opcao" in
    s) segundos=$OPTARG ;;
    p) paralelos=$OPTARG ;;
    g) guardar=1 ;;
    *) echo "uso: $0 [-s segundos] [-p em paralelo] [-g] [alvo...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

pasta=build/fuzz
if [[ ! -f $pasta/CMakeCache.txt ]]; then
  CC=clang-16 CXX=clang++-16 CXXFLAGS=-stdlib=libc++ LDFLAGS=-stdlib=libc++ \
    cmake -S . -B "$pasta" -G Ninja -DKOV_TESTES=OFF -DKOV_BENCH=OFF -DKOV_LIBFUZZER=ON >/dev/null
fi
cmake --build "$pasta" --target alvos_fuzz -j "${KOV_FUZZ_JOBS:-4}"

if [[ $# -gt 0 ]]; then
  alvos=("$@")
else
  alvos=()
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    [[ -x $pasta/fuzz/${n}_fuzz ]] && alvos+=("$n")
  done
fi

execucao=$pasta/execucao
mkdir -p "$execucao"
# Reports name files and lines; a leak or UBSan finding ends the run like a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-symbolize=1:detect_leaks=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

rodar() {
  local n=$1
  local novos=$execucao/$n
  rm -rf "$novos" "$execucao/$n"-crash-* "$execucao/$n"-leak-* "$execucao/$n"-timeout-* "$execucao/$n"-oom-*
  mkdir -p "$novos"
  local corpus=()
  [[ -d fuzz/corpus/$n ]] && corpus=("fuzz/corpus/$n")
  # A target's own libFuzzer options, if any, one per line in fuzz/<name>_fuzz.opcoes.
  local extra=()
  [[ -f fuzz/${n}_fuzz.opcoes ]] && mapfile -t extra < <(grep -v '^#' "fuzz/${n}_fuzz.opcoes")
  # -timeout: one input that takes this long is a hang (the store gives up on a module
  # well before); -rss_limit_mb: what a module's absurd length could make us allocate.
  local rc=0
  "$pasta/fuzz/${n}_fuzz" -max_total_time="$segundos" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$execucao/$n-" "${extra[@]}" "$novos" "${corpus[@]}" \
    >"$execucao/$n.log" 2>&1 || rc=$?
  echo "$rc" >"$execucao/$n.rc"
}

for n in "${alvos[@]}"; do
  rm -f "$execucao/$n.rc"
  while [[ $(jobs -rp | wc -l) -ge $paralelos ]]; do wait -n || true; done
  rodar "$n" &
done
wait

status=0
printf '%-12s %12s %8s %8s  %s\n' alvo execucoes cov ft resultado
for n in "${alvos[@]}"; do
  if [[ $(cat "$execucao/$n.rc" 2>/dev/null) == 0 ]]; then
    resultado=ok
  else
    resultado="FALHOU (ver $execucao/$n.log)"
    status=1
  fi
  log=$execucao/$n.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  linha=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$linha")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$linha")
  printf '%-12s %12s %8s %8s  %s\n' "$n" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$resultado"
  if [[ $guardar == 1 && $resultado == ok ]]; then
    "$pasta/fuzz/${n}_fuzz" -merge=1 -max_len=4096 "fuzz/corpus/$n" "$execucao/$n" >>"$log" 2>&1
  fi
done
exit $status
