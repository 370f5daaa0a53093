#!/usr/bin/env python3
"""The Debian package, end to end: built from a clean clone with scripts/pacote.sh, checked
by lintian, then installed, reinstalled, removed and purged with apt inside a private mount
namespace (overlays over /etc, /usr and /var), with the browser test run once against the
installed package and no registration of the user's.

    teste_pacote.py [--pacote DEB] [--artefatos DIR]

--pacote skips the build and uses DEB. Needs root (mounts); never changes the machine.
"""
from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

AQUI = Path(__file__).resolve().parent
RAIZ = AQUI.parents[1]
HOST = "/usr/lib/kov-assinador/kov-assinador"
NOME = "br.com.kovpdf.assinador.json"
DADOS = f"/usr/share/kov-assinador/{NOME}"
EXT = "gklaepdnjhbofcimkpdahgeljnbfocmi.json"
MANIFESTOS = [f"{p}/{NOME}" for p in (
    "/etc/opt/chrome/native-messaging-hosts", "/etc/chromium/native-messaging-hosts",
    "/etc/opt/edge/native-messaging-hosts", "/etc/opt/brave/native-messaging-hosts",
    "/etc/brave/native-messaging-hosts", "/etc/opt/vivaldi/native-messaging-hosts")]
EXTENSOES = [f"/usr/share/google-chrome/extensions/{EXT}", f"/usr/lib/chromium/extensions/{EXT}"]
UNIDADES = "/usr/lib/systemd/user"
SOQUETE = f"{UNIDADES}/kov-assinador-retransmissor@.socket"
SERVICO = f"{UNIDADES}/kov-assinador-retransmissor@.service"
PREPARO = f"{UNIDADES}/kov-assinador-isolados.service"
PREPARO_QUER = f"{UNIDADES}/default.target.wants/kov-assinador-isolados.service"
ARQUIVOS = [HOST, HOST + "-nucleo", HOST + "-modulo", "/usr/bin/kov-assinador", DADOS, "/usr/share/man/man1/kov-assinador.1.gz",
            "/usr/share/doc/kov-assinador/copyright", *MANIFESTOS, *EXTENSOES, SOQUETE, SERVICO, PREPARO,
            PREPARO_QUER]
# Folders only the package makes: they must go with it.
PASTAS = ["/usr/lib/kov-assinador", "/usr/share/kov-assinador", "/etc/opt/chrome", "/etc/opt/edge",
          "/etc/opt/brave", "/etc/brave", "/etc/opt/vivaldi", "/etc/chromium/native-messaging-hosts",
          "/usr/share/google-chrome", "/usr/lib/chromium/extensions", "/usr/share/doc/kov-assinador"]
SOBREPOSTAS = ["/etc", "/usr", "/var"]


class Falha(Exception):
    pass


def exigir(condicao: bool, mensagem: str) -> None:
    if not condicao:
        raise Falha(mensagem)


def rodar(cmd: list[str], **kw) -> subprocess.CompletedProcess:
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(cmd, **kw)


def passo(titulo: str) -> None:
    print(f"==> {titulo}", flush=True)


def versao_cmake() -> str:
    m = re.search(r"^project\([^)]*VERSION (\d[\d.]*)", (RAIZ / "CMakeLists.txt").read_text(), re.M)
    exigir(m is not None, "o CMakeLists.txt não declara a versão")
    return m.group(1)


# ---------------------------------------------------------------- outside: build and lintian

def construir(tmp: Path) -> Path:
    commit = rodar(["git", "-C", str(RAIZ), "rev-parse", "HEAD"], check=True).stdout.strip()
    clone = tmp / "clone"
    passo(f"clone limpo de {commit[:12]} e scripts/pacote.sh")
    rodar(["git", "clone", "-q", "--no-checkout", str(RAIZ), str(clone)], check=True)
    rodar(["git", "-C", str(clone), "checkout", "-q", commit], check=True)
    r = rodar(["bash", "scripts/pacote.sh"], cwd=clone)
    if r.returncode != 0:
        print(r.stdout[-4000:], r.stderr[-4000:], sep="\n")
        raise Falha(f"scripts/pacote.sh terminou com {r.returncode}")
    arq = rodar(["dpkg", "--print-architecture"], check=True).stdout.strip()
    deb = clone / "build" / "pacote" / f"kov-assinador_{versao_cmake()}-1_{arq}.deb"
    exigir(deb.is_file(), f"{deb.name} não foi gerado: {sorted(p.name for p in deb.parent.iterdir())}")
    return deb


