#!/usr/bin/env python3
"""The task dialog under Wine on a virtual display (Xvfb), driven with real X input.

    dialogo_janela.py WINE PROGRAM   (PROGRAM: kov-dialogo-janela.exe)

The program shows the signing confirmation through the product's runner and reports the
texts of the dialog's windows and where "Assinar" is. Escape does not cancel a task dialog
under Wine, so only Return and a click are driven.
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

WINE = ""
PROGRAMA = ""


class Tela:
    """An Xvfb display of its own, found free by Xvfb itself (-displayfd)."""

    def __enter__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        numero = b""
        while not numero.endswith(b"\n"):
            parte = os.read(r, 16)
            if not parte:
                raise RuntimeError("Xvfb did not start")
            numero += parte
        os.close(r)
        self.display = ":" + numero.decode().strip()
        return self

    def __exit__(self, *exc):
        self.xvfb.terminate()
        self.xvfb.wait(10)


class DialogoNaTela(unittest.TestCase):
    def abrir(self, tela: Tela, *argumentos: str):
        env = dict(os.environ, DISPLAY=tela.display)
        # Wine's desktop process keeps the display it was started on for as long as the
        # server lives; one left from an earlier display (or from none) would draw nowhere.
        subprocess.run([WINE, "taskkill", "/f", "/im", "explorer.exe"], env=env, capture_output=True, timeout=60)
        p = subprocess.Popen([WINE, PROGRAMA, *argumentos], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        textos, botao = [], None
        self.relato = {}
        limite = time.time() + 120
        while time.time() < limite:
            linha = p.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")
            if not linha or linha in ("pronto", "sem janela"):
                break
            if linha.startswith("texto: "):
                textos.append(linha[len("texto: "):])
            elif linha.split(": ")[0] in ("dono", "frente", "dpi"):
                chave, valor = linha.split(": ", 1)
                self.relato[chave] = valor
            elif linha.startswith("botao: "):
                botao = tuple(int(v) for v in linha[len("botao: "):].split())
        return p, textos, botao, env

    def terminar(self, p) -> str:
        saida, _ = p.communicate(timeout=60)
        for linha in saida.decode("utf-8", "replace").splitlines():
            if linha.startswith("resposta: "):
                return linha[len("resposta: "):].strip()
        return ""

    def xdotool(self, env, *args):
        subprocess.run(["xdotool", *args], env=env, check=True, capture_output=True, timeout=30)

    def test_textos_e_return_recusa(self):
        with Tela() as tela:
            p, textos, botao, env = self.abrir(tela)
            try:
                juntos = "\n".join(textos)
                self.assertIn("Cancelar", textos)
                self.assertIn("Assinar", textos)
                self.assertIn("contrato.pdf", juntos)
                self.assertIn("1A2B-3C4D", juntos)
                self.assertIn("o Windows vai pedir em seguida", juntos)
                janela = subprocess.run(["xdotool", "search", "--name", "confirmar assinatura"], env=env,
                                        capture_output=True, text=True, timeout=30).stdout.split()
                self.assertTrue(janela, "dialog window not found on the display")
                self.xdotool(env, "windowfocus", "--sync", janela[0])
                self.xdotool(env, "key", "Return")
                self.assertEqual(self.terminar(p), "false")
            finally:
                p.kill()

    def test_dono_frente_e_dpi(self):
        """With the browser's window given, it owns the dialog; without, the dialog still
        comes up in front of it. Either way the process is per-monitor DPI aware."""
        for argumentos, dono in ((("--dono",), "sim"), ((), "nao")):
            with self.subTest(argumentos=argumentos), Tela() as tela:
                p, textos, botao, env = self.abrir(tela, *argumentos)
                try:
                    self.assertEqual(self.relato.get("dono"), dono, textos)
                    self.assertEqual(self.relato.get("frente"), "sim")
                    self.assertEqual(self.relato.get("dpi"), "2")
                finally:
                    p.kill()
                    p.wait(30)

    def test_clique_em_assinar_confirma(self):
        with Tela() as tela:
            p, textos, botao, env = self.abrir(tela)
            try:
                self.assertIsNotNone(botao, textos)
                self.xdotool(env, "mousemove", str(botao[0]), str(botao[1]))
                time.sleep(0.3)
                self.xdotool(env, "click", "1")
                self.assertEqual(self.terminar(p), "true")
            finally:
                p.kill()


if __name__ == "__main__":
    WINE, PROGRAMA = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])
