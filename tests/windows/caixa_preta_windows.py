#!/usr/bin/env python3
"""Black-box tests of the Windows executable under Wine, driven from the Linux side.

    caixa_preta_windows.py WINE EXE TOOL   (WINEPREFIX: the build's Wine prefix, server running;
                                            TOOL: kov-importar-pfx.exe)

- the protocol over binary standard streams: lengths whose bytes are CR, LF or Ctrl-Z,
  several requests in one session, refused origins, unknown actions, bad lengths;
- a certificate imported from a PKCS#12 file into the user's MY store is listed and signs
  through the real crypt32 path, and the signature is checked with openssl here. Wine keeps
  every imported key in one shared container, so the prefix gets one key only;
- registration: `instalar` writes the manifest beside the program and one registry key
  per browser (read back with `reg query`), `desinstalar` takes them away.
"""
from __future__ import annotations

import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from apoio_wine import CHAVES, NOME, reg_valor, sem_tela

WINE = ""
EXE = ""
FERRAMENTA = ""
ORIGEM = "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"


def quadro(corpo: bytes) -> bytes:
    return struct.pack("<I", len(corpo)) + corpo


def pedido(acao: str, dados=None, origem: str = ORIGEM, preencher: int = 0) -> bytes:
    o = {"acao": acao, "origem": origem}
    if dados is not None:
        o["dados"] = dados
    corpo = json.dumps(o).encode()
    if preencher:
        # White space after the object keeps it the same request with the chosen length.
        corpo += b" " * (preencher - len(corpo))
    return corpo


def quadros(saida: bytes) -> list[dict]:
    r, i = [], 0
    while i < len(saida):
        assert i + 4 <= len(saida), f"cut header at {i}: {saida!r}"
        (n,) = struct.unpack_from("<I", saida, i)
        assert i + 4 + n <= len(saida), f"cut frame at {i}: {saida!r}"
        r.append(json.loads(saida[i + 4 : i + 4 + n]))
        i += 4 + n
    return r


def rodar(args: list[str], entrada: bytes = b"", exe: str | None = None, limite: int = 120):
    # No display: a dialog cannot be shown, which is what these cases rely on.
    return subprocess.run([WINE, exe or EXE, *args], input=entrada, capture_output=True, timeout=limite,
                          env=sem_tela())


class Protocolo(unittest.TestCase):
    def sessao(self, *corpos: bytes) -> tuple[list[dict], int]:
        p = rodar([], b"".join(quadro(c) for c in corpos))
        return quadros(p.stdout), p.returncode

    def test_varios_pedidos_numa_sessao_e_fim_da_entrada(self):
        respostas, status = self.sessao(pedido("ping"), pedido("listar"), pedido("ping"))
        self.assertEqual(status, 0)
        self.assertEqual(len(respostas), 3)
        self.assertEqual(respostas[0], {"ok": True, "dados": {"protocolo": 2, "versao": respostas[0]["dados"]["versao"]}})
        self.assertTrue(respostas[1]["ok"])
        self.assertIsInstance(respostas[1]["dados"]["certificados"], list)
        self.assertEqual(respostas[2], respostas[0])

    def test_comprimentos_com_bytes_de_controle_de_texto(self):
        # In text mode LF would gain a CR, CR LF would lose its CR and Ctrl-Z would end
        # the input: each length below carries one of them.
        for n in (0x0A + 0x3C00, 0x0D0A, 0x1A + 0x100, 0x0A0D):
            with self.subTest(comprimento=hex(n)):
                respostas, status = self.sessao(pedido("ping", preencher=n), pedido("ping"))
                self.assertEqual(status, 0)
                self.assertEqual([r["ok"] for r in respostas], [True, True])

    def test_recusas(self):
        casos = [
            (pedido("ping", origem="https://exemplo.com"), "origem"),
            (pedido("formatar_disco"), "acao"),
            (b"[1,2,3]", "pedido"),
        ]
        for corpo, codigo in casos:
            with self.subTest(codigo=codigo):
                respostas, _ = self.sessao(corpo)
                self.assertEqual(len(respostas), 1)
                self.assertFalse(respostas[0]["ok"])
                self.assertEqual(respostas[0]["codigo"], codigo)

    def test_comprimento_invalido_encerra_sem_resposta_quebrada(self):
        for cabecalho in (struct.pack("<I", 0), struct.pack("<I", 0x7FFFFFFF)):
            with self.subTest(cabecalho=cabecalho.hex()):
                p = rodar([], quadro(pedido("ping")) + cabecalho)
                respostas = quadros(p.stdout)
                self.assertTrue(respostas[0]["ok"])

    def test_certificado_desconhecido_nao_assina(self):
        digest = base64.b64encode(hashlib.sha256(b"x").digest()).decode()
        respostas, _ = self.sessao(pedido("assinar", {"id": "00" * 20, "hash_b64": digest, "documento": "a.pdf"}))
        self.assertFalse(respostas[0]["ok"])
        self.assertIn(respostas[0]["codigo"], ("certificado", "loja"))


def openssl(*args: str, entrada: bytes | None = None) -> bytes:
    return subprocess.run(["openssl", *args], input=entrada, capture_output=True, check=True).stdout


