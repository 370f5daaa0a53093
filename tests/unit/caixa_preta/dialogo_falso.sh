#!/bin/sh
# Scripted stand-in for the dialog runner of the test build of kov-assinador.
# The test sets, in the host's environment (which the runner inherits):
#   KOV_TESTE_DIALOGOS      file that receives one record per dialog: its arguments, each
#                           followed by a NUL byte (texts hold line feeds), then "--fim--"
#                           and a NUL
#   KOV_TESTE_RESPOSTA      "confirmar" (default), "recusar" or "indisponivel"
#   KOV_TESTE_RESPOSTA_PIN  the same choice for PIN / password entries only; when unset,
#                           KOV_TESTE_RESPOSTA answers them too
#   KOV_TESTE_PIN           file whose content is typed into a PIN / password entry
#   KOV_TESTE_PINS          file with one entry per line: the n-th PIN / password entry
#                           types line n ("#cancelar": that entry is cancelled); wins
#                           over KOV_TESTE_PIN
#   KOV_TESTE_PID           file that receives this runner's process id, one line per dialog
#   KOV_TESTE_ESPERA        seconds the dialog stays open before it is answered
#   KOV_TESTE_ESPERA_AVISO  the same for notices (--info) only
#   KOV_TESTE_SINAL         file the dialog waits for (at most 60 s) before it is answered:
#                           the test creates it once it has done what must happen while
#                           the dialog is open
if [ -n "$KOV_TESTE_DIALOGOS" ]; then
  { for a in "$@"; do printf '%s\0' "$a"; done; printf -- '--fim--\0'; } >> "$KOV_TESTE_DIALOGOS"
fi
[ -n "$KOV_TESTE_PID" ] && echo $$ >> "$KOV_TESTE_PID"
[ -n "$KOV_TESTE_ESPERA" ] && sleep "$KOV_TESTE_ESPERA"
[ -n "$KOV_TESTE_ESPERA_AVISO" ] && [ "$1" = "--info" ] && sleep "$KOV_TESTE_ESPERA_AVISO"
if [ -n "$KOV_TESTE_SINAL" ]; then
  n=0
  while [ ! -e "$KOV_TESTE_SINAL" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
fi
entrada=nao
for a in "$@"; do
  [ "$a" = "--entry" ] && entrada=sim
done
resposta="${KOV_TESTE_RESPOSTA:-confirmar}"
[ "$entrada" = sim ] && resposta="${KOV_TESTE_RESPOSTA_PIN:-$resposta}"
case "$resposta" in
  indisponivel) echo "cannot open display" >&2; exit 1 ;;
  recusar) exit 1 ;;
esac
if [ "$entrada" = sim ] && [ -n "$KOV_TESTE_PINS" ]; then
  n=$(( $(cat "$KOV_TESTE_PINS.n" 2>/dev/null || echo 0) + 1 ))
  echo $n > "$KOV_TESTE_PINS.n"
  linha=$(sed -n "${n}p" "$KOV_TESTE_PINS")
  [ "$linha" = "#cancelar" ] && exit 1
  printf '%s\n' "$linha"
  exit 0
fi
if [ "$entrada" = sim ]; then
  [ -n "$KOV_TESTE_PIN" ] && cat "$KOV_TESTE_PIN"
  echo
fi
exit 0
