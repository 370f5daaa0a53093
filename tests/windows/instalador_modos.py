#!/usr/bin/env python3
"""The installer's modes and failures under Wine, read back with `reg query`.

    instalador_modos.py WINE INSTALLER HOLDER MSI

- a program file held open (as Windows holds a running program) that cannot be moved
  aside: the installer exits non-zero and the recorded version stays the old one; if it
  exits 0, the new program is really in place;
- /TODOS: files under Program Files, the browsers' keys and the Apps entry under
  HKEY_LOCAL_MACHINE, none under HKEY_CURRENT_USER; a later silent run (an update) keeps
  to that mode; its uninstaller removes all of it, parent keys it made included;
- the MSI, under Wine's msiexec: the same install for every user, which a policy against
  per-user hosts does not block, and its removal;
- the policies that block the host, read by `diagnostico`.
"""
from __future__ import annotations

import os
import subprocess
import sys
import unittest
from pathlib import Path

from apoio_wine import CHAVES, NOME, esperar, pasta_windows, reg_valor, sem_tela

WINE = INSTALADOR = SEGURAR = MSI = ""
REMOCAO = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\KOVAssinador"
MAQUINA = [c.replace("HKCU\\", "HKLM\\", 1) for c in CHAVES]


def wine(*args: str, limite: int = 120) -> subprocess.CompletedProcess:
    return subprocess.run([WINE, *args], capture_output=True, timeout=limite, env=sem_tela())


def valor(chave: str, nome: str | None = None) -> str | None:
    return reg_valor(WINE, chave, nome)


def existe(chave: str) -> bool:
    return wine("reg", "query", chave).returncode == 0


def pasta_de(variavel: str) -> Path:
    return pasta_windows(WINE, variavel)


def ancestrais(chave: str) -> list[str]:
    """The keys between the root's Software key (excluded) and `chave` (included)."""
    partes = chave.split("\\")
    return ["\\".join(partes[:i]) for i in range(3, len(partes) + 1)]


def desinstalar(raiz: str) -> None:
    silenciosa = valor(raiz + "\\" + REMOCAO, "QuietUninstallString")
    assert silenciosa and silenciosa.endswith(" /S"), silenciosa
    wine(silenciosa[: -len(" /S")].strip('"'), "/S")
    assert esperar(lambda: valor(raiz + "\\" + REMOCAO, "DisplayName") is None), "uninstaller did not finish"


