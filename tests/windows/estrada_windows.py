#!/usr/bin/env python3
"""The update road's Windows calls under Wine.

    estrada_windows.py WINE UPDATE_ROAD_TOOL OSSLSIGNCODE

- the download over WinHTTP against an HTTPS server on loopback whose CA is put into the
  user's root store of the Wine prefix: a body, a status, too large, unreachable, a server
  that stalls (the stall limit and the overall limit), and no trust without that CA;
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
        if self.path == "/corpo":
            self.responder(200, CORPO)
        elif self.path == "/parado":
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
