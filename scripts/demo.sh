#!/usr/bin/env bash
# Demonstração do KOV Assinador numa máquina Debian recém-instalada:
#   1. instala o que falta (scripts/instalar-dependencias.sh);
#   2. compila o preset release;
#   3. cria uma loja de certificados descartável num HOME temporário: um banco NSS
#      (~/.pki/nssdb) com um certificado A1 emitido por uma cadeia "ICP-Brasil" de teste, e
#      um token SoftHSM2 com um certificado A3;
#   4. conversa com o host de verdade como o navegador faz (ping, listar, assinar,
#      assinar_lote, no A1 e no token), mostrando cada pedido e cada resposta;
#   5. confere cada assinatura com o openssl e apaga a loja descartável.
# Com uma tela ($DISPLAY acessível) os diálogos de confirmação e de PIN aparecem de verdade
# para você clicar; sem tela, uma segunda cópia do host, compilada em build/demo-auto,
# usa scripts/dialogo-automatico.sh no lugar do zenity e responde sozinha.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$PWD

if [ -t 1 ]; then negrito=$'\033[1m'; normal=$'\033[0m'; else negrito=""; normal=""; fi
etapa() { printf '\n%s==> %s%s\n' "$negrito" "$1" "$normal"; }

# Runs a build step with its (long) output appended to a log file; shows the end of it
# on failure.
compilar() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "A compilação falhou (registro completo em $log)."
    exit 1
  fi
}

etapa "Dependências do Debian"
bash scripts/instalar-dependencias.sh
echo "Todos os pacotes necessários estão instalados."

etapa "Compilação (cmake --preset release)"
echo "Compilando... (registro em build/demo-release.log)"
mkdir -p build && : > build/demo-release.log
compilar build/demo-release.log cmake --preset release
compilar build/demo-release.log cmake --build --preset release
host="$raiz/build/release/src/host/kov-assinador"
echo "KOV Assinador versão $("$host" --version)"

etapa "Diálogos"
modo=""
if [ -n "${DISPLAY:-}" ] && timeout 20 zenity --version >/dev/null 2>&1; then
  modo=tela
  echo "Há uma tela ($DISPLAY): os diálogos do KOV Assinador vão aparecer nela."
  echo "Confira o documento, o site, o certificado e o código de conferência, e clique em \"Assinar\"."
else
  echo "Nenhuma tela acessível (\$DISPLAY ${DISPLAY:+= $DISPLAY, mas não responde}${DISPLAY:-vazio})."
  echo "Os diálogos serão respondidos automaticamente por scripts/dialogo-automatico.sh,"
  echo "numa cópia do host compilada em build/demo-auto só para esta demonstração."
  echo "Compilando... (registro em build/demo-auto.log)"
  : > build/demo-auto.log
  compilar build/demo-auto.log cmake -S "$raiz" -B "$raiz/build/demo-auto" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DKOV_EXECUTOR_DIALOGO="$raiz/scripts/dialogo-automatico.sh" \
    -DKOV_TESTES=OFF -DKOV_BENCH=OFF -DKOV_FUZZ=OFF
  compilar build/demo-auto.log cmake --build "$raiz/build/demo-auto" --target kov-assinador
  host="$raiz/build/demo-auto/src/host/kov-assinador"
fi

etapa "Loja de certificados descartável"
temporario=$(mktemp -d "${TMPDIR:-/tmp}/kov-demo.XXXXXX")
apagar() {
  rm -rf "$temporario"
  echo "Loja descartável apagada ($temporario)."
}
trap apagar EXIT
home="$temporario/home"
mkdir -p "$home/.kov-demo"
# The demo token's PIN lives only in this file (mode 0600) and in the token itself.
( umask 077; printf '%06d\n' $(( $(od -An -N4 -tu4 /dev/urandom) % 1000000 )) > "$home/.kov-demo/pin" )
python3 scripts/sessao.py loja "$home" "$home/.kov-demo/pin"

etapa "Sessão com o host (como o navegador faz: quadros de 4 bytes + JSON)"
set +e
python3 scripts/sessao.py demo "$host" "$home" $modo
resultado=$?
set -e

if [ $resultado -eq 0 ]; then
  etapa "Tudo certo: cada assinatura foi conferida com o openssl."
else
  etapa "Algo deu errado (veja as marcas ✘ acima)."
fi
exit $resultado