class CertificadoImportado(unittest.TestCase):
    """One PKCS#12 file imported into MY by the program under test itself."""

    @classmethod
    def setUpClass(cls):
        cls.pasta = Path(tempfile.mkdtemp(prefix="kov-win-pfx-"))
        # Made once per prefix and kept in it: a second key would take the place of the
        # first in Wine's one container, and the first certificate would then lie.
        guardado = Path(os.environ["WINEPREFIX"]) / "kov-teste"
        chave, cert, pfx = guardado / "chave.pem", guardado / "cert.pem", guardado / "id.pfx"
        if not pfx.exists():
            guardado.mkdir(parents=True, exist_ok=True)
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(chave), "-out", str(cert),
                    "-days", "3650", "-subj", "/C=BR/O=ICP-Brasil/CN=Fulana Wine da Silva",
                    "-addext", "basicConstraints=critical,CA:FALSE",
                    "-addext", "keyUsage=critical,digitalSignature,nonRepudiation")
            # Legacy algorithms: Wine's PFX import reads only 3DES/SHA-1 protected files.
            openssl("pkcs12", "-export", "-inkey", str(chave), "-in", str(cert), "-out", str(pfx) + ".novo",
                    "-passout", "pass:segredo", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES",
                    "-macalg", "sha1")
            os.replace(str(pfx) + ".novo", pfx)
        cls.cert_pem = cert
        cls.ferramenta = FERRAMENTA
        p = rodar([str(pfx), "segredo"], exe=cls.ferramenta)
        if p.returncode != 0:
            raise AssertionError(f"import failed: {p.stdout!r} {p.stderr!r}")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pasta, ignore_errors=True)

    def test_lista_e_assina_pela_crypt32_e_openssl_confere(self):
        documento = b"contrato de teste"
        digest = hashlib.sha256(documento).digest()
        p = rodar([], quadro(pedido("listar")))
        lista = quadros(p.stdout)[0]
        self.assertTrue(lista["ok"], lista)
        nossos = [c for c in lista["dados"]["certificados"] if c["nome"] == "Fulana Wine da Silva"]
        self.assertEqual(len(nossos), 1, lista)
        c = nossos[0]
        # Wine's software keys come from its RSA provider: a file certificate.
        self.assertEqual(c["tipo"], "A1", c)
        self.assertTrue(c["icp_brasil"], c)

        # The shipped executable would ask through a task dialog, which cannot be shown
        # here (no display: a refusal, tested below); the tool runs the same signing
        # action over the same store with a runner that confirms.
        p = rodar(["--assinar", c["id"], digest.hex()], exe=self.ferramenta)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        assinatura = bytes.fromhex(p.stdout.decode().strip())
        pub = openssl("x509", "-in", str(self.cert_pem), "-pubkey", "-noout")
        (self.pasta / "pub.pem").write_bytes(pub)
        (self.pasta / "sig.bin").write_bytes(assinatura)
        (self.pasta / "doc.bin").write_bytes(documento)
        v = subprocess.run(["openssl", "dgst", "-sha256", "-verify", str(self.pasta / "pub.pem"), "-signature",
                            str(self.pasta / "sig.bin"), str(self.pasta / "doc.bin")], capture_output=True)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)

    def test_assinar_sem_janela_possivel_eh_recusa(self):
        p = rodar([], quadro(pedido("listar")))
        c = [c for c in quadros(p.stdout)[0]["dados"]["certificados"] if c["nome"] == "Fulana Wine da Silva"][0]
        digest = base64.b64encode(hashlib.sha256(b"x").digest()).decode()
        p = rodar([], quadro(pedido("assinar", {"id": c["id"], "hash_b64": digest, "documento": "a.pdf"})),
                  limite=120)
        r = quadros(p.stdout)[0]
        self.assertFalse(r["ok"], r)
        self.assertEqual(r["codigo"], "recusado", r)


def reg_query(chave: str) -> str | None:
    return reg_valor(WINE, chave)


class Registro(unittest.TestCase):
    def test_instalar_e_desinstalar(self):
        with tempfile.TemporaryDirectory(prefix="kov-win-reg-") as pasta:
            exe = Path(pasta) / "kov-assinador.exe"
            shutil.copy(EXE, exe)
            p = rodar(["instalar"], exe=str(exe))
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            manifesto = Path(pasta) / f"{NOME}.json"
            doc = json.loads(manifesto.read_text())
            self.assertEqual(doc["name"], NOME)
            self.assertEqual(doc["type"], "stdio")
            self.assertTrue(doc["path"].lower().endswith("kov-assinador.exe"), doc)
            self.assertIn(ORIGEM + "/", doc["allowed_origins"])
            for chave in CHAVES:
                with self.subTest(chave=chave):
                    valor = reg_query(chave + "\\" + NOME)
                    self.assertIsNotNone(valor)
                    self.assertTrue(valor.lower().endswith(f"\\{NOME}.json"), valor)
            ext = reg_query(r"HKCU\Software\Google\Chrome\Extensions")
            self.assertIsNotNone(ext)

            p = rodar(["desinstalar"], exe=str(exe))
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertFalse(manifesto.exists())
            for chave in CHAVES:
                with self.subTest(chave=chave, removida=True):
                    self.assertIsNone(reg_query(chave + "\\" + NOME))

    def test_desinstalar_deixa_o_registro_de_outro_programa(self):
        outro = r"HKCU\Software\Google\Chrome\NativeMessagingHosts" + "\\" + NOME
        subprocess.run([WINE, "reg", "add", outro, "/ve", "/d", r"C:\outro\manifesto.json", "/f"],
                       capture_output=True, check=True, timeout=60)
        try:
            p = rodar(["desinstalar"])
            self.assertEqual(p.returncode, 0)
            self.assertEqual(reg_query(outro), r"C:\outro\manifesto.json")
        finally:
            subprocess.run([WINE, "reg", "delete", outro, "/f"], capture_output=True, timeout=60)


if __name__ == "__main__":
    WINE, EXE, FERRAMENTA = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
