#!/bin/sh
# Scripted stand-in for osascript in the test build of the macOS flavour. The test sets, in
# the host's environment (which the runner inherits):
#   KOV_TESTE_DIALOGOS  file that receives one record per dialog: its arguments, each
#                       followed by a NUL byte, then "--fim--" and a NUL
#   KOV_TESTE_RESPOSTA  "confirmar" (default): the last button of the dialog's list, which
#                       is the confirming one; "recusar": the first; "expirar": the empty
#                       answer of a dialog that gave up; "erro": exit 1 as osascript does
#                       when it cannot show the dialog
if [ -n "$KOV_TESTE_DIALOGOS" ]; then
  { for a in "$@"; do printf '%s\0' "$a"; done; printf -- '--fim--\0'; } >> "$KOV_TESTE_DIALOGOS"
fi
botoes=
for a in "$@"; do
  case "$a" in
    *"buttons {"*) botoes=$(printf '%s\n' "$a" | sed -n 's/.*buttons {\(.*\)} default button.*/\1/p') ;;
  esac
done
case "${KOV_TESTE_RESPOSTA:-confirmar}" in
  confirmar) printf '%s\n' "$botoes" | sed 's/.*"\([^"]*\)"$/\1/' ;;
  recusar) printf '%s\n' "$botoes" | sed 's/^"\([^"]*\)".*/\1/' ;;
  expirar) echo ;;
  *) echo "execution error: no user interaction allowed (-1713)" >&2; exit 1 ;;
esac
exit 0
