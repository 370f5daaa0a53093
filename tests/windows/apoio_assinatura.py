"""Test certificates made with the openssl command, and Authenticode signing with osslsigncode."""
from __future__ import annotations

import subprocess
from pathlib import Path

ASSINATURA_DE_CODIGO = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"


def openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def autoridade(pasta: Path, nome: str) -> None:
    """A self-signed CA: <nome>.key, <nome>.pem and <nome>.der in `pasta`."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(pasta / f"{nome}.key"), "-out",
            str(pasta / f"{nome}.pem"), "-days", "30", "-subj", f"/CN=KOV {nome}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("x509", "-in", str(pasta / f"{nome}.pem"), "-outform", "DER", "-out", str(pasta / f"{nome}.der"))


def emitir(pasta: Path, nome: str, ca: str, extensoes: str) -> None:
    """A certificate issued by CA `ca` with the given extensions, files named as above."""
    (pasta / f"{nome}.ext").write_text(extensoes)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(pasta / f"{nome}.key"), "-out",
            str(pasta / f"{nome}.csr"), "-subj", f"/CN=KOV {nome}")
    openssl("x509", "-req", "-in", str(pasta / f"{nome}.csr"), "-CA", str(pasta / f"{ca}.pem"), "-CAkey",
            str(pasta / f"{ca}.key"), "-CAcreateserial", "-out", str(pasta / f"{nome}.pem"), "-days", "30",
            "-extfile", str(pasta / f"{nome}.ext"))
    openssl("x509", "-in", str(pasta / f"{nome}.pem"), "-outform", "DER", "-out", str(pasta / f"{nome}.der"))


def assinar(osslsigncode: str, pasta: Path, quem: str, entrada: Path, saida: Path) -> None:
    """`entrada` signed (Authenticode, SHA-256) with the certificate `quem` of `pasta`, into `saida`."""
    subprocess.run([osslsigncode, "sign", "-certs", str(pasta / f"{quem}.pem"), "-key", str(pasta / f"{quem}.key"),
                    "-h", "sha256", "-in", str(entrada), "-out", str(saida)], check=True, capture_output=True)
