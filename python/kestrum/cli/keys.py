"""Signing keys: `keygen` makes one in a new file only its owner can read; signing
commands read it from a key file or the environment, never from the command line, and
never show it."""

from __future__ import annotations

import os
import re
import stat
from pathlib import Path

from kestrum import _core
from kestrum.cli import documents, outputs
from kestrum.cli.common import EXIT_OK, CannotRun, one_line
from kestrum.cli.terminal import out

KEY_ENVIRONMENT = "KESTRUM_SIGNING_KEY"
_HEX_KEY = re.compile(r"\s*[0-9A-Fa-f]{64}\s*")


def signing_key(key_path: str | None) -> str:
    """The signing key from a key file, or from KESTRUM_SIGNING_KEY; never from the
    command line, where every user of the machine could read it."""
    if key_path:
        if _HEX_KEY.fullmatch(key_path) and not os.path.lexists(key_path):
            # A key pasted where its file belongs: say so without showing it.
            raise CannotRun(f"--key takes a key file, and the value given looks like a key itself (not shown); "
                            f"put the key in a file only you can read, or in {KEY_ENVIRONMENT}")
        try:
            info = os.stat(key_path)
        except OSError as error:
            raise CannotRun(f"cannot read key file {key_path}: {error.strerror}") from None
        if info.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            # As ssh does: a key others can read may already be someone else's.
            raise CannotRun(f"key file {key_path} can be read by other users; chmod 600 it")
        if info.st_size > 4096:
            raise CannotRun(f"key file {key_path} is not a kestrum key file ({info.st_size} bytes)")
        text = documents.read_text(key_path, "key file").strip()
    else:
        text = os.environ.get(KEY_ENVIRONMENT, "").strip()
        if not text:
            raise CannotRun(f"no signing key: pass --key KEYFILE or set {KEY_ENVIRONMENT}")
    try:
        _core.key_id_from_signing_key_hex(text)
    except ValueError as error:
        where = f"key file {key_path}" if key_path else KEY_ENVIRONMENT
        raise CannotRun(f"the signing key in {where} is not valid: {one_line(str(error))}") from None
    return text


def command_keygen(args) -> int:
    import secrets

    path = Path(args.out)
    outputs.check_new(path)
    seed = secrets.token_bytes(32).hex()
    outputs.write_new(path, seed + "\n", 0o600)
    out(f"key id {_core.key_id_from_signing_key_hex(seed)} written to {path} (mode 600)\n")
    return EXIT_OK


def register(command) -> None:
    p = command("keygen", "create a signing key in a new file readable by its owner only",
                "kestrum keygen --out publisher.key")
    p.add_argument("--out", required=True, metavar="KEYFILE")
    p.set_defaults(run=command_keygen)
