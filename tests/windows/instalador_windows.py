#!/usr/bin/env python3
"""The Windows installer under Wine.

    instalador_windows.py WINE INSTALLER UPDATE_TOOL OSSLSIGNCODE HOLDER

- the self-update with a checksum that does not match starts nothing;
- nor does it start an installer that matches its checksum but carries no signature, or
  one signed by someone other than the pinned publisher;
- signed by the publisher and matching, it runs the installer silently, which puts the host under
  %LOCALAPPDATA%\\KOV Assinador and registers it for every browser (`reg query`);
- an update over a program held open so that it can be neither replaced nor moved aside
  answers `download` with the installer's reason, and the recorded version stays the old one;
- the uninstaller, run silently, removes the files and the keys.
The update waits for the installer; only the uninstaller runs on and is waited for.
"""
from __future__ import annotations

import hashlib
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from apoio_assinatura import ASSINATURA_DE_CODIGO, assinar, autoridade, emitir
from apoio_wine import CHAVES, NOME, esperar, pasta_windows, reg_valor, sem_tela

WINE = ""
INSTALADOR = ""
FERRAMENTA = ""
OSSLSIGNCODE = ""
SEGURAR = ""
REMOCAO = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KOVAssinador"


def wine(*args: str, limite: int = 120) -> subprocess.CompletedProcess:
    return subprocess.run([WINE, *args], capture_output=True, timeout=limite, env=sem_tela())


def valor(chave: str, nome: str | None = None) -> str | None:
    return reg_valor(WINE, chave, nome)


def pasta_local() -> Path:
    return pasta_windows(WINE, "LOCALAPPDATA")


class Instalador(unittest.TestCase):
    def test_atualizacao_instala_registra_e_desinstalador_remove(self):
        pasta = pasta_local() / "KOV Assinador"
        self.assertFalse((pasta / "kov-assinador.exe").exists(), "left over from an earlier run")
        chaves = Path(tempfile.mkdtemp(prefix="kov-instalador-"))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(chaves)]))
        autoridade(chaves, "editores")
        for quem in ("editor", "outro"):
            emitir(chaves, quem, "editores", ASSINATURA_DE_CODIGO)
            assinar(OSSLSIGNCODE, chaves, quem, Path(INSTALADOR), chaves / f"{quem}.exe")
        editor = hashlib.sha256((chaves / "editor.der").read_bytes()).hexdigest()
        assinado = chaves / "editor.exe"

        def sha(arquivo: Path | str) -> str:
            return hashlib.sha256(Path(arquivo).read_bytes()).hexdigest()

        recusas = [
            ("checksum diferente", assinado, "0" * 64, b"O arquivo baixado n"),
            ("sem assinatura", Path(INSTALADOR), sha(INSTALADOR), b"tem assinatura digital"),
            ("outro editor", chaves / "outro.exe", sha(chaves / "outro.exe"), b"assinado por outro editor"),
        ]
        for nome, arquivo, resumo, motivo in recusas:
            with self.subTest(nome):
                p = wine(FERRAMENTA, str(arquivo), resumo, editor)
                self.assertNotEqual(p.returncode, 0)
                self.assertTrue(p.stdout.startswith(b"download "), p.stdout)
                self.assertIn(motivo, p.stdout)
        time.sleep(2)
        self.assertFalse(pasta.exists(), "a refused installer was started")

        p = wine(FERRAMENTA, str(assinado), sha(assinado).upper(), editor)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertTrue(esperar(lambda: valor(REMOCAO, "DisplayName") == "KOV Assinador"), "installer did not finish")
        self.assertTrue((pasta / "kov-assinador.exe").exists())
        self.assertTrue((pasta / "desinstalar.exe").exists())
        self.assertTrue((pasta / f"{NOME}.json").exists())
        for chave in CHAVES:
            with self.subTest(chave=chave):
                v = valor(chave + "\\" + NOME)
                self.assertIsNotNone(v)
                self.assertTrue(v.lower().endswith(f"kov assinador\\{NOME}.json"), v)

        # The program held open the way Windows holds a running one with no room to move it
        # aside (the holder shares no deletion): the installer refuses, and the update says so.
        wine("reg", "add", REMOCAO, "/v", "DisplayVersion", "/d", "0.0.1", "/f")
        exe = pasta / "kov-assinador.exe"
        caminho = "C:\\" + "\\".join(exe.relative_to(Path(os.environ["WINEPREFIX"]) / "drive_c").parts)
        segurar = subprocess.Popen([WINE, SEGURAR, caminho], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=sem_tela())
        try:
            self.assertEqual(segurar.stdout.readline().strip(), b"pronto")
            p = wine(FERRAMENTA, str(assinado), sha(assinado), editor)
        finally:
            segurar.stdin.close()
            segurar.wait(timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertEqual(p.stdout.decode("utf-8").strip(),
                         "download O instalador não conseguiu substituir o programa em uso (código 3). "
                         "A atualização não foi concluída.")
        self.assertEqual(valor(REMOCAO, "DisplayVersion"), "0.0.1", "a refused update recorded its version")
        self.assertTrue(exe.exists())

        # The uninstaller copies itself away and runs from there: waited for by its effects.
        silenciosa = valor(REMOCAO, "QuietUninstallString")
        self.assertTrue(silenciosa.endswith(" /S"), silenciosa)
        wine(silenciosa[: -len(" /S")].strip('"'), "/S")
        self.assertTrue(esperar(lambda: not pasta.exists()), "uninstaller left the folder")
        for chave in CHAVES:
            with self.subTest(chave=chave, removida=True):
                self.assertIsNone(valor(chave + "\\" + NOME))
        self.assertIsNone(valor(REMOCAO, "DisplayName"))


if __name__ == "__main__":
    WINE, INSTALADOR, FERRAMENTA, OSSLSIGNCODE, SEGURAR = sys.argv[1:6]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[6:]])
