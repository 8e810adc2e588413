"""A SoftHSM2 token for the tests: its own configuration and token folder in a temporary
folder (SOFTHSM2_CONF, which the `token` fixture sets), initialised with a user PIN held in a file only its owner can
read. Keys are made on it by kestrum (`keygen --key`) or imported from a PEM file as a
publisher moves a file key onto a token."""

import os
import shutil
import subprocess
from pathlib import Path

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4929-1873-5520"  # distinctive, so that a scan for it finds it wherever it leaks
SO_PIN = "8861-0274"


class Token:
    def __init__(self, folder: Path, label: str = "publisher"):
        if not (os.path.exists(MODULE) and shutil.which("softhsm2-util")):
            raise RuntimeError("SoftHSM2 is not installed (make deps installs softhsm2)")
        self.folder = folder
        self.label = label
        (folder / "tokens").mkdir(parents=True, exist_ok=True)
        self.conf = folder / "softhsm2.conf"
        self.conf.write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\n"
                             "log.level = ERROR\n")
        self.pin_file = folder / "token.pin"
        self.pin_file.write_text(PIN + "\n")
        self.pin_file.chmod(0o600)
        self.util("--init-token", "--free", "--label", label, "--so-pin", SO_PIN, "--pin", PIN)

    def util(self, *args: str) -> str:
        return subprocess.run(["softhsm2-util", *args], capture_output=True, text=True, check=True,
                              env={**os.environ, "SOFTHSM2_CONF": str(self.conf)}).stdout

    def uri(self, label: str, *, token: str | None = None, module: str | None = MODULE,
            pin_source: str | None = "") -> str:
        """The URI of the key `label`: with the module path and the PIN file unless told
        otherwise (None leaves an attribute out)."""
        uri = f"pkcs11:token={token or self.label};object={label}"
        query = []
        if module is not None:
            query.append(f"module-path={module}")
        if pin_source is not None:
            query.append(f"pin-source=file:{pin_source or self.pin_file}")
        return uri + ("?" + "&".join(query) if query else "")

    def import_key(self, pem: Path, label: str, key_id: str = "01") -> str:
        """Puts the key of a PKCS#8 PEM file on the token (private and public objects);
        its URI."""
        self.util("--import", str(pem), "--token", self.label, "--label", label, "--id", key_id, "--pin", PIN)
        return self.uri(label)

    def remove(self) -> None:
        """Takes the token away, as a card pulled out of its reader."""
        self.util("--delete-token", "--token", self.label)