class Instalador(unittest.TestCase):
    def test_programa_em_uso_nunca_registra_versao_que_nao_instalou(self):
        pasta = pasta_de("LOCALAPPDATA") / "KOV Assinador"
        pais = {a: existe(a) for c in CHAVES for a in ancestrais(c)}
        p = wine(INSTALADOR, "/S", "/USUARIO")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        exe = pasta / "kov-assinador.exe"
        wine("reg", "add", "HKCU\\" + REMOCAO, "/v", "DisplayVersion", "/d", "0.0.1", "/f")
        inode = exe.stat().st_ino
        # The Windows path of the program, as the holder opens it.
        caminho = "C:\\" + "\\".join(exe.relative_to(Path(os.environ["WINEPREFIX"]) / "drive_c").parts)
        segurar = subprocess.Popen([WINE, SEGURAR, caminho], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=sem_tela())
        try:
            self.assertEqual(segurar.stdout.readline().strip(), b"pronto")
            p = wine(INSTALADOR, "/S")
        finally:
            segurar.stdin.close()
            segurar.wait(timeout=60)
        versao = valor("HKCU\\" + REMOCAO, "DisplayVersion")
        if p.returncode == 0:
            self.assertNotEqual(versao, "0.0.1")
            self.assertNotEqual(exe.stat().st_ino, inode, "exit 0 but the old program is still in place")
        else:
            self.assertEqual(versao, "0.0.1", "a failed install recorded its version")
            self.assertTrue(exe.exists())
        # Once the program is free, the same installer succeeds.
        p = wine(INSTALADOR, "/S")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotEqual(valor("HKCU\\" + REMOCAO, "DisplayVersion"), "0.0.1")
        desinstalar("HKCU")
        self.assertTrue(esperar(lambda: not pasta.exists()), "uninstaller left the folder")
        self.assertEqual({a: existe(a) for a in pais}, pais, "the user's parent keys the install made stay")

    def test_para_todos_os_usuarios_fica_nesse_modo_e_sai_inteiro(self):
        pasta = pasta_de("ProgramW6432") / "KOV Assinador"
        antes = {a: existe(a) for c in MAQUINA for a in ancestrais(c)}
        p = wine(INSTALADOR, "/S", "/TODOS")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        for rodada in ("instalação", "atualização"):
            self.assertTrue((pasta / "kov-assinador.exe").exists(), rodada)
            self.assertEqual(valor("HKLM\\" + REMOCAO, "InstallLocation").lower(), str("c:\\program files\\kov assinador"))
            self.assertIsNone(valor("HKCU\\" + REMOCAO, "DisplayName"), rodada)
            for maquina, usuario in zip(MAQUINA, CHAVES):
                with self.subTest(rodada=rodada, chave=maquina):
                    v = valor(maquina + "\\" + NOME)
                    self.assertIsNotNone(v)
                    self.assertTrue(v.lower().endswith(f"program files\\kov assinador\\{NOME}.json"), v)
                    self.assertIsNone(valor(usuario + "\\" + NOME))
            p = wine(INSTALADOR, "/S")
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        desinstalar("HKLM")
        self.assertTrue(esperar(lambda: not pasta.exists()), "uninstaller left the folder")
        for chave in MAQUINA:
            self.assertIsNone(valor(chave + "\\" + NOME))
        # The parent keys the install made go with it; those that were there stay.
        for chave, existia in antes.items():
            with self.subTest(chave=chave):
                self.assertEqual(existe(chave), existia)
        self.assertIn(False, antes.values(), "no parent key of the install's own to remove")

    def test_msi_para_todos_os_usuarios(self):
        pasta = pasta_de("ProgramW6432") / "KOV Assinador"
        pais = {a: existe(a) for c in MAQUINA for a in ancestrais(c)}
        edge = r"HKLM\SOFTWARE\Policies\Microsoft\Edge"
        try:
            p = wine("msiexec", "/i", MSI, "/qn", limite=300)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertTrue((pasta / "kov-assinador.exe").exists())
            for maquina, usuario in zip(MAQUINA, CHAVES):
                with self.subTest(chave=maquina):
                    v = valor(maquina + "\\" + NOME)
                    self.assertIsNotNone(v)
                    self.assertEqual(v.lower(), f"c:\\program files\\kov assinador\\{NOME}.json")
                    self.assertIsNone(valor(usuario + "\\" + NOME))
            manifesto = (pasta / f"{NOME}.json").read_text()
            self.assertIn(r'"path": "C:\\Program Files\\KOV Assinador\\kov-assinador.exe"', manifesto)
            wine("reg", "add", edge, "/v", "NativeMessagingUserLevelHosts", "/t", "REG_DWORD", "/d", "0", "/f")
            saida = wine(str(pasta / "kov-assinador.exe"), "diagnostico").stdout.decode("utf-8", "replace")
            self.assertIn("Microsoft Edge: as políticas permitem o assinador", saida)
            # The administrator updates it: the installer (the self-update's) changes nothing.
            p = wine(INSTALADOR, "/S")
            self.assertNotEqual(p.returncode, 0)
            self.assertIsNone(valor("HKCU\\" + REMOCAO, "DisplayName"))
            self.assertIsNone(valor("HKLM\\" + REMOCAO, "DisplayName"))
            self.assertFalse((pasta_de("LOCALAPPDATA") / "KOV Assinador").exists())
        finally:
            wine("reg", "delete", edge, "/f")
            p = wine("msiexec", "/x", MSI, "/qn", limite=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertFalse(pasta.exists())
        self.assertEqual({a: existe(a) for a in pais}, pais, "the parent keys the install made stay")

    def test_diagnostico_nomeia_a_politica_que_bloqueia(self):
        pasta = pasta_de("LOCALAPPDATA") / "KOV Assinador"
        p = wine(INSTALADOR, "/S", "/USUARIO")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        edge = r"HKLM\SOFTWARE\Policies\Microsoft\Edge"
        chrome = r"HKCU\SOFTWARE\Policies\Google\Chrome"
        try:
            wine("reg", "add", edge, "/v", "NativeMessagingUserLevelHosts", "/t", "REG_DWORD", "/d", "0", "/f")
            wine("reg", "add", chrome + r"\NativeMessagingBlocklist", "/v", "1", "/d", "*", "/f")
            saida = wine(str(pasta / "kov-assinador.exe"), "diagnostico").stdout.decode("utf-8", "replace")
            self.assertIn("Microsoft Edge: BLOQUEIA o assinador — a política NativeMessagingUserLevelHosts", saida)
            self.assertIn("Google Chrome: BLOQUEIA o assinador — a política NativeMessagingBlocklist bloqueia todos",
                          saida)
            self.assertIn(f"incluir {NOME} em NativeMessagingAllowlist", saida)
            wine("reg", "add", chrome + r"\NativeMessagingAllowlist", "/v", "1", "/d", NOME, "/f")
            saida = wine(str(pasta / "kov-assinador.exe"), "diagnostico").stdout.decode("utf-8", "replace")
            self.assertIn("Google Chrome: as políticas permitem o assinador", saida)
        finally:
            wine("reg", "delete", edge, "/f")
            wine("reg", "delete", chrome, "/f")
            desinstalar("HKCU")


if __name__ == "__main__":
    WINE, INSTALADOR, SEGURAR, MSI = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[5:]])
