#!/usr/bin/env python3
"""The Windows installer under Wine.

    instalador_windows.py WINE INSTALLER UPDATE_TOOL

- the self-update with a checksum that does not match starts nothing;
- with the right one it starts the installer silently, which puts the host under
  %LOCALAPPDATA%\\KOV Assinador and registers it for every browser (`reg query`);
- the uninstaller, run silently, removes the files and the keys.
The installer runs on after the update tool has ended, so its results are waited for.
"""
from __future__ import annotations

import hashlib
import subprocess
import sys
import time
import unittest
from pathlib import Path

from apoio_wine import CHAVES, NOME, esperar, pasta_windows, reg_valor, sem_tela

WINE = ""
INSTALADOR = ""
FERRAMENTA = ""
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
        certo = hashlib.sha256(Path(INSTALADOR).read_bytes()).hexdigest()

        p = wine(FERRAMENTA, INSTALADOR, "0" * 64)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"download", p.stdout)
        time.sleep(2)
        self.assertFalse(pasta.exists(), "an installer that does not match was started")

        p = wine(FERRAMENTA, INSTALADOR, certo.upper())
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
    WINE, INSTALADOR, FERRAMENTA = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
