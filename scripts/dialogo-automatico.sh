#!/bin/sh
# Stands in for zenity when the demo runs without a display. It keeps zenity's contract
# as kov-assinador uses it:
#   --version                     exit 0 (the host's "can I show dialogs?" probe)
#   --question                    accepts: prints nothing, exit 0
#   --question --switch           prints the last --extra-button label (the accepting one), exit 1
#   --info                        exit 0
#   --entry (PIN or password)     prints the demo token's PIN, read from $HOME/.kov-demo/pin, exit 0
# Every dialog is noted in $HOME/.kov-demo/dialogos.log (never the PIN), so the demo
# can show what a person would have seen. Only for a demo build: never install it.

pasta="${HOME:-/nonexistent}/.kov-demo"
modo=""
texto=""
confirmar=""
extra=""
for arg in "$@"; do
  case "$arg" in
    --version) echo "3.44.0 (diálogos automáticos da demonstração)"; exit 0 ;;
    --question) modo="${modo:-question}" ;;
    --switch) modo="switch" ;;
    --info|--warning|--error) modo="info" ;;
    --entry) modo="entry" ;;
    --text=*) texto="${arg#--text=}" ;;
    --ok-label=*) confirmar="${arg#--ok-label=}" ;;
    --extra-button=*) extra="${arg#--extra-button=}" ;;
  esac
done

# First line of the dialog's text: the question itself.
pergunta=$(printf '%s\n' "$texto" | head -n 1)

anotar() {
  if [ -d "$pasta" ]; then
    printf '«%s» → %s\n' "$pergunta" "$1" >> "$pasta/dialogos.log"
  fi
}

case "$modo" in
  question)
    anotar "${confirmar:-OK}"
    exit 0 ;;
  switch)
    anotar "$extra"
    printf '%s\n' "$extra"
    exit 1 ;;
  info)
    anotar "OK"
    exit 0 ;;
  entry)
    if [ -r "$pasta/pin" ]; then
      anotar "PIN digitado (lido de $pasta/pin)"
      head -n 1 "$pasta/pin"
      exit 0
    fi
    anotar "cancelado (sem PIN para digitar)"
    exit 1 ;;
  *)
    exit 255 ;;
esac
