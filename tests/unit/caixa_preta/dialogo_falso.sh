#!/bin/sh
# Scripted stand-in for the dialog runner of the test build of kov-assinador.
# The test sets, in the host's environment (which the runner inherits):
#   KOV_TESTE_DIALOGOS  file that receives one record per dialog: its arguments, one per
#                       line, then a line "--fim--"
#   KOV_TESTE_RESPOSTA  "confirmar" (default), "recusar" or "indisponivel"
#   KOV_TESTE_PIN       file whose content is typed into a PIN / password entry
if [ -n "$KOV_TESTE_DIALOGOS" ]; then
  for a in "$@"; do printf '%s\n' "$a"; done >> "$KOV_TESTE_DIALOGOS"
  printf -- '--fim--\n' >> "$KOV_TESTE_DIALOGOS"
fi
case "${KOV_TESTE_RESPOSTA:-confirmar}" in
  indisponivel) echo "cannot open display" >&2; exit 1 ;;
  recusar) exit 1 ;;
esac
for a in "$@"; do
  if [ "$a" = "--entry" ]; then
    [ -n "$KOV_TESTE_PIN" ] && cat "$KOV_TESTE_PIN"
    echo
    exit 0
  fi
done
exit 0
