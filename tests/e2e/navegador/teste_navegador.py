#!/usr/bin/env python3
"""Browser end-to-end test: Debian's Chromium, a test extension, the real kov-assinador
registered with `instalar`, a throwaway NSS database and SoftHSM2 token, and the real
zenity dialogs under Xvfb, clicked with xdotool.

    teste_navegador.py --host BUILD/src/host/kov-assinador [--artefatos DIR] [--cenario NOME]...
    teste_navegador.py --host /usr/lib/kov-assinador/kov-assinador --sistema ...

With --sistema nothing is registered for the user: Chromium must find the host through the
system-wide folder a package installs (run it where that folder may be written, such as a
private mount namespace, since the test extension has to be admitted there).

Exit status 0 when every scenario passed, 1 otherwise, 77 when a needed program is absent.
"""
from __future__ import annotations

import argparse
import base64
import hashlib
import http.server
import json
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

AQUI = Path(__file__).resolve().parent
RAIZ = AQUI.parents[2]
sys.path.insert(0, str(RAIZ / "scripts"))
import sessao  # noqa: E402

ORIGEM = sessao.ORIGEM_EXTENSAO
PIN = "4711"
PROGRAMAS = ["chromium", "Xvfb", "xdpyinfo", "xdotool", "zenity", "import", "openssl", "certutil",
             "pk12util", "softhsm2-util", "pkcs11-tool"]
PRAZO_JANELA = 45.0
PRAZO_PASSO = 60.0
SISTEMA_CHROMIUM = f"/etc/chromium/native-messaging-hosts/{sessao.HOST_NATIVO}.json"
RECUSADO = {"ok": False, "erro": "A assinatura foi cancelada.", "codigo": "recusado"}
GRANDE = {"ok": False, "erro": "Resposta grande demais.", "codigo": "grande"}


class Falha(Exception):
    pass


def exigir(condicao: bool, mensagem: str) -> None:
    if not condicao:
        raise Falha(mensagem)


def esperar(condicao, prazo: float, descricao: str, intervalo: float = 0.1):
    """Polls `condicao` until it gives a true value or `prazo` seconds have passed."""
    limite = time.monotonic() + prazo
    while True:
        valor = condicao()
        if valor:
            return valor
        if time.monotonic() > limite:
            raise Falha(f"tempo esgotado esperando {descricao}")
        time.sleep(intervalo)


def id_da_extensao(manifesto: Path) -> str:
    chave = base64.b64decode(json.loads(manifesto.read_text())["key"])
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(chave).hexdigest()[:32])


# ---------------------------------------------------------------- loopback driver

class Condutor:
    """Hands steps to the extension's service worker (long poll) and collects results."""

    def __init__(self):
        self.fila: queue.Queue = queue.Queue()
        self.resultados: dict[int, dict] = {}
        self.cond = threading.Condition()
        self.contato = threading.Event()
        self.proximo = 0
        condutor = self

        class Tratador(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _responder(self, obj):
                corpo = json.dumps(obj).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(corpo)))
                self.end_headers()
                self.wfile.write(corpo)

            def do_GET(self):
                condutor.contato.set()
                try:
                    passo = condutor.fila.get(timeout=5)
                except queue.Empty:
                    passo = {}
                self._responder(passo)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                r = json.loads(self.rfile.read(n))
                with condutor.cond:
                    condutor.resultados[r["id"]] = r
                    condutor.cond.notify_all()
                self._responder({})

        self.servidor = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tratador)
        self.servidor.daemon_threads = True
        self.porta = self.servidor.server_address[1]
        self.fio = threading.Thread(target=self.servidor.serve_forever, daemon=True)
        self.fio.start()

    def enviar(self, modo: str, pedidos: list[dict]) -> int:
        self.proximo += 1
        self.fila.put({"id": self.proximo, "modo": modo, "pedidos": pedidos})
        return self.proximo

    def resultado(self, ident: int, prazo: float = PRAZO_PASSO) -> dict:
        limite = time.monotonic() + prazo
        with self.cond:
            while ident not in self.resultados:
                falta = limite - time.monotonic()
                if falta <= 0:
                    raise Falha(f"a extensão não devolveu o passo {ident} em {prazo:.0f} s")
                self.cond.wait(falta)
            return self.resultados.pop(ident)

    def espiar(self, ident: int) -> dict | None:
        with self.cond:
            return self.resultados.get(ident)

    def encerrar(self):
        self.fila.put({"fim": True})
        self.servidor.shutdown()
        self.servidor.server_close()