def lintian(deb: Path) -> None:
    passo("lintian")
    r = rodar(["lintian", "--fail-on", "error", str(deb)])
    print(r.stdout, end="")
    exigir(r.returncode == 0 and not any(l.startswith("E:") for l in r.stdout.splitlines()),
           f"lintian acusou erros (status {r.returncode}): {r.stderr}")
    # Only the /etc/opt tag is overridden (an overridden error makes this run's status 2).
    r = rodar(["lintian", "--show-overrides", str(deb)])
    sobrepostas = {l.split()[2] for l in r.stdout.splitlines() if l.startswith("O:")}
    exigir(sobrepostas == {"dir-or-file-in-etc-opt"}, f"tags sobrepostas: {sobrepostas}")


def dependencias(deb: Path) -> None:
    """The full host loads libcrypto with dlopen, so no program of the package links it:
    its package must still be among the dependencies."""
    passo("dependências")
    campo = rodar(["dpkg-deb", "-f", str(deb), "Depends"], check=True).stdout
    donos = {l.split(":")[0] for l in rodar(["dpkg", "-S", "libcrypto.so.3"], check=True).stdout.splitlines()
             if l.rstrip().endswith("/libcrypto.so.3")}
    exigir(bool(donos), "nenhum pacote instalado tem libcrypto.so.3")
    exigir(any(re.search(rf"(^|[ ,]){re.escape(d)}( |,|$)", campo) for d in donos),
           f"Depends não nomeia o pacote da libcrypto ({', '.join(sorted(donos))}): {campo.strip()}")


# ---------------------------------------------------------------- inside the namespace

def montar(tmp: Path) -> dict[str, Path]:
    """Overlays over /etc, /usr and /var whose writes land in a tmpfs; gives each folder's
    upper layer. The real folders stay visible under <tmp>/real."""
    rodar(["mount", "--make-rprivate", "/"], check=True)
    base = tmp / "ns"
    base.mkdir()
    rodar(["mount", "-t", "tmpfs", "tmpfs", str(base)], check=True)
    real = tmp / "real"
    real.mkdir()
    rodar(["mount", "--bind", "/", str(real)], check=True)
    rodar(["mount", "-o", "remount,bind,ro", str(real)], check=True)
    superiores = {}
    for pasta in SOBREPOSTAS:
        nome = pasta.strip("/")
        sup, trab = base / nome / "sup", base / nome / "trab"
        sup.mkdir(parents=True)
        trab.mkdir(parents=True)
        rodar(["mount", "-t", "overlay", "overlay", "-o",
               f"lowerdir={pasta},upperdir={sup},workdir={trab}", pasta], check=True)
        superiores[pasta] = sup
    return superiores


def apt(*args: str) -> None:
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    r = rodar(["apt-get", "-y", "-q", "--no-install-recommends", *args], env=env)
    exigir(r.returncode == 0, f"apt-get {' '.join(args)}: {r.returncode}\n{r.stdout[-3000:]}\n{r.stderr}")


def estado_dpkg() -> str:
    r = rodar(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "kov-assinador"])
    return r.stdout.strip() if r.returncode == 0 else "ausente"


def ler(p: str | Path) -> bytes:
    return Path(p).read_bytes()


