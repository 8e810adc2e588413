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


def key_id_argument(value: str, what: str) -> str:
    """A key id given as itself (64 hex digits) or as a file holding it (KEYFILE.pub)."""
    text = value.strip()
    if not re.fullmatch(r"[0-9a-fA-F]{64}", text):
        text = documents.read_text(value, what).strip() if os.path.exists(value) else text
    if not re.fullmatch(r"[0-9a-fA-F]{64}", text):
        raise CannotRun(f"{what} must be a key id (64 hex digits, as `kestrum keygen` writes it to KEYFILE.pub) "
                        f"or a file holding one; {value} is neither")
    return text.lower()


def command_keygen(args) -> int:
    import secrets

    path = Path(args.out)
    public = path.with_name(path.name + ".pub")
    outputs.check_new(path)
    outputs.check_new(public)
    seed = secrets.token_bytes(32).hex()
    key_id = _core.key_id_from_signing_key_hex(seed)
    outputs.write_new(path, seed + "\n", 0o600)
    outputs.write_new(public, key_id + "\n", 0o644)
    out(f"key id {key_id} written to {path} (mode 600) and {public}\n")
    return EXIT_OK


def command_handover(args) -> int:
    import datetime

    if bool(args.to) == bool(args.retire):
        raise CannotRun("say who takes the line over: --to KEY (a key id or KEYFILE.pub), or --retire to end it")
    out_path = Path(args.out)
    outputs.check_new(out_path)
    bundle = documents.read(Path(args.release) / documents.BUNDLE_FILE, "bundle", "bundle")[2]
    envelope = bundle["publish_envelope"]
    key = signing_key(args.key)
    key_id = _core.key_id_from_signing_key_hex(key)
    if key_id != envelope["key_id"]:
        raise CannotRun(f"{args.release} is signed by key {envelope['key_id']}, not by this key ({key_id}): only the "
                        f"key that signs the line can hand it over")
    to = key_id_argument(args.to, "--to") if args.to else None
    at = args.at or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    try:
        handover = _core.key_handover_json(envelope["dataset_id"], key, to, args.effective_from, at)
    except (ValueError, TypeError) as error:
        raise CannotRun(one_line(str(error))) from None
    outputs.write_new(out_path, handover + "\n")
    what = f"to key {to}" if to else "to no one: the line ends"
    out(f"{envelope['dataset_id']}: handed over by key {key_id} {what}, from version {args.effective_from} "
        f"({at})\nwritten to {out_path}\n")
    return EXIT_OK


def register(command) -> None:
    p = command("keygen", "create a signing key in a new file readable by its owner only, and KEYFILE.pub with its "
                          "key id",
                "kestrum keygen --out publisher.key")
    p.add_argument("--out", required=True, metavar="KEYFILE")
    p.set_defaults(run=command_keygen)

    p = command("handover", "hand a release line over to a new key, or retire its key (the line ends)",
                "kestrum handover survey-3.release --key old.key --to new.key.pub --effective-from 4 "
                "--out survey.handover.json\n  kestrum release ./survey --dataset survey --version 4 --key new.key "
                "--previous survey-3.release --handover survey.handover.json")
    p.add_argument("release", metavar="RELEASE", help="the line's latest release, signed by the key handing over")
    p.add_argument("--key", metavar="KEYFILE", help=f"the key that signs the line now (or set {KEY_ENVIRONMENT})")
    p.add_argument("--to", metavar="KEY", help="the key that signs the line from now on: its key id or KEYFILE.pub")
    p.add_argument("--retire", action="store_true", help="retire the key without a successor: the line ends")
    p.add_argument("--effective-from", required=True, metavar="VERSION",
                   help="the dataset version of the first release the hand-over governs")
    p.add_argument("--at", metavar="TIME", help="when the line changes hands, RFC 3339 (default: now)")
    p.add_argument("--out", required=True, metavar="FILE")
    p.set_defaults(run=command_handover)
