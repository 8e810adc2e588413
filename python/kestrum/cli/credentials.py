"""`credentials`: certificates for release keys, as C2PA signers present them: a
publisher's root CA (`credentials root`) and the certificate it issues for a release key
(`credentials issue`); and credentialed copies of media files (`credentials embed`)."""

from __future__ import annotations

import argparse

from kestrum import credentials
from kestrum.cli.common import EXIT_OK
from kestrum.cli.keys import KEY_ENVIRONMENT, passphrase, passphrase_option, signing_key
from kestrum.cli.terminal import display, out

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.cli import Command


def command_credentials(args: argparse.Namespace) -> int:
    if args.action == "root":
        made = credentials.make_root(args.key_out, args.cert_out, name=args.name, organization=args.organization,
                                     days=args.days, passphrase=passphrase(args))
        out(f"root {made.subject} (key id {made.key_id}, until {made.not_after})\n"
            f"written to {display(made.path)}, its key to {display(args.key_out)} (mode 600, keep it offline)\n")
    elif args.action == "embed":
        copy = credentials.embed(args.file, args.out, key=signing_key(args.key, passphrase(args)), chain=args.chain,
                                 title=args.title)
        out(f"{display(copy.path)}: {display(copy.source)} with its Content Credentials ({copy.format}, signed by "
            f"key {copy.key_id})\n")
    else:
        made = credentials.issue_certificate(args.root, args.root_key, args.key, name=args.name, out=args.out,
                                             days=args.days, passphrase=passphrase(args))
        out(f"certificate {made.subject} for key id {made.key_id} (until {made.not_after})\n"
            f"written to {display(made.path)}\n")
    return EXIT_OK


def register(command: Command) -> None:
    p = command("credentials", "certificates for release keys, as C2PA signers present them: a root CA, and the "
                               "certificate it issues for a release key",
                "kestrum credentials root --name 'Example News root' --key-out root.key --cert-out root.pem\n"
                "  kestrum credentials issue --root root.pem --root-key root.key --key publisher.key.pub "
                "--name 'Example News releases' --out release.chain.pem")
    actions = p.add_subparsers(dest="action", required=True, metavar="ACTION", parser_class=type(p))
    root = actions.add_parser("root", help="make a root CA: a new key and its self-signed certificate")
    root.add_argument("--name", required=True, help="the root's common name")
    root.add_argument("--organization", default="", help="the root's organization")
    root.add_argument("--key-out", required=True, metavar="KEYFILE", help="the root's new key file (PKCS#8 PEM)")
    root.add_argument("--cert-out", required=True, metavar="FILE", help="the root's new certificate (PEM)")
    root.add_argument("--days", type=int, default=credentials.ROOT_DAYS, help="validity (default: %(default)s)")
    passphrase_option(root, "to encrypt the root key with")
    issue = actions.add_parser("issue", help="issue a certificate for a release key")
    issue.add_argument("--root", required=True, metavar="FILE", help="the root certificate (PEM)")
    issue.add_argument("--root-key", required=True, metavar="KEYFILE", help="the root's key file")
    issue.add_argument("--key", required=True, metavar="KEY", help="the release key: its key id, KEYFILE.pub, or a "
                       "pkcs11: URI")
    issue.add_argument("--name", required=True, help="the certificate's common name")
    issue.add_argument("--out", required=True, metavar="FILE", help="the new certificate file (PEM)")
    issue.add_argument("--days", type=int, default=credentials.CERTIFICATE_DAYS,
                       help="validity (default: %(default)s; never beyond the root's)")
    passphrase_option(issue, "of an encrypted root key")
    embed = actions.add_parser("embed", help="a credentialed copy of a media file: a C2PA manifest embedded, signed "
                               "by the release key (the original untouched)")
    embed.add_argument("file", metavar="FILE", help="the media file (JPEG, PNG, TIFF, WebP, GIF, WAV, PDF, MP4, ZIP, ...)")
    embed.add_argument("--out", required=True, metavar="FILE", help="the new credentialed copy (same format)")
    embed.add_argument("--key", metavar="KEYFILE|URI", help=f"the release key (or set {KEY_ENVIRONMENT})")
    embed.add_argument("--chain", required=True, metavar="FILE", help="the release key's certificate "
                       "(kestrum credentials issue)")
    embed.add_argument("--title", help="the manifest's title (default: the file's name)")
    passphrase_option(embed, "of an encrypted --key")
    p.set_defaults(run=command_credentials)
