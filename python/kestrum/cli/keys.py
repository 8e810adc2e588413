"""`keygen` (a signing key in a new file only its owner can read, its public key beside
it) and `handover` (a release line handed to a new key, or ended). Signing commands
read a key from a key file or the environment, never from the command line."""

from __future__ import annotations

import argparse
import os

from kestrum import keys
from kestrum.cli.common import EXIT_OK, CannotRun
from kestrum.cli.terminal import display, out

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.cli import Command

KEY_ENVIRONMENT = keys.KEY_ENVIRONMENT


def passphrase(args: argparse.Namespace) -> str | None:
    """The passphrase --passphrase-file holds (else the library asks the environment)."""
    return keys.passphrase_from_file(args.passphrase_file) if args.passphrase_file else None


def passphrase_option(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--passphrase-file", metavar="FILE", help=f"the passphrase {what} (its first line; a file only "
                   f"you can read), or set {keys.PASSPHRASE_ENVIRONMENT}; never on the command line")


def signing_key(key_path: str | None, passphrase: str | None = None) -> keys.Key:
    """The key --key names, or KESTRUM_SIGNING_KEY's."""
    if key_path is None and not os.environ.get(KEY_ENVIRONMENT, "").strip():
        raise CannotRun(f"no signing key: pass --key KEYFILE or set {KEY_ENVIRONMENT}")
    if key_path and keys._HEX_KEY.fullmatch(key_path) and not os.path.lexists(key_path):
        raise CannotRun(f"--key takes a key file, and the value given looks like a key itself (not shown); "
                        f"put the key in a file only you can read, or in {KEY_ENVIRONMENT}")
    return keys.signing_key(key_path, passphrase)


def command_keygen(args: argparse.Namespace) -> int:
    if args.key is not None:
        if not keys.is_token_uri(args.key):
            raise CannotRun("keygen --key takes the pkcs11: URI of a key to make on a token; a key file is made "
                            "with --out KEYFILE")
        if args.passphrase_file:
            raise CannotRun("a token key has no passphrase: its token asks for its PIN (pin-source=file:PATH in the "
                            f"URI, or {keys.TOKEN_PIN_ENVIRONMENT})")
        key = keys.Key.generate(args.key)
        where = keys.key_info(args.key).format
        written = f"; its public key written to {display(key.write_public_key(args.out))}" if args.out else ""
        out(f"key id {key.key_id} made on the token: {where}{written}\n")
        return EXIT_OK
    if args.out is None:
        raise CannotRun("say where the key goes: --out KEYFILE (a new file), or --key pkcs11:... (on a token)")
    key = keys.Key.generate(args.out, passphrase=passphrase(args))
    form = keys.key_info(args.out, passphrase=passphrase(args)).format
    out(f"key id {key.key_id} written to {display(args.out)} ({form}, mode 600) and "
        f"{display(args.out)}.pub (its public key)\n")
    return EXIT_OK


def command_key(args: argparse.Namespace) -> int:
    info = keys.key_info(args.file, passphrase=passphrase(args))
    if args.public_out:
        keys.write_public_key(args.public_out, info.key_id)
    out(f"{'key' if keys.is_token_uri(info.path) else 'file'}     {display(info.path)}\n"
        f"kind     {info.kind} key\n"
        f"format   {info.format}\n"
        f"key id   {info.key_id}\n" + (f"public   {display(args.public_out)}\n" if args.public_out else ""))
    return EXIT_OK


def command_handover(args: argparse.Namespace) -> int:
    if bool(args.to) == bool(args.retire):
        raise CannotRun("say who takes the line over: --to KEY (a key id or KEYFILE.pub), or --retire to end it")
    made = keys.handover(args.release, key=signing_key(args.key, passphrase(args)), to=args.to,
                         effective_from=args.effective_from, out=args.out, at=args.at)
    what = f"to key {made.to_key}" if made.to_key else "to no one: the line ends"
    out(f"{made.dataset}: handed over by key {made.from_key} {what}, from version {made.effective_from} "
        f"({made.at})\nwritten to {made.path}\n")
    return EXIT_OK


def register(command: Command) -> None:
    p = command("keygen", "create a signing key in a new file readable by its owner only (PKCS#8 PEM), and KEYFILE.pub "
                          "with its public key (SubjectPublicKeyInfo PEM)",
                "kestrum keygen --out publisher.key")
    p.add_argument("--out", metavar="KEYFILE", help="the new key file (with --key: the new public key file)")
    p.add_argument("--key", metavar="URI", help="make the key on a PKCS#11 token instead: "
                   "'pkcs11:token=...;object=LABEL' (module from module-path= or "
                   f"{keys.TOKEN_MODULE_ENVIRONMENT}, PIN from pin-source=file:PATH or {keys.TOKEN_PIN_ENVIRONMENT})")
    passphrase_option(p, "to encrypt the key with")
    p.set_defaults(run=command_keygen)

    p = command("key", "show what a key file or a token key holds: its kind, format (or place) and key id (never "
                       "the secret)",
                "kestrum key show publisher.key")
    p.add_argument("action", choices=["show"], help="show: what the file holds")
    p.add_argument("file", metavar="FILE|URI", help="a secret key file, a public key file (KEYFILE.pub), or the "
                   "pkcs11: URI of a token key")
    p.add_argument("--public-out", metavar="FILE", help="also write its public key to this new file "
                   "(SubjectPublicKeyInfo PEM)")
    passphrase_option(p, "of an encrypted key (else its key id comes from KEYFILE.pub beside it)")
    p.set_defaults(run=command_key)

    p = command("handover", "hand a release line over to a new key, or retire its key (the line ends)",
                "kestrum handover survey-3.release --key old.key --to new.key.pub --effective-from 4 "
                "--out survey.handover.json\n  kestrum release ./survey --dataset survey --version 4 --key new.key "
                "--previous survey-3.release --handover survey.handover.json")
    p.add_argument("release", metavar="RELEASE", help="the line's latest release, signed by the key handing over")
    p.add_argument("--key", metavar="KEYFILE|URI", help=f"the key that signs the line now: a key file or a pkcs11: URI "
                   f"(or set {KEY_ENVIRONMENT})")
    p.add_argument("--to", metavar="KEY", help="the key that signs the line from now on: its key id, KEYFILE.pub or "
                   "a pkcs11: URI")
    p.add_argument("--retire", action="store_true", help="retire the key without a successor: the line ends")
    p.add_argument("--effective-from", required=True, metavar="VERSION",
                   help="the dataset version of the first release the hand-over governs")
    passphrase_option(p, "of an encrypted --key")
    p.add_argument("--at", metavar="TIME", help="when the line changes hands, RFC 3339 (default: now)")
    p.add_argument("--out", required=True, metavar="FILE")
    p.set_defaults(run=command_handover)
