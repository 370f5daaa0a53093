#!/usr/bin/env python3
"""Talks to kov-assinador the way a browser does, and makes throwaway certificate stores.

Used by scripts/demo.sh and by the browser end-to-end test. Python standard library only;
certificates are made with the openssl command line, the NSS database with certutil and
pk12util, the token with softhsm2-util and pkcs11-tool.

    sessao.py loja HOME PIN_FILE      make a store under HOME (NSS database + SoftHSM2 token)
    sessao.py demo HOST HOME [tela]   run the scripted demo session against HOST ("tela":
                                      a person answers the dialogs on the display)
"""
from __future__ import annotations

import base64
import dataclasses
import hashlib
import json
import os
import re
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HOST_NATIVO = "br.com.kovpdf.assinador"
ORIGEM_EXTENSAO = "chrome-extension://gklaepdnjhbofcimkpdahgeljnbfocmi"
LIMITE_QUADRO = 1_048_576
MODULO_SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
ROTULO_TOKEN = "KOV Token A3 de teste"


# ---------------------------------------------------------------- framing

def quadro(obj) -> bytes:
    """One native-messaging frame: 4-byte little-endian length, then compact JSON."""
    corpo = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()
    return struct.pack("<I", len(corpo)) + corpo


def ler_exato(fluxo, n: int) -> bytes:
    partes = []
    while n:
        pedaco = fluxo.read(n)
        if not pedaco:
            raise EOFError("o host fechou a saída no meio de um quadro")
        partes.append(pedaco)
        n -= len(pedaco)
    return b"".join(partes)


def ler_quadro(fluxo) -> bytes:
    """Reads one frame and returns its body bytes (raises EOFError at end of output)."""
    cabecalho = fluxo.read(4)
    if not cabecalho:
        raise EOFError("o host terminou sem responder")
    if len(cabecalho) < 4:
        cabecalho += ler_exato(fluxo, 4 - len(cabecalho))
    (n,) = struct.unpack("<I", cabecalho)
    if n == 0 or n > LIMITE_QUADRO:
        raise ValueError(f"quadro com tamanho inválido: {n}")
    return ler_exato(fluxo, n)


