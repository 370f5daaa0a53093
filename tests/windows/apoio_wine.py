"""What the Wine-driven suites share: the browsers' keys, `reg query`, a child without a display."""
from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

NOME = "br.com.kovpdf.assinador"
# Where each browser looks for the host, under the user's registry.
CHAVES = [
    r"HKCU\Software\Google\Chrome\NativeMessagingHosts",
    r"HKCU\Software\Microsoft\Edge\NativeMessagingHosts",
    r"HKCU\Software\Chromium\NativeMessagingHosts",
    r"HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts",
    r"HKCU\Software\Vivaldi\NativeMessagingHosts",
]


def sem_tela() -> dict:
    """This environment without a display: a dialog cannot be shown."""
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


def reg_valor(wine: str, chave: str, nome: str | None = None) -> str | None:
    """The text value `nome` (the default value when None) of `chave`; None when absent."""
    p = subprocess.run([wine, "reg", "query", chave, *(["/v", nome] if nome else ["/ve"])], capture_output=True,
                       timeout=60, env=sem_tela())
    if p.returncode != 0:
        return None
    for linha in p.stdout.decode(errors="replace").splitlines():
        if "REG_SZ" in linha:
            return linha.split("REG_SZ", 1)[1].strip()
    return ""


def pasta_windows(wine: str, variavel: str) -> Path:
    """The Linux path of the prefix's folder named by the Windows variable `variavel`."""
    p = subprocess.run([wine, "cmd", "/c", "echo", f"%{variavel}%"], capture_output=True, timeout=60, env=sem_tela())
    caminho = p.stdout.decode().strip()
    assert caminho[:3].upper() == "C:\\", caminho
    return Path(os.environ["WINEPREFIX"]) / "drive_c" / Path(*caminho[3:].split("\\"))


def esperar(condicao, limite: float = 90) -> bool:
    """Whether `condicao()` holds within `limite` seconds (asked every half second)."""
    fim = time.time() + limite
    while time.time() < fim:
        if condicao():
            return True
        time.sleep(0.5)
    return condicao()