# ---------------------------------------------------------------- dialogs on the X display

class Tela:
    """Finds and drives zenity windows on the Xvfb display."""

    def __init__(self, display: str, artefatos: Path):
        self.env = {**os.environ, "DISPLAY": display}
        self.artefatos = artefatos
        self.atendidos: set[str] = set()

    def _x(self, *args: str, verificar: bool = True) -> str:
        r = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                           timeout=15)
        if verificar and r.returncode != 0:
            raise Falha(f"xdotool {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def janelas(self) -> set[str]:
        return set(self._x("search", "--onlyvisible", "--class", "zenity",
                           verificar=False).split())

    def pid(self, janela: str) -> str | None:
        pid = self._x("getwindowpid", janela, verificar=False).strip()
        return pid if pid.isdigit() else None

    def esperar_janela(self, descricao: str, sem_dialogo=lambda: None) -> str:
        """Waits for the window of a zenity process not handled before. `sem_dialogo` gives
        the step's answer when it has already arrived, which means no dialog is coming."""
        def achar():
            resposta = sem_dialogo()
            if resposta is not None:
                raise Falha(f"o host respondeu sem mostrar o diálogo de {descricao}: {resposta}")
            for janela in sorted(self.janelas()):
                pid = self.pid(janela)
                if pid and pid not in self.atendidos:
                    return janela, pid
            return None
        janela, pid = esperar(achar, PRAZO_JANELA, f"o diálogo de {descricao}", 0.2)
        # X reuses window ids from one zenity to the next: remember the process instead.
        self.atendidos.add(pid)
        time.sleep(0.5)  # let GTK finish laying the buttons out before anything is pressed
        return janela

    def esperar_sumir(self, janela: str) -> None:
        esperar(lambda: janela not in self.janelas(), PRAZO_JANELA, "o diálogo fechar", 0.2)

    def argumentos(self, janela: str) -> list[str]:
        """Command line of the zenity process that owns the window."""
        pid = self._x("getwindowpid", janela).strip()
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")

    def geometria(self, janela: str) -> tuple[int, int]:
        campos = dict(l.split("=", 1) for l in self._x("getwindowgeometry", "--shell",
                                                       janela).split())
        return int(campos["WIDTH"]), int(campos["HEIGHT"])

    def clicar(self, janela: str, botao: str) -> None:
        # The buttons sit at the bottom right, [Cancelar][Assinar]; there is no window
        # manager, so the pointer goes to the button and clicks it.
        largura, altura = self.geometria(janela)
        x = {"Assinar": largura - 57, "Cancelar": largura - 160}[botao]
        self._x("mousemove", "--window", janela, str(x), str(altura - 25), "click", "1")

    def teclar(self, janela: str, *teclas: str) -> None:
        self._x("mousemove", "--window", janela, "20", "20")
        self._x("windowfocus", "--sync", janela, "key", *teclas)

    def digitar(self, janela: str, texto: str) -> None:
        self._x("mousemove", "--window", janela, "20", "20")
        self._x("windowfocus", "--sync", janela, "type", "--delay", "30", texto)

    def foto(self, nome: str) -> Path:
        self.artefatos.mkdir(parents=True, exist_ok=True)
        destino = self.artefatos / nome
        subprocess.run(["import", "-window", "root", str(destino)], env=self.env, check=True,
                       capture_output=True, timeout=30)
        return destino


# ---------------------------------------------------------------- the whole setting

class Ambiente:
    def __init__(self, host: Path, artefatos: Path, sistema: bool = False):
        self.host = host.resolve()
        self.sistema = sistema
        self.artefatos = artefatos
        self.processos: list[subprocess.Popen] = []
        self.tmp = Path(tempfile.mkdtemp(prefix="kov-e2e-"))
        self.home = self.tmp / "home"
        self.perfil = self.tmp / "perfil"
        self.log_chromium = self.tmp / "chromium.log"

    def __enter__(self):
        try:
            self._montar()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _montar(self):
        self.home.mkdir()
        self.loja = sessao.LojaDescartavel(self.home, PIN).criar()
        self.id_extensao = id_da_extensao(AQUI / "extensao" / "manifest.json")
        if self.sistema:
            self._conferir_registro_do_sistema()
        else:
            self._registrar()
        self.display = self._xvfb()
        self.tela = Tela(self.display, self.artefatos)
        self.condutor = Condutor()
        self._chromium()

    def _registrar(self):
        # Chromium's folder exists on a machine that has Chromium; instalar writes there.
        (self.home / ".config" / "chromium").mkdir(parents=True)
        env = {**os.environ, "HOME": str(self.home)}
        r = subprocess.run([str(self.host), "instalar", "--silencioso", "--extensao",
                            self.id_extensao], env=env, capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        exigir(r.returncode == 0, f"instalar terminou com {r.returncode}: {r.stderr}")
        manifesto = (self.home / ".config" / "chromium" / "NativeMessagingHosts" /
                     f"{sessao.HOST_NATIVO}.json")
        exigir(manifesto.is_file(), f"instalar não escreveu {manifesto}")
        m = json.loads(manifesto.read_text())
        exigir(m.get("name") == sessao.HOST_NATIVO and m.get("type") == "stdio",
               f"manifesto inesperado: {m}")
        exigir(Path(m.get("path", "")).resolve() == self.host,
               f"o manifesto aponta para {m.get('path')}, não para {self.host}")
        exigir(f"chrome-extension://{self.id_extensao}/" in m.get("allowed_origins", []),
               f"a extensão de teste não está em allowed_origins: {m.get('allowed_origins')}")
        # With --user-data-dir Chromium reads only <perfil>/NativeMessagingHosts.
        destino = self.perfil / "NativeMessagingHosts"
        destino.mkdir(parents=True)
        shutil.copy(manifesto, destino / manifesto.name)

    def _conferir_registro_do_sistema(self):
        # No manifest of the user's anywhere: Chromium reads <perfil>/NativeMessagingHosts
        # first, then the system folder.
        exigir(not (self.perfil / "NativeMessagingHosts").exists(), "o perfil já tem manifestos")
        m = json.loads(Path(SISTEMA_CHROMIUM).read_text())
        exigir(Path(m.get("path", "")).resolve() == self.host,
               f"o manifesto do sistema aponta para {m.get('path')}, não para {self.host}")
        exigir(f"chrome-extension://{self.id_extensao}/" in m.get("allowed_origins", []),
               "a extensão de teste não foi admitida no manifesto do sistema")

    def _xvfb(self) -> str:
        # Two servers started at the same moment (parallel suites on one machine) can race
        # for the same display number and one of them dies; a dead or mute server is
        # replaced rather than waited on.
        for tentativa in range(3):
            display = self._xvfb_uma_vez()
            if display:
                return display
        raise Falha("o Xvfb não aceitou conexões em três tentativas")

    def _xvfb_uma_vez(self) -> str | None:
        leitura, escrita = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(escrita), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp"], pass_fds=(escrita,), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        self.processos.append(p)
        os.close(escrita)
        try:
            # Xvfb writes the number and then a line feed in two writes, and dies if the
            # pipe is closed in between: read up to the line feed.
            lido = b""
            limite = time.monotonic() + 20
            while not lido.endswith(b"\n"):
                pronto, _, _ = select.select([leitura], [], [], max(0.0, limite - time.monotonic()))
                pedaco = os.read(leitura, 32) if pronto else b""
                if not pedaco:
                    break
                lido += pedaco
            numero = lido.decode().strip()
        finally:
            os.close(leitura)
        if not numero.isdigit():
            p.kill()
            return None
        display = f":{numero}"
        env = {**os.environ, "DISPLAY": display}
        # Generous: on a loaded machine (sanitizer builds, parallel suites) Xvfb can take a
        # while to accept its first client.
        def aceita():
            if p.poll() is not None:
                return "morto"
            try:
                ok = subprocess.run(["xdpyinfo"], env=env, capture_output=True,
                                    timeout=10).returncode == 0
                return "ok" if ok else None
            except subprocess.TimeoutExpired:
                return None
        try:
            estado = esperar(aceita, 30, f"o display {display} aceitar conexões", 0.2)
        except Falha:
            estado = "mudo"
        if estado != "ok":
            p.kill()
            return None
        return display

    def _chromium(self):
        extensao = self.tmp / "extensao"
        shutil.copytree(AQUI / "extensao", extensao)
        (extensao / "config.js").write_text(f"self.KOV_PORTA = {self.condutor.porta};\n")
        env = {k: v for k, v in os.environ.items()
               if not (k == "LANG" or k.startswith("LC_") or k == "LANGUAGE")}
        # The host inherits this environment: the store under HOME, the token through
        # SOFTHSM2_CONF, and the display for its dialogs. No locale on purpose: the host
        # must not depend on the browser's locale to show Portuguese text.
        env.update(self.loja.ambiente())
        env["DISPLAY"] = self.display
        env["NO_AT_BRIDGE"] = "1"
        comando = ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync",
                   f"--user-data-dir={self.perfil}", f"--disable-extensions-except={extensao}",
                   f"--load-extension={extensao}", "--enable-logging=stderr", "--v=0",
                   "about:blank"]
        log = open(self.log_chromium, "wb")
        p = subprocess.Popen(comando, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             start_new_session=True, cwd=self.tmp)
        log.close()
        self.processos.append(p)
        if not self.condutor.contato.wait(60):
            self.guardar_log()
            raise Falha("a extensão de teste não entrou em contato\n" + self.cauda_log())

    def cauda_log(self, linhas: int = 40) -> str:
        try:
            texto = self.log_chromium.read_text(errors="replace").splitlines()
        except OSError:
            return ""
        return "\n".join("  | " + l for l in texto[-linhas:])

    def relatos_sanitizer(self) -> list[str]:
        """Sanitizer reports of the host processes (their stderr goes to Chromium's log)."""
        marcas = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
        try:
            linhas = self.log_chromium.read_text(errors="replace").splitlines()
        except OSError:
            return []
        return [l for l in linhas if any(m in l for m in marcas)]

    def guardar_log(self) -> None:
        """Keeps Chromium's log (the host's stderr goes there too) among the artifacts."""
        try:
            self.artefatos.mkdir(parents=True, exist_ok=True)
            shutil.copy(self.log_chromium, self.artefatos / "chromium.log")
        except OSError:
            pass

    def __exit__(self, *exc):
        if hasattr(self, "condutor"):
            self.condutor.encerrar()
        for p in reversed(self.processos):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- steps

    def um(self, pedido: dict) -> int:
        return self.condutor.enviar("mensagem", [pedido])

    def dialogo(self, descricao: str, ident: int) -> str:
        return self.tela.esperar_janela(descricao, lambda: self.condutor.espiar(ident))

    def respostas(self, ident: int) -> list[dict]:
        r = self.condutor.resultado(ident)
        exigir("erro_canal" not in r and "erro_js" not in r,
               f"o navegador informou: {r.get('erro_canal') or r.get('erro_js')}\n"
               + self.cauda_log())
        return r["respostas"]


# ---------------------------------------------------------------- scenarios

def _b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def _der_b64(e: sessao.Emitido) -> str:
    return _b64(e.der())


def _digest(nome: str) -> bytes:
    return hashlib.sha256(nome.encode()).digest()


def cenario_ping(a: Ambiente):
    [r] = a.respostas(a.um({"acao": "ping", "origem": ORIGEM}))
    exigir(r == {"ok": True, "dados": {"protocolo": 2, "versao": "1.4.1"}}, f"ping: {r}")


def cenario_porta(a: Ambiente):
    # Three frames written at once on one port: answered one by one, in order; an error
    # answer does not end the session.
    casos = [
        ({"acao": "ping", "origem": ORIGEM + "/"},
         {"ok": False, "erro": "Este site não está autorizado a usar o KOV Assinador.",
          "codigo": "origem"}),
        ({"acao": "PING", "origem": "app://kov-pdf-desktop"},
         {"ok": False, "erro": "Ação desconhecida.", "codigo": "acao"}),
        ({"acao": "ping", "origem": "https://kovpdf.com.br"},
         {"ok": True, "dados": {"protocolo": 2, "versao": "1.4.1"}}),
    ]
    rs = a.respostas(a.condutor.enviar("porta", [p for p, _ in casos]))
    exigir(len(rs) == len(casos), f"porta: {len(rs)} respostas para {len(casos)} pedidos: {rs}")
    for (pedido, esperado), r in zip(casos, rs):
        exigir(r == esperado, f"porta: {pedido} → {r}, esperado {esperado}")


def listar(a: Ambiente) -> list[dict]:
    [r] = a.respostas(a.um({"acao": "listar", "origem": ORIGEM}))
    exigir(r.get("ok") is True, f"listar: {r}")
    return r["dados"]["certificados"]


def cenario_listar(a: Ambiente):
    certs = listar(a)
    loja = a.loja
    por_id = {c["id"]: c for c in certs}
    esperados = [loja.a1, loja.a3, loja.a1_fora]
    for e in esperados:
        exigir(e.impressao() in por_id, f"listar: falta {e.cert.name} ({e.impressao()}): "
               f"{[c['nome'] for c in certs]}")
    exigir([c["id"] for c in certs] == [e.impressao() for e in esperados],
           "listar: ordem " + str([(c["nome"], c["icp_brasil"]) for c in certs]))
    primeiro = certs[0]
    exigir(primeiro["icp_brasil"] is True and primeiro["nome"] == "JOÃO DA SILVA TESTE:12345678909",
           f"listar: o primeiro deveria ser o A1 ICP-Brasil: {primeiro['nome']}")
    exigir(por_id[loja.a1_fora.impressao()]["icp_brasil"] is False, "Ana Fora da ICP marcado")
    exigir(primeiro["certificado_b64"] == _der_b64(loja.a1), "listar: certificado_b64 do A1")
    exigir(primeiro["emissor"] == "AC Intermediaria de Teste KOV",
           f"listar: emissor {primeiro['emissor']}")
    exigir(primeiro["assunto"].startswith("CN=JOÃO DA SILVA TESTE:12345678909,OU="),
           f"listar: assunto {primeiro['assunto']}")
    cadeia = primeiro["cadeia_b64"]
    exigir(_der_b64(loja.a1) not in cadeia, "listar: a cadeia repete o próprio certificado")
    exigir(_der_b64(loja.intermediaria) in cadeia,
           f"listar: a cadeia do A1 não traz a AC intermediária ({len(cadeia)} itens)")
    for c in certs:
        print(f"    listado: {c['nome']} tipo={c['tipo']!r} provedor={c.get('provedor')!r} "
              f"icp={c['icp_brasil']} cadeia={len(c['cadeia_b64'])}")


def _texto_dialogo(argv: list[str]) -> str:
    for arg in argv:
        if arg.startswith("--text="):
            return arg[len("--text="):]
    i = argv.index("--text") if "--text" in argv else -1
    return argv[i + 1] if i >= 0 else ""


def confirmar(a: Ambiente, ident: int, documentos: list[tuple[str, bytes]], titular: str,
              foto: str | None) -> str:
    """Waits for the confirmation, checks what it shows, takes a picture, clicks Assinar."""
    janela = a.dialogo("confirmação", ident)
    argv = a.tela.argumentos(janela)
    texto = _texto_dialogo(argv)
    esperado = ["Site: Extensão KOV PDF (navegador)", f"Certificado: {titular}"]
    if len(documentos) == 1:
        nome, d = documentos[0]
        esperado += [f"Documento: {nome}",
                     f"Código de conferência: {sessao.codigo_conferencia(d)}"]
    else:
        esperado += [f"Assinar estes {len(documentos)} documentos?"]
        esperado += [f"  {i}. {n}  [{sessao.codigo_conferencia(d)}]"
                     for i, (n, d) in enumerate(documentos, 1)]
    for trecho in esperado:
        exigir(trecho in texto, f"o diálogo não mostra {trecho!r}:\n{texto}")
    if foto:
        a.tela.foto(foto)
    a.tela.clicar(janela, "Assinar")
    a.tela.esperar_sumir(janela)
    return janela


def digitar_pin(a: Ambiente, ident: int, pin: str, foto: str | None = None) -> None:
    janela = a.dialogo("PIN", ident)
    argv = a.tela.argumentos(janela)
    exigir("--hide-text" in argv or "--password" in argv, f"o PIN não fica oculto: {argv}")
    if foto:
        a.tela.foto(foto)
    a.tela.digitar(janela, pin)
    a.tela.teclar(janela, "Return")
    a.tela.esperar_sumir(janela)
    exigir(all(pin not in arg for arg in argv), "o PIN apareceu na linha de comando")


def _conferir(digest: bytes, assinatura: str, certificado: str, e: sessao.Emitido) -> None:
    exigir(certificado == _der_b64(e), "a resposta trouxe outro certificado")
    try:
        sessao.conferir_assinatura(digest, assinatura, certificado)
    except RuntimeError as erro:
        raise Falha(str(erro)) from None


def _identidades(a: Ambiente):
    # (certificate, holder shown in the dialog, whether the token asks for its PIN)
    return [(a.loja.a1, "JOÃO DA SILVA TESTE:12345678909", False),
            (a.loja.a3, "MARIA TOKEN TESTE:98765432100", True)]


def cenario_assinar(a: Ambiente):
    for e, titular, com_pin in _identidades(a):
        nome = f"contrato {e.cert.stem}.pdf"
        d = _digest(nome)
        ident = a.um({"acao": "assinar", "origem": ORIGEM,
                      "dados": {"id": e.impressao().lower(), "hash_b64": _b64(d),
                                "documento": nome}})
        confirmar(a, ident, [(nome, d)], titular,
                  "confirmacao.png" if e is a.loja.a1 else f"confirmacao-{e.cert.stem}.png")
        if com_pin:
            digitar_pin(a, ident, PIN, "pin.png")
        [r] = a.respostas(ident)
        exigir(r.get("ok") is True, f"assinar com {e.cert.stem}: {r}")
        _conferir(d, r["dados"]["assinatura_b64"], r["dados"]["certificado_b64"], e)


def cenario_recusar(a: Ambiente):
    # The refusing button is the default one: Return must refuse, as a click on Cancelar.
    d = _digest("recusado.pdf")
    for rotulo, agir in [
        ("clique em Cancelar", lambda j: a.tela.clicar(j, "Cancelar")),
        ("tecla Return", lambda j: a.tela.teclar(j, "Return")),
    ]:
        ident = a.um({"acao": "assinar", "origem": ORIGEM,
                      "dados": {"id": a.loja.a1.impressao(), "hash_b64": _b64(d),
                                "documento": "recusado.pdf"}})
        janela = a.dialogo("confirmação", ident)
        agir(janela)
        [r] = a.respostas(ident)
        exigir(r == RECUSADO, f"{rotulo}: {r}")


def cenario_pin(a: Ambiente):
    # A wrong PIN and a cancelled PIN entry on the token; neither may leave the token
    # unusable for the requests that follow.
    casos = [
        ("PIN errado", lambda j: (a.tela.digitar(j, "0000"), a.tela.teclar(j, "Return")),
         {"ok": False, "codigo": "pin_incorreto", "erro": "PIN incorreto. Atenção: depois de "
          "algumas tentativas erradas o token é bloqueado."}),
        ("Escape no PIN", lambda j: a.tela.teclar(j, "Escape"),
         {"ok": False, "codigo": "recusado",
          "erro": "A digitação do PIN foi cancelada. Nada foi assinado."}),
    ]
    for rotulo, agir, esperado in casos:
        d = _digest(rotulo)
        ident = a.um({"acao": "assinar", "origem": ORIGEM,
                      "dados": {"id": a.loja.a3.impressao(), "hash_b64": _b64(d),
                                "documento": f"{rotulo}.pdf"}})
        confirmar(a, ident, [(f"{rotulo}.pdf", d)], "MARIA TOKEN TESTE:98765432100", None)
        janela = a.dialogo("PIN", ident)
        agir(janela)
        [r] = a.respostas(ident)
        exigir(r == esperado, f"{rotulo}: {r}")


def cenario_lote(a: Ambiente):
    for e, titular, com_pin in _identidades(a):
        docs = [(f"nota {i} {e.cert.stem}.pdf", _digest(f"nota {i} {e.cert.stem}"))
                for i in range(1, 4)]
        docs.append(docs[0])  # the same digest twice is signed twice
        ident = a.um({"acao": "assinar_lote", "origem": ORIGEM,
                      "dados": {"id": e.impressao(), "itens": [
                          {"hash_b64": _b64(d), "documento": n} for n, d in docs]}})
        confirmar(a, ident, docs, titular, f"confirmacao-lote-{e.cert.stem}.png")
        if com_pin:
            digitar_pin(a, ident, PIN)
        [r] = a.respostas(ident)
        exigir(r.get("ok") is True, f"assinar_lote com {e.cert.stem}: {r}")
        assinaturas = r["dados"]["assinaturas_b64"]
        exigir(len(assinaturas) == len(docs), f"{len(assinaturas)} assinaturas")
        for (_, d), s in zip(docs, assinaturas):
            _conferir(d, s, r["dados"]["certificado_b64"], e)


def cenario_grande(a: Ambiente):
    # Certificates that share the A1 key (so the store pairs each with a private key),
    # each carrying a 60 000-byte extension: about 81 KB of Base64 per listed item, so
    # 14 of them push the listing past the 1 MiB frame limit.
    pki = a.loja.pki
    extra = sessao.EXT_USUARIO + "\n1.3.6.1.4.1.55555.1.1 = ASN1:UTF8String:" + "x" * 60000
    gordos = [pki.emitir(f"gordo-{i:02d}", f"/C=BR/O=Empresa de Teste/CN=Volumoso {i:02d}",
                         extra, emissor=a.loja.intermediaria, chave=a.loja.a1.chave).cert
              for i in range(14)]
    a.loja.adicionar_ao_nss(gordos)
    [r] = a.respostas(a.um({"acao": "listar", "origem": ORIGEM}))
    exigir(r == GRANDE, f"listar grande: {str(r)[:300]}")


CENARIOS = {
    "ping": cenario_ping,
    "porta": cenario_porta,
    "listar": cenario_listar,
    "assinar": cenario_assinar,
    "recusar": cenario_recusar,
    "pin": cenario_pin,
    "lote": cenario_lote,
    "grande": cenario_grande,  # last: it fills the database
}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True, type=Path)
    ap.add_argument("--artefatos", type=Path, default=AQUI.parent / "artefatos")
    ap.add_argument("--cenario", action="append", choices=list(CENARIOS))
    ap.add_argument("--sistema", action="store_true",
                    help="usar o registro do sistema, sem instalar nada para o usuário")
    args = ap.parse_args()

    faltam = [p for p in PROGRAMAS if shutil.which(p) is None]
    if faltam:
        print("programas ausentes: " + ", ".join(faltam))
        return 77
    exigidos = args.cenario or list(CENARIOS)
    falhas = 0
    aprovados = 0
    inicio = time.monotonic()
    try:
        with Ambiente(args.host, args.artefatos, args.sistema) as a:
            print(f"ambiente pronto em {time.monotonic() - inicio:.1f} s "
                  f"(display {a.display}, extensão {a.id_extensao})")
            for nome in exigidos:
                t = time.monotonic()
                try:
                    CENARIOS[nome](a)
                    aprovados += 1
                    print(f"ok    {nome} ({time.monotonic() - t:.1f} s)")
                except Falha as e:
                    falhas += 1
                    print(f"FALHA {nome}: {e}")
                    a.guardar_log()
                    try:  # leave no dialog behind for the next scenario
                        for j in a.tela.janelas():
                            a.tela.teclar(j, "Escape")
                            a.tela.esperar_sumir(j)
                    except Falha as e2:
                        print(f"      (diálogo deixado aberto: {e2})")
            time.sleep(1)  # the last host reports at its exit, just after its answer
            relatos = a.relatos_sanitizer()
            if relatos:
                falhas += 1
                print("FALHA o host acusou erros do sanitizer:\n  " + "\n  ".join(relatos[:10]))
                a.guardar_log()
    except Falha as e:
        print(f"FALHA ao montar o ambiente: {e}")
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    print(f"{aprovados} de {len(exigidos)} cenários passaram "
          f"em {time.monotonic() - inicio:.1f} s")
    return 1 if falhas else 0


if __name__ == "__main__":
    sys.exit(main())
