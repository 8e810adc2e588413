"""Signing keys: `keygen` makes one in a new file only its owner can read (and its public
key beside it); signing commands read it from a key file or the environment, never from
the command line, and never show it; a secret key given where a public one belongs (or
the other way round) is refused."""

from __future__ import annotations

import os
import re
from pathlib import Path

from kestrum import _core
from kestrum.cli import documents, outputs
from kestrum.cli.common import EXIT_OK, CannotRun, now_rfc3339, one_line
from kestrum.cli.terminal import display, out

KEY_ENVIRONMENT = "KESTRUM_SIGNING_KEY"
_HEX_KEY = re.compile(r"\s*[0-9A-Fa-f]{64}\s*")


def signing_key(key_path: str | None) -> str:
    """The signing key from a key file, or from KESTRUM_SIGNING_KEY; never from the
    command line, where every user of the machine could read it. The core reads it and
    refuses a public key, a file others can read, a damaged file, another algorithm."""
    if key_path:
        if _HEX_KEY.fullmatch(key_path) and not os.path.lexists(key_path):
            # A key pasted where its file belongs: say so without showing it.
            raise CannotRun(f"--key takes a key file, and the value given looks like a key itself (not shown); "
                            f"put the key in a file only you can read, or in {KEY_ENVIRONMENT}")
        try:
            return _core.signing_key_from_file(key_path)
        except (ValueError, OSError) as error:
            raise CannotRun(one_line(str(error))) from None
    text = os.environ.get(KEY_ENVIRONMENT, "")
    if not text.strip():
        raise CannotRun(f"no signing key: pass --key KEYFILE or set {KEY_ENVIRONMENT}")
    try:
        return _core.signing_key_from_text(text, KEY_ENVIRONMENT)
    except ValueError as error:
        raise CannotRun(one_line(str(error))) from None


def key_id_argument(value: str, what: str) -> str:
    """A key id given as itself (64 hex digits) or as a public key file (KEYFILE.pub);
    a secret key file is refused without a word of what it holds."""
    if os.path.lexists(value):
        try:
            return _core.key_id_from_key_file(value)
        except (ValueError, OSError) as error:
            raise CannotRun(f"{what}: {one_line(str(error))}") from None
    text = value.strip()
    if not re.fullmatch(r"[0-9a-fA-F]{64}", text):
        raise CannotRun(f"{what} must be a key id (64 hex digits) or a public key file (KEYFILE.pub, as kestrum keygen "
                        f"writes it); {display(value)} is neither")
    return text.lower()


def command_keygen(args) -> int:
    path = Path(args.out)
    outputs.check_new(path)
    outputs.check_new(path.with_name(path.name + ".pub"))
    try:
        key_id = _core.write_new_key(str(path))
    except (ValueError, OSError, RuntimeError) as error:
        raise CannotRun(one_line(str(error))) from None
    out(f"key id {key_id} written to {display(str(path))} (PKCS#8 PEM, mode 600) and "
        f"{display(str(path))}.pub (its public key)\n")
    return EXIT_OK


def command_handover(args) -> int:
    if bool(args.to) == bool(args.retire):
        raise CannotRun("say who takes the line over: --to KEY (a key id or KEYFILE.pub), or --retire to end it")
    out_path = Path(args.out)
    outputs.check_new(out_path)
    folder = Path(args.release)
    bundle_text, _, bundle = documents.read(folder / documents.BUNDLE_FILE, "bundle", "bundle")
    envelope = bundle["publish_envelope"]
    handovers_path = folder / documents.HANDOVERS_FILE
    line = documents.read(handovers_path, "key_handovers", "key hand-overs")[0] if handovers_path.exists() else None
    key = signing_key(args.key)
    key_id = _core.key_id_from_signing_key_hex(key)
    to = key_id_argument(args.to, "--to") if args.to else None
    at = args.at or now_rfc3339(after=envelope["issued_at"])
    try:
        handover = _core.key_handover_json(bundle_text, key, to, args.effective_from, at, line)
    except (ValueError, TypeError) as error:
        raise CannotRun(f"{args.release}: {one_line(str(error))}") from None
    outputs.write_new(out_path, handover + "\n")
    what = f"to key {to}" if to else "to no one: the line ends"
    out(f"{envelope['dataset_id']}: handed over by key {key_id} {what}, from version {args.effective_from} "
        f"({at})\nwritten to {out_path}\n")
    return EXIT_OK


def register(command) -> None:
    p = command("keygen", "create a signing key in a new file readable by its owner only (PKCS#8 PEM), and KEYFILE.pub "
                          "with its public key (SubjectPublicKeyInfo PEM)",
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