class Sessao:
    """One running host process, fed one request at a time."""

    def __init__(self, executavel: str, env: dict[str, str]):
        self.proc = subprocess.Popen(
            [executavel, ORIGEM_EXTENSAO + "/"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env)

    def pedir(self, pedido: dict) -> dict:
        self.proc.stdin.write(quadro(pedido))
        self.proc.stdin.flush()
        return json.loads(ler_quadro(self.proc.stdout))

    def fechar(self, espera: float = 10) -> tuple[int, bytes]:
        """Ends the input; gives the exit status and whatever the host wrote to stderr."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = self.proc.wait(timeout=espera)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        return status, self.proc.stderr.read()


# ---------------------------------------------------------------- display

_BASE64 = re.compile(r"[A-Za-z0-9+/=]+")


def encurtar(valor, limite: int = 24):
    """Copy of a JSON value with long texts (Base64 above all) cut to their first
    characters and their size."""
    if isinstance(valor, dict):
        return {k: encurtar(v, limite) for k, v in valor.items()}
    if isinstance(valor, list):
        return [encurtar(v, limite) for v in valor]
    if isinstance(valor, str) and len(valor) > 80 and _BASE64.fullmatch(valor):
        return f"{valor[:limite]}…({len(valor.encode())} bytes)"
    return valor


def mostrar(rotulo: str, obj) -> None:
    curto = encurtar(obj)
    texto = json.dumps(curto, ensure_ascii=False, separators=(", ", ": "))
    if len(texto) + len(rotulo) > 100:
        texto = json.dumps(curto, ensure_ascii=False, indent=2)
    print(f"{rotulo} " + texto.replace("\n", "\n" + " " * (len(rotulo) + 1)))


# ---------------------------------------------------------------- signatures

def conferir_assinatura(digest: bytes, assinatura_b64: str, certificado_b64: str) -> None:
    """Checks an RSA PKCS#1 v1.5 / SHA-256 signature with the openssl command line.

    Raises RuntimeError when openssl does not accept it."""
    with tempfile.TemporaryDirectory(prefix="kov-conferir-") as d:
        p = Path(d)
        (p / "cert.der").write_bytes(base64.b64decode(certificado_b64, validate=True))
        (p / "digest.bin").write_bytes(digest)
        (p / "sig.bin").write_bytes(base64.b64decode(assinatura_b64, validate=True))
        chave = subprocess.run(
            ["openssl", "x509", "-inform", "DER", "-in", str(p / "cert.der"), "-pubkey", "-noout"],
            capture_output=True, check=True).stdout
        (p / "pub.pem").write_bytes(chave)
        r = subprocess.run(
            ["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(p / "pub.pem"),
             "-pkeyopt", "digest:sha256", "-in", str(p / "digest.bin"),
             "-sigfile", str(p / "sig.bin")], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("openssl recusou a assinatura: " + (r.stdout + r.stderr).strip())


def sujeito_cn(certificado_b64: str) -> str:
    der = base64.b64decode(certificado_b64)
    r = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject",
                        "-nameopt", "utf8,sep_multiline"], input=der, capture_output=True,
                       check=True)
    for linha in r.stdout.decode().splitlines():
        linha = linha.strip()
        if linha.startswith("CN="):
            return linha[3:]
    return ""


# ---------------------------------------------------------------- throwaway PKI

_CONFIG_BASE = """\
[req]
distinguished_name = dn
string_mask = utf8only
utf8 = yes
[dn]
"""


@dataclasses.dataclass
class Emitido:
    """A certificate made for a test store: PEM files of the certificate and its key."""
    cert: Path
    chave: Path

    def der(self) -> bytes:
        return subprocess.run(["openssl", "x509", "-in", str(self.cert), "-outform", "DER"],
                              capture_output=True, check=True).stdout

    def impressao(self) -> str:
        return hashlib.sha1(self.der()).hexdigest().upper()


def _openssl(*args: str) -> None:
    r = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} falhou: {r.stderr.strip()}")


class Pki:
    """Makes keys and certificates with the openssl command line inside one folder."""

    def __init__(self, pasta: Path):
        self.pasta = pasta
        pasta.mkdir(parents=True, exist_ok=True)

    def chave(self, nome: str, bits: int = 2048) -> Path:
        caminho = self.pasta / f"{nome}.key"
        _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
                 "-out", str(caminho))
        return caminho

    def emitir(self, nome: str, assunto: str, extensoes: str, emissor: Emitido | None = None,
               chave: Path | None = None, dias: int = 825) -> Emitido:
        """Self-signed when `emissor` is None; `extensoes` is an openssl extension section body."""
        chave = chave or self.chave(nome)
        cfg = self.pasta / f"{nome}.cnf"
        cfg.write_text(_CONFIG_BASE + "[ext]\n" + extensoes + "\n")
        cert = self.pasta / f"{nome}.pem"
        serial = "0x" + secrets.token_hex(12)
        if emissor is None:
            _openssl("req", "-new", "-x509", "-utf8", "-key", str(chave), "-subj", assunto,
                     "-config", str(cfg), "-extensions", "ext", "-days", str(dias),
                     "-set_serial", serial, "-sha256", "-out", str(cert))
        else:
            csr = self.pasta / f"{nome}.csr"
            _openssl("req", "-new", "-utf8", "-key", str(chave), "-subj", assunto,
                     "-config", str(cfg), "-out", str(csr))
            _openssl("x509", "-req", "-in", str(csr), "-CA", str(emissor.cert), "-CAkey",
                     str(emissor.chave), "-set_serial", serial, "-days", str(dias), "-sha256",
                     "-extfile", str(cfg), "-extensions", "ext", "-out", str(cert))
        return Emitido(cert, chave)


EXT_AC = ("basicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
          "subjectKeyIdentifier = hash")
EXT_USUARIO = ("basicConstraints = critical, CA:FALSE\n"
               "keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment\n"
               "extendedKeyUsage = clientAuth, emailProtection\n"
               "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid")


@dataclasses.dataclass
class LojaDescartavel:
    """A user's certificate store in a temporary HOME: an NSS database with two A1
    certificates (one under a test ICP-Brasil chain, one outside it) and a SoftHSM2 token
    with one A3 certificate under the same chain."""
    home: Path
    pin: str
    raiz: Emitido | None = None
    intermediaria: Emitido | None = None
    a1: Emitido | None = None
    a1_fora: Emitido | None = None
    a3: Emitido | None = None

    @property
    def nssdb(self) -> Path:
        return self.home / ".pki" / "nssdb"

    @property
    def pki(self) -> Pki:
        return Pki(self.home / ".kov-pki")

    @property
    def softhsm_conf(self) -> Path:
        return self.home / ".kov-softhsm" / "softhsm2.conf"

    def ambiente(self) -> dict[str, str]:
        """Variables a process needs to see this store (HOME for NSS, SOFTHSM2_CONF for the token)."""
        return {"HOME": str(self.home), "SOFTHSM2_CONF": str(self.softhsm_conf)}

    def criar(self) -> "LojaDescartavel":
        pki = self.pki
        self.raiz = pki.emitir(
            "raiz", "/C=BR/O=ICP-Brasil/OU=Instituto Nacional de Tecnologia da Informacao - ITI"
            "/CN=AC Raiz de Teste KOV", EXT_AC, dias=3650)
        self.intermediaria = pki.emitir(
            "intermediaria", "/C=BR/O=ICP-Brasil/OU=Autoridade Certificadora de Teste"
            "/CN=AC Intermediaria de Teste KOV", EXT_AC, emissor=self.raiz, dias=3000)
        self.a1 = pki.emitir(
            "a1", "/C=BR/O=ICP-Brasil/OU=Certificado PF A1/OU=Teste KOV"
            "/CN=JOÃO DA SILVA TESTE:12345678909", EXT_USUARIO, emissor=self.intermediaria)
        # Outside ICP-Brasil and alphabetically first: the listing must still put it after.
        ac_empresa = pki.emitir("ac-empresa", "/C=BR/O=Empresa de Teste/CN=AC Empresa de Teste",
                                EXT_AC, dias=3000)
        self.a1_fora = pki.emitir("a1-fora", "/C=BR/O=Empresa de Teste/CN=Ana Fora da ICP",
                                  EXT_USUARIO, emissor=ac_empresa)
        self.a3 = pki.emitir(
            "a3", "/C=BR/O=ICP-Brasil/OU=Certificado PF A3/CN=MARIA TOKEN TESTE:98765432100",
            EXT_USUARIO, emissor=self.intermediaria)
        self._criar_nss([self.a1, self.a1_fora], [self.raiz, self.intermediaria, ac_empresa])
        self._criar_token(self.a3)
        return self

    def abrir(self) -> "LojaDescartavel":
        """Finds the certificates of a store made earlier by `criar` in the same HOME."""
        pasta = self.pki.pasta
        for nome in ("raiz", "intermediaria", "a1", "a1_fora", "a3"):
            arquivo = nome.replace("_", "-")
            setattr(self, nome, Emitido(pasta / f"{arquivo}.pem", pasta / f"{arquivo}.key"))
        return self

    def _criar_nss(self, identidades: list[Emitido], acs: list[Emitido]) -> None:
        db = self.nssdb
        db.mkdir(parents=True, exist_ok=True)
        _executar(["certutil", "-N", "-d", f"sql:{db}", "--empty-password"])
        for i, ac in enumerate(acs):
            _executar(["certutil", "-A", "-d", f"sql:{db}", "-n", f"ac-{i}", "-t", "C,C,C",
                       "-i", str(ac.cert)])
        for i, e in enumerate(identidades):
            p12 = self.pki.pasta / f"identidade-{i}.p12"
            _openssl("pkcs12", "-export", "-in", str(e.cert), "-inkey", str(e.chave),
                     "-name", f"identidade-{i}", "-passout", "pass:kov", "-out", str(p12))
            _executar(["pk12util", "-i", str(p12), "-d", f"sql:{db}", "-W", "kov", "-K", ""])

    def adicionar_ao_nss(self, certificados: list[Path]) -> None:
        """Adds certificates (without keys) to the NSS database."""
        for c in certificados:
            _executar(["certutil", "-A", "-d", f"sql:{self.nssdb}", "-n", c.stem, "-t", ",,",
                       "-i", str(c)])

    def _criar_token(self, e: Emitido) -> None:
        tokens = self.softhsm_conf.parent / "tokens"
        tokens.mkdir(parents=True, exist_ok=True)
        self.softhsm_conf.write_text(
            f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n"
            "slots.removable = false\n")
        env = {**os.environ, **self.ambiente()}
        so_pin = secrets.token_hex(8)
        _executar(["softhsm2-util", "--init-token", "--free", "--label", ROTULO_TOKEN,
                   "--so-pin", so_pin, "--pin", self.pin], env=env)
        _executar(["softhsm2-util", "--import", str(e.chave), "--token", ROTULO_TOKEN,
                   "--label", "maria", "--id", "a3", "--pin", self.pin], env=env)
        der = self.pki.pasta / "a3.der"
        der.write_bytes(e.der())
        _executar(["pkcs11-tool", "--module", MODULO_SOFTHSM, "--token-label", ROTULO_TOKEN,
                   "--login", "--pin", self.pin, "--write-object", str(der), "--type", "cert",
                   "--id", "a3", "--label", "maria"], env=env)


def _executar(cmd: list[str], env: dict[str, str] | None = None) -> None:
    r = subprocess.run(cmd, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} falhou ({r.returncode}): {(r.stdout + r.stderr).strip()}")


# ---------------------------------------------------------------- demo session

def _digest(nome: str) -> bytes:
    # Stands in for the SHA-256 of the document's bytes; the host only ever sees this digest.
    return hashlib.sha256(f"conteúdo do documento {nome}".encode()).digest()


def _b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def codigo_conferencia(digest: bytes) -> str:
    h = digest[:4].hex().upper()
    return f"{h[:4]}-{h[4:]}"


def demo(executavel: str, home: Path, na_tela: bool) -> int:
    pin_arquivo = home / ".kov-demo" / "pin"
    pin = pin_arquivo.read_text().strip()
    loja = LojaDescartavel(home, pin).abrir()
    env = {**os.environ, **loja.ambiente()}
    log_dialogos = home / ".kov-demo" / "dialogos.log"
    falhas = 0

    def pedir(sessao: Sessao, pedido: dict, titulo: str) -> dict:
        print(f"\n── {titulo}")
        mostrar("  pedido →", pedido)
        if na_tela and pedido["acao"].startswith("assinar"):
            print("  … o diálogo de confirmação está na tela: confira e clique em \"Assinar\"",
                  flush=True)
        tamanho = log_dialogos.stat().st_size if log_dialogos.exists() else 0
        resposta = sessao.pedir(pedido)
        if log_dialogos.exists() and log_dialogos.stat().st_size > tamanho:
            with open(log_dialogos, encoding="utf-8") as f:
                f.seek(tamanho)
                for linha in f.read().splitlines():
                    print(f"  (diálogo respondido automaticamente) {linha}")
        mostrar("  resposta ←", resposta)
        return resposta

    def conferir(digest: bytes, assinatura: str, certificado: str, rotulo: str) -> None:
        nonlocal falhas
        try:
            conferir_assinatura(digest, assinatura, certificado)
            print(f"  ✔ assinatura conferida ({rotulo}) com openssl contra {sujeito_cn(certificado)}")
        except RuntimeError as e:
            falhas += 1
            print(f"  ✘ assinatura NÃO conferida ({rotulo}): {e}")

    sessao = Sessao(executavel, env)
    try:
        r = pedir(sessao, {"acao": "ping", "origem": ORIGEM_EXTENSAO}, "ping: o host responde?")
        if r.get("ok"):
            print(f"  versão do KOV Assinador: {r['dados']['versao']} "
                  f"(protocolo {r['dados']['protocolo']})")
        else:
            falhas += 1

        r = pedir(sessao, {"acao": "listar", "origem": ORIGEM_EXTENSAO},
                  "listar: certificados deste computador")
        certs = r.get("dados", {}).get("certificados", []) if r.get("ok") else []
        if not certs:
            falhas += 1
        print("\n  Certificados encontrados:" + ("" if certs else " nenhum"))
        for c in certs:
            marca = "ICP-Brasil" if c.get("icp_brasil") else "fora da ICP-Brasil"
            print(f"   • {c['nome']}  [{c.get('tipo') or '?'}; {marca}; válido até "
                  f"{c['valido_ate']}; emissor {c['emissor']}]\n     id {c['id']}")
        por_id = {c["id"]: c for c in certs}
        a1 = por_id.get(loja.a1.impressao())
        a3 = por_id.get(loja.a3.impressao())

        for cert, rotulo, tipo in ((a1, "A1, no banco NSS", "a1"), (a3, "A3, no token", "a3")):
            if cert is None:
                falhas += 1
                print(f"\n  ✘ o certificado {rotulo} não veio na lista")
                continue
            nome = f"contrato-{tipo}.pdf"
            d = _digest(nome)
            if tipo == "a3":
                print(f"\n  (o token pede o PIN; o PIN deste token de teste é {pin})")
            r = pedir(sessao, {"acao": "assinar", "origem": ORIGEM_EXTENSAO,
                               "dados": {"id": cert["id"], "hash_b64": _b64(d),
                                         "documento": nome}},
                      f"assinar: um documento com o certificado {rotulo} "
                      f"(código de conferência {codigo_conferencia(d)})")
            if r.get("ok"):
                conferir(d, r["dados"]["assinatura_b64"], r["dados"]["certificado_b64"], nome)
            else:
                falhas += 1

            nomes = [f"nota-{i}.pdf" for i in range(1, 4)]
            digests = [_digest(n + tipo) for n in nomes]
            r = pedir(sessao, {"acao": "assinar_lote", "origem": ORIGEM_EXTENSAO,
                               "dados": {"id": cert["id"], "itens": [
                                   {"hash_b64": _b64(dg), "documento": n}
                                   for n, dg in zip(nomes, digests)]}},
                      f"assinar_lote: três documentos com o certificado {rotulo}")
            if r.get("ok") and len(r["dados"]["assinaturas_b64"]) == len(digests):
                for n, dg, s in zip(nomes, digests, r["dados"]["assinaturas_b64"]):
                    conferir(dg, s, r["dados"]["certificado_b64"], n)
            else:
                falhas += 1
    finally:
        status, erro = sessao.fechar()
    print(f"\n── fim da entrada: o host terminou com status {status}")
    if erro:
        falhas += 1
        print("  ✘ o host escreveu em stderr:", erro.decode(errors="replace"))
    return 1 if falhas or status != 0 else 0


def main(argv: list[str]) -> int:
    if len(argv) == 4 and argv[1] == "loja":
        home = Path(argv[2])
        pin = Path(argv[3]).read_text().strip()
        loja = LojaDescartavel(home, pin).criar()
        print(f"  Banco NSS {loja.nssdb}:")
        print(f"    A1 {loja.a1.impressao()}  JOÃO DA SILVA TESTE (cadeia ICP-Brasil de teste)")
        print(f"    A1 {loja.a1_fora.impressao()}  Ana Fora da ICP (outra AC)")
        print(f"  Token SoftHSM2 \"{ROTULO_TOKEN}\" em {loja.softhsm_conf.parent}:")
        print(f"    A3 {loja.a3.impressao()}  MARIA TOKEN TESTE (cadeia ICP-Brasil de teste)")
        return 0
    if len(argv) in (4, 5) and argv[1] == "demo":
        return demo(argv[2], Path(argv[3]), argv[4:] == ["tela"])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