def conferir_instalado(tmp: Path) -> None:
    estado = estado_dpkg()
    exigir(estado.startswith("ii"), f"dpkg diz {estado!r}")
    for f in ARQUIVOS:
        exigir(os.path.exists(f), f"falta {f}")
    for p in (HOST, HOST + "-nucleo", HOST + "-modulo"):
        exigir(os.access(p, os.X_OK), f"{p} não é executável")
    exigir(os.path.realpath("/usr/bin/kov-assinador") == HOST, "/usr/bin/kov-assinador não leva ao host")
    # Links, so nothing of ours is a configuration file kept after removal.
    conffiles = rodar(["dpkg-query", "-W", "-f=${Conffiles}", "kov-assinador"]).stdout.strip()
    exigir(conffiles == "", f"arquivos de configuração: {conffiles}")
    for m in MANIFESTOS:
        exigir(os.path.realpath(m) == DADOS, f"{m} não leva a {DADOS}")

    # The bytes are those the installed program's `instalar` writes for a user.
    casa = tmp / "casa-instalar"
    shutil.rmtree(casa, ignore_errors=True)
    casa.mkdir()
    env = {**os.environ, "HOME": str(casa)}
    r = rodar(["kov-assinador", "instalar", "--silencioso"], env=env)
    exigir(r.returncode == 0, f"instalar: {r.returncode} {r.stderr}")
    chrome = casa / ".config" / "google-chrome"
    exigir(ler(DADOS) == ler(chrome / "NativeMessagingHosts" / NOME),
           "o manifesto do pacote difere do que instalar escreve")
    m = json.loads(ler(DADOS))
    exigir(m["path"] == HOST, f"o manifesto aponta para {m['path']}")
    for e in EXTENSOES:
        exigir(ler(e) == ler(chrome / "External Extensions" / EXT),
               f"{e} difere do que instalar escreve")

    # diagnostico sees the package's registration; desinstalar takes back only the user's.
    r = rodar(["kov-assinador", "diagnostico"], env=env)
    exigir(r.returncode == 0, f"diagnostico: {r.returncode} {r.stderr}")
    for m in MANIFESTOS:
        exigir(f"{m}: registrado e aponta para este executável" in r.stdout,
               f"diagnostico não relata {m}:\n{r.stdout}")
    for e in EXTENSOES:
        exigir(f"{e}: extensão pré-registrada" in r.stdout, f"diagnostico não relata {e}")
    r = rodar(["kov-assinador", "desinstalar"], env=env)
    exigir(r.returncode == 0 and not (chrome / "NativeMessagingHosts" / NOME).exists(),
           "desinstalar não removeu o registro do usuário")
    exigir(all(os.path.exists(m) for m in MANIFESTOS), "desinstalar mexeu no registro do pacote")

    conferir_isolado(tmp)

    r = rodar(["kov-assinador", "versao"])
    exigir(r.stdout == f"{versao_cmake()}\n", f"versao: {r.stdout!r}")
    conferir_terminal()


def conferir_isolado(tmp: Path) -> None:
    """A user with a Flathub browser: the per-user setup's command puts the installed entry
    program in that browser's folder as its relay and leans on the package's units."""
    exigir(os.readlink(PREPARO_QUER) == "../kov-assinador-isolados.service",
           f"{PREPARO_QUER} não leva à unidade de preparo")
    exigir(f'ExecStart="{HOST}" --retransmitido\n' in Path(SERVICO).read_text(), "o serviço não inicia o host")
    exigir(f'ExecStart="{HOST}" instalar --silencioso --so-isolados\n' in Path(PREPARO).read_text(),
           "o preparo não roda instalar --so-isolados")
    casa = tmp / "casa-isolado"
    shutil.rmtree(casa, ignore_errors=True)
    app = casa / ".var" / "app" / "com.brave.Browser"
    app.mkdir(parents=True)
    (tmp / "run-isolado").mkdir(exist_ok=True)
    # No user manager is reached from here: nothing of the machine's is enabled.
    env = {**os.environ, "HOME": str(casa), "XDG_RUNTIME_DIR": str(tmp / "run-isolado"),
           "DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp}/run-isolado/nada"}
    r = rodar(["kov-assinador", "instalar", "--silencioso", "--so-isolados"], env=env)
    exigir(r.returncode == 0, f"instalar --so-isolados: {r.returncode} {r.stderr}")
    exigir("Brave (Flatpak): retransmissor instalado" in r.stderr, f"instalar não nomeou o Brave: {r.stderr}")
    hosts = app / "config" / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts"
    relay = hosts / "kov-assinador-retransmissor"
    exigir(ler(relay) == ler(HOST), "o retransmissor não é o programa de entrada instalado")
    exigir(json.loads(ler(hosts / NOME))["path"] == str(relay), "o manifesto do Brave não aponta para o retransmissor")
    exigir((os.stat(app / "kov-assinador").st_mode & 0o777) == 0o700, "a pasta do soquete não é só do usuário")
    exigir(not (casa / ".config" / "systemd").exists(), "instalar escreveu unidades próprias com as do pacote ali")
    exigir(not (casa / ".config" / "google-chrome").exists(), "--so-isolados registrou os outros navegadores")
    r = rodar(["kov-assinador", "desinstalar"], env=env)
    exigir(r.returncode == 0 and not relay.exists() and not (app / "kov-assinador").exists(),
           "desinstalar não removeu o retransmissor")
    shutil.rmtree(casa)


