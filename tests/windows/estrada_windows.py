#!/usr/bin/env python3
"""The update road's Windows calls under Wine.

    estrada_windows.py WINE UPDATE_ROAD_TOOL OSSLSIGNCODE

- the download over WinHTTP against an HTTPS server on loopback whose CA is put into the
  user's root store of the Wine prefix: a body, a status, too large, unreachable, a server
  that stalls (the stall limit and the overall limit), no trust without that CA, and the
  user's proxy settings (a fixed proxy, a PAC script) carrying the download;
- WinVerifyTrust over files signed with osslsigncode: unsigned, altered after signing,
  signed by another publisher, signed by the pinned publisher.
"""
from __future__ import annotations

import hashlib
import http.server
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from apoio_assinatura import ASSINATURA_DE_CODIGO, assinar, autoridade, emitir
from apoio_wine import sem_tela

WINE = ""
FERRAMENTA = ""
OSSLSIGNCODE = ""
PASTA = Path()
CORPO = bytes(range(256)) * 40  # 10240 bytes


def ferramenta(*args: str, limite: int = 120) -> tuple[int, str, float]:
    inicio = time.monotonic()
    p = subprocess.run([WINE, FERRAMENTA, *args], capture_output=True, timeout=limite, env=sem_tela())
    return p.returncode, p.stdout.decode().strip(), time.monotonic() - inicio


def confiar(der: Path) -> None:
    assert ferramenta("confiar", str(der))[0] == 0


def esquecer(der: Path) -> None:
    """Takes the CA out of the user's root store, where Windows keeps it under its SHA-1."""
    sha1 = hashlib.sha1(der.read_bytes()).hexdigest().upper()
    subprocess.run([WINE, "reg", "delete", rf"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates\{sha1}",
                    "/f"], capture_output=True, timeout=60, env=sem_tela(), check=True)