def conferir_terminal() -> None:
    # A person: `--help`, or no command with a terminal on standard input.
    r = rodar(["kov-assinador", "--help"])
    exigir(r.returncode == 2 and r.stderr.startswith("Uso: kov-assinador") and r.stdout == "",
           f"--help: {r.returncode} {r.stderr!r}")
    mestre, escravo = pty.openpty()
    try:
        p = subprocess.run(["kov-assinador"], stdin=escravo, capture_output=True, text=True, timeout=20)
    finally:
        os.close(escravo)
        os.close(mestre)
    exigir(p.returncode == 2 and p.stderr.startswith("Uso: kov-assinador"),
           f"no terminal: {p.returncode} {p.stderr!r}")


def conferir_ausente(removido: str, pastas: list[str]) -> None:
    for f in ARQUIVOS:
        exigir(not os.path.lexists(f), f"{f} ficou depois de {removido}")
    for d in pastas:
        exigir(not os.path.lexists(d), f"a pasta {d} ficou depois de {removido}")


def conferir_nada_sobrou(superiores: dict[str, Path], real: Path) -> None:
    """After purge the overlays hold nothing of ours: only folders the system already had
    (copied up on the way), no file, no link, and nothing of the system deleted."""
    for pasta in ("/etc", "/usr"):
        sup = superiores[pasta]
        for raiz, dirs, arquivos in os.walk(sup):
            for nome in dirs + arquivos:
                p = Path(raiz) / nome
                rel = p.relative_to(sup)
                original = real / pasta.strip("/") / rel
                st = p.lstat()
                if p.is_dir() and not p.is_symlink():
                    exigir(original.is_dir(), f"a pasta {pasta}/{rel} sobrou depois do purge")
                elif (st.st_mode & 0o170000) == 0o020000 and st.st_rdev == 0:
                    # dpkg takes away an empty folder no other package lists (such as a
                    # bare /etc/opt) together with the last package that held it.
                    caminho = f"{pasta}/{rel}"
                    vazia_nossa = (original.is_dir() and not any(original.iterdir())
                                   and any(a.startswith(caminho + "/") for a in ARQUIVOS))
                    exigir(vazia_nossa, f"{caminho} do sistema foi apagado")
                else:
                    raise Falha(f"{pasta}/{rel} sobrou depois do purge")


def navegador(tmp: Path, deb_artefatos: Path) -> None:
    """The browser test against the installed host, with no registration of the user's.
    The companion extension's IDs are fixed and its signing key is not ours, so the test
    extension is admitted by the installed program itself (a user manifest written by
    `instalar --extensao`, copied over the package's file in this namespace only)."""
    chave = json.loads((RAIZ / "tests" / "e2e" / "navegador" / "extensao" / "manifest.json").read_text())["key"]
    digest = hashlib.sha256(base64.b64decode(chave)).hexdigest()[:32]
    sessao_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
    casa = tmp / "casa-admitir"
    casa.mkdir()
    r = rodar(["kov-assinador", "instalar", "--silencioso", "--sem-extensao", "--extensao", sessao_id],
              env={**os.environ, "HOME": str(casa)})
    exigir(r.returncode == 0, f"instalar --extensao: {r.stderr}")
    original = ler(DADOS)
    Path(DADOS).write_bytes(ler(casa / ".config" / "google-chrome" / "NativeMessagingHosts" / NOME))
    shutil.rmtree(casa)
    try:
        passo("teste do navegador com o pacote instalado")
        p = subprocess.run([sys.executable, str(RAIZ / "tests" / "e2e" / "navegador" / "teste_navegador.py"),
                            "--host", HOST, "--sistema", "--artefatos", str(deb_artefatos),
                            "--cenario", "ping", "--cenario", "listar", "--cenario", "assinar"],
                           stdin=subprocess.DEVNULL, timeout=600)
        exigir(p.returncode == 0, f"o teste do navegador terminou com {p.returncode}")
    finally:
        Path(DADOS).write_bytes(original)


def dentro(deb: Path, artefatos: Path) -> int:
    # Left for the caller to remove once this namespace, and so its mounts, are gone.
    tmp = Path(tempfile.mkdtemp(prefix="ns-", dir=deb.parent))
    superiores = montar(tmp)
    real = tmp / "real"
    try:
        if estado_dpkg() != "ausente":  # a copy installed on the machine: start from none
            apt("purge", "kov-assinador")
        conferir_ausente("começar", [])
        # Chromium run as root makes its extension folder itself: only the folders that
        # were not there before must go with the package.
        pastas = [d for d in PASTAS if not os.path.lexists(d)]

        passo("instalar: apt install ./pacote.deb")
        apt("install", str(deb))
        conferir_instalado(tmp)

        passo("reinstalar a mesma versão")
        apt("install", "--reinstall", str(deb))
        conferir_instalado(tmp)

        navegador(tmp, artefatos)

        passo("remover")
        apt("remove", "kov-assinador")
        conferir_ausente("remove", pastas)

        passo("purgar depois de remover")
        # With no configuration files, remove already leaves dpkg nothing to purge (apt
        # would not even find the package): dpkg itself must accept the purge.
        r = rodar(["dpkg", "--purge", "kov-assinador"])
        exigir(r.returncode == 0, f"dpkg --purge: {r.returncode} {r.stderr}")
        exigir(estado_dpkg() in ("ausente", "un", "pn"), f"dpkg ainda registra o pacote: {estado_dpkg()}")
        conferir_ausente("purge", pastas)
        conferir_nada_sobrou(superiores, real)

        passo("instalar e purgar de uma vez")
        apt("install", str(deb))
        conferir_instalado(tmp)
        apt("purge", "kov-assinador")
        conferir_ausente("purge", pastas)
        conferir_nada_sobrou(superiores, real)
    except Falha as e:
        print(f"FALHA: {e}")
        return 1
    print("pacote: tudo certo")
    return 0


# ----------------------------------------------------------------

def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--pacote", type=Path)
    ap.add_argument("--artefatos", type=Path, default=RAIZ / "tests" / "e2e" / "artefatos" / "pacote")
    ap.add_argument("--dentro", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.dentro:
        return dentro(args.pacote, args.artefatos)

    if os.geteuid() != 0:
        print("FALHA: o teste do pacote monta sistemas de arquivos e precisa de root")
        return 1
    tmp = Path(tempfile.mkdtemp(prefix="kov-pacote-"))
    try:
        deb = args.pacote.resolve() if args.pacote else construir(tmp)
        lintian(deb)
        dependencias(deb)
        # A copy outside the clone: the namespace's apt reads it as _apt where it can.
        copia = tmp / deb.name
        shutil.copy(deb, copia)
        os.chmod(tmp, 0o755)
        os.chmod(copia, 0o644)
        passo("instalar, reinstalar, remover e purgar num espaço de montagem próprio")
        r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, __file__,
                            "--dentro", "--pacote", str(copia), "--artefatos", str(args.artefatos)],
                           stdin=subprocess.DEVNULL)
        return r.returncode
    except Falha as e:
        print(f"FALHA: {e}")
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