class Atendente(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass

    def do_GET(self) -> None:
        # A request through a proxy may name the whole address (absolute form), which an
        # HTTP/1.1 server accepts.
        caminho = urllib.parse.urlsplit(self.path).path
        if caminho == "/corpo":
            self.responder(200, CORPO)
        elif caminho in ("/para-https", "/para-http"):
            esquema = caminho.removeprefix("/para-")
            self.send_response(302)
            self.send_header("Location", f"{esquema}://localhost:{self.server.server_address[1]}/corpo")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif caminho == "/parado":
            # The headers and part of the body, then nothing: the connection stays open.
            self.send_response(200)
            self.send_header("Content-Length", str(len(CORPO)))
            self.end_headers()
            self.wfile.write(CORPO[:100])
            self.wfile.flush()
            time.sleep(40)
        else:
            self.responder(404, b"sumiu")

    def responder(self, status: int, corpo: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Length", str(len(corpo)))
        self.end_headers()
        self.wfile.write(corpo)


class Servidor(http.server.ThreadingHTTPServer):
    daemon_threads = True


class Tunel(http.server.BaseHTTPRequestHandler):
    """A proxy that only tunnels (CONNECT), as an office's proxy does for https, and says where to."""

    pedidos: list[str] = []

    def log_message(self, *args) -> None:
        pass

    def do_CONNECT(self) -> None:
        Tunel.pedidos.append(self.path)
        host, porta = self.path.rsplit(":", 1)
        destino = socket.create_connection((host, int(porta)))
        self.send_response(200, "Connection established")
        self.end_headers()
        origem = self.connection

        def copiar(de: socket.socket, para: socket.socket) -> None:
            try:
                while dados := de.recv(65536):
                    para.sendall(dados)
            except OSError:
                pass
            for s in (de, para):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        ida = threading.Thread(target=copiar, args=(origem, destino), daemon=True)
        ida.start()
        copiar(destino, origem)
        ida.join()

    def do_GET(self) -> None:
        # The PAC script, served over plain http as PAC scripts usually are.
        corpo = ('function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }'
                 % self.server.server_address[1]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
        self.send_header("Content-Length", str(len(corpo)))
        self.end_headers()
        self.wfile.write(corpo)


CONEXOES = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def configurar_proxy(bandeiras: int, proxy: str = "", pac: str = "") -> None:
    """The user's Internet settings as Windows stores them (DefaultConnectionSettings): a
    header (version, counter, flags: 2 fixed proxy, 4 PAC script, 8 discovery), then the proxy,
    the exceptions and the PAC address, each a length and its bytes."""
    def texto(t: str) -> bytes:
        return len(t).to_bytes(4, "little") + t.encode()
    blob = (0x46).to_bytes(4, "little") + (1).to_bytes(4, "little") + (bandeiras | 1).to_bytes(4, "little")
    blob += texto(proxy) + texto("") + texto(pac) + bytes(32)
    subprocess.run([WINE, "reg", "add", CONEXOES, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                    blob.hex(), "/f"], check=True, capture_output=True, timeout=60, env=sem_tela())


def sem_proxy() -> None:
    subprocess.run([WINE, "reg", "delete", CONEXOES, "/v", "DefaultConnectionSettings", "/f"], capture_output=True,
                   timeout=60, env=sem_tela())


class Estrada(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        autoridade(PASTA, "ca")
        emitir(PASTA, "servidor", "ca", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(PASTA / "servidor.pem", PASTA / "servidor.key")
        cls.servidor = Servidor(("127.0.0.1", 0), Atendente)
        cls.servidor.socket = contexto.wrap_socket(cls.servidor.socket, server_side=True)
        cls.porta = cls.servidor.server_address[1]
        threading.Thread(target=cls.servidor.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.servidor.shutdown()

    def baixar(self, caminho: str, limite: int = 1 << 20, sem_progresso: int = 30, total: int = 300,
               host: str = "localhost"):
        return ferramenta("baixar", f"https://{host}:{self.porta}{caminho}", str(limite), str(sem_progresso), str(total))

    def test_sem_a_ca_o_site_nao_e_aceito(self) -> None:
        rc, saida, _ = self.baixar("/corpo")
        self.assertEqual((rc, saida), (1, "erro o certificado do site não foi aceito"))

    def test_com_a_ca_na_raiz_do_usuario(self) -> None:
        confiar(PASTA / "ca.der")
        try:
            casos = [
                ("corpo", dict(caminho="/corpo"), f"ok {len(CORPO)} {hashlib.sha256(CORPO).hexdigest()}"),
                ("corpo no limite", dict(caminho="/corpo", limite=len(CORPO)), f"ok {len(CORPO)} "
                 f"{hashlib.sha256(CORPO).hexdigest()}"),
                ("um byte além do limite", dict(caminho="/corpo", limite=len(CORPO) - 1), "erro arquivo grande demais"),
                ("status", dict(caminho="/sumiu"), "erro o site respondeu 404"),
                ("redirecionado a https", dict(caminho="/para-https"), f"ok {len(CORPO)} "
                 f"{hashlib.sha256(CORPO).hexdigest()}"),
                ("redirecionado a http", dict(caminho="/para-http"), "erro o site redirecionou para um endereço sem https"),
                ("nome que o certificado não cobre", dict(caminho="/corpo", host="127.0.0.1"),
                 "erro o certificado do site não foi aceito"),
            ]
            for nome, kw, esperado in casos:
                with self.subTest(nome):
                    self.assertEqual(self.baixar(**kw)[1], esperado)
            # A server that stops sending is given up on by the stall limit, and by the
            # overall limit even when the stall limit is longer.
            for nome, kw in [("sem progresso", dict(sem_progresso=2)), ("tempo total", dict(sem_progresso=30, total=3))]:
                with self.subTest(nome):
                    rc, saida, levou = self.baixar("/parado", **kw)
                    self.assertEqual(saida, "erro o site demorou demais para responder")
                    self.assertLess(levou, 15)
        finally:
            esquecer(PASTA / "ca.der")

    def test_proxy_do_usuario(self) -> None:
        """The proxy the user's Windows is set to, fixed or named by a PAC script, carries the download."""
        tunel = Servidor(("127.0.0.1", 0), Tunel)
        threading.Thread(target=tunel.serve_forever, daemon=True).start()
        proxy = f"127.0.0.1:{tunel.server_address[1]}"
        confiar(PASTA / "ca.der")
        try:
            casos = [
                ("proxy fixo", dict(bandeiras=2, proxy=proxy)),
                ("script PAC", dict(bandeiras=4, pac=f"http://{proxy}/proxy.pac")),
            ]
            for nome, kw in casos:
                with self.subTest(nome):
                    Tunel.pedidos.clear()
                    configurar_proxy(**kw)
                    self.assertEqual(self.baixar("/corpo")[1], f"ok {len(CORPO)} {hashlib.sha256(CORPO).hexdigest()}")
                    self.assertEqual(Tunel.pedidos, [f"localhost:{self.porta}"])
        finally:
            sem_proxy()
            esquecer(PASTA / "ca.der")
            tunel.shutdown()

    def test_ninguem_escutando(self) -> None:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            fechada = s.getsockname()[1]
        rc, saida, _ = ferramenta("baixar", f"https://127.0.0.1:{fechada}/x", "100", "5", "10")
        self.assertEqual((rc, saida), (1, "erro não foi possível conectar ao site"))


class Assinatura(unittest.TestCase):
    """WinVerifyTrust's answer and the signer it reports, then the pinned-publisher decision."""

    @classmethod
    def setUpClass(cls) -> None:
        autoridade(PASTA, "editores")
        emitir(PASTA, "editor", "editores", ASSINATURA_DE_CODIGO)
        autoridade(PASTA, "intruso")
        emitir(PASTA, "outro", "intruso", ASSINATURA_DE_CODIGO)
        shutil.copy(FERRAMENTA, PASTA / "amostra.exe")
        for quem in ("editor", "outro"):
            assinar(OSSLSIGNCODE, PASTA, quem, PASTA / "amostra.exe", PASTA / f"{quem}.exe")
        alterado = bytearray((PASTA / "editor.exe").read_bytes())
        alterado[len(alterado) // 2] ^= 0xFF
        (PASTA / "alterado.exe").write_bytes(alterado)

    def test_decisao_sobre_o_que_o_windows_responde(self) -> None:
        editor = hashlib.sha256((PASTA / "editor.der").read_bytes()).hexdigest()
        outro = hashlib.sha256((PASTA / "outro.der").read_bytes()).hexdigest()
        casos = [
            ("sem assinatura", "amostra", 1,
             "codigo 0x800B0100 signatario - recusado: o instalador baixado não tem assinatura digital"),
            ("alterado depois de assinado", "alterado", 1,
             "codigo 0x80096010 signatario - recusado: o instalador baixado foi alterado depois de assinado"),
            # Wine does not check the signer's chain (an unknown root answers 0): here only
            # the pinned certificate refuses it.
            ("outro editor", "outro", 1,
             f"codigo 0x00000000 signatario {outro} recusado: o instalador foi assinado por outro editor, não pelo KOV"),
            ("editor fixado", "editor", 0, f"codigo 0x00000000 signatario {editor} ok"),
        ]
        confiar(PASTA / "editores.der")
        try:
            for nome, arquivo, rc, esperado in casos:
                with self.subTest(nome):
                    r, saida, _ = ferramenta("assinatura", str(PASTA / f"{arquivo}.exe"), editor)
                    self.assertEqual((r, saida), (rc, esperado))
        finally:
            esquecer(PASTA / "editores.der")


if __name__ == "__main__":
    WINE, FERRAMENTA, OSSLSIGNCODE = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="kov-estrada-") as pasta:
        PASTA = Path(pasta)
        unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
