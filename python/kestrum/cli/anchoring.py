"""`anchor` (a release's publish envelope in a memo transaction on Solana) and
`check-anchor`. From the moment a transaction is sent, every failure names its
signature and the command that finishes the anchor without paying again."""

from __future__ import annotations

import argparse
import shlex
from pathlib import Path

from kestrum import anchoring, documents, outputs
from kestrum.cli.common import EXIT_CHECK_FAILED, EXIT_OK, CannotRun, seconds
from kestrum.cli.terminal import out, silence_stdout, waiting, warn
from kestrum.errors import AnchorError, OutputError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.cli import Command


def finish_command(args: argparse.Namespace, signature: str, committed_at: str, out_file: str | None = None) -> str:
    """The command that completes this anchor without sending anything."""
    words = ["kestrum", "anchor", args.envelope, "--rpc", args.rpc]
    if args.cluster:
        words += ["--cluster", args.cluster]
    words += ["--finish", signature, "--committed-at", committed_at]
    out_file = out_file or args.out
    if out_file:
        words += ["--out", out_file]
    return shlex.join(words)


def command_anchor(args: argparse.Namespace) -> int:
    anchoring.publish_envelope(args.envelope)
    out_path = Path(args.out) if args.out else None
    if out_path:
        outputs.check_new(out_path)
    try:
        with waiting(f"anchoring on {anchoring.connect(args.rpc, args.cluster, args.keypair, args.timeout).cluster()} "
                     f"(waiting for finalization)"):
            anchored = anchoring.anchor(args.envelope, rpc=args.rpc, cluster=args.cluster, keypair=args.keypair,
                                        timeout=args.timeout, committed_at=args.committed_at, finish=args.finish)
    except AnchorError as error:
        if error.signature and error.committed_at:
            raise CannotRun(f"{error}; the transaction {error.signature} was sent: finish with "
                            f"{finish_command(args, error.signature, error.committed_at)}") from None
        raise
    signature, text = anchored.signature, anchored.commitment
    if out_path:
        try:
            outputs.write_new(out_path, text)
        except OutputError as error:
            # Anchored and paid: the result must not be lost with the file.
            try:
                out(text)
                kept = "it is printed on standard output"
            except OSError:
                kept = "it could not be printed either"
            raise CannotRun(f"{error}; the transaction {signature} is anchored and {kept}; to write it again: "
                            f"{finish_command(args, signature, anchored.committed_at, 'FILE')}") from None
    else:
        try:
            out(text)
        except OSError:
            silence_stdout()
            raise CannotRun(f"standard output was closed; the transaction {signature} is anchored: write its "
                            f"result with {finish_command(args, signature, anchored.committed_at, 'FILE')}") from None
    warn(f"kestrum anchor: anchored in transaction {signature}")
    return EXIT_OK


def command_check_anchor(args: argparse.Namespace) -> int:
    # The documents are read first: a damaged one is told before the cluster is asked.
    anchoring.publish_envelope(args.envelope)
    documents.read(args.commitment, "proof_log_commitment", "commitment")
    with waiting(f"checking on {anchoring.connect(args.rpc, args.cluster, None, args.timeout).cluster()}"):
        checked = anchoring.check_anchor(args.envelope, args.commitment, rpc=args.rpc, cluster=args.cluster,
                                         timeout=args.timeout)
    if not checked.anchored:
        out(f"NOT ANCHORED: {checked.reason}\n")
        return EXIT_CHECK_FAILED
    out(f"ANCHORED: the publish envelope is in transaction {checked.entry}\n")
    return EXIT_OK


def register(command: Command) -> None:
    def cluster(p: argparse.ArgumentParser) -> None:
        p.add_argument("--rpc", required=True, metavar="URL", help="the cluster's JSON-RPC endpoint")
        p.add_argument("--cluster", choices=["solana-devnet", "solana-mainnet"], default=None,
                       help="default: devnet, or mainnet for its public endpoint")
        p.add_argument("--timeout", type=seconds, default=90.0, metavar="SECONDS",
                       help="longest wait for the cluster (default 90)")

    p = command("anchor", "anchor a release's publish envelope in a memo transaction on Solana",
                "kestrum anchor survey-2.release --rpc https://api.devnet.solana.com --keypair id.json "
                "--out survey-2.anchor.json")
    p.add_argument("envelope", metavar="ENVELOPE", help="a release folder, a bundle or a publish envelope file")
    cluster(p)
    p.add_argument("--keypair", metavar="FILE", help="Solana keypair file paying the fee (devnet: airdrop without)")
    p.add_argument("--out", metavar="FILE", help="write the commitment here (default: standard output)")
    p.add_argument("--finish", metavar="SIGNATURE", help="complete a commit whose transaction was already sent")
    p.add_argument("--committed-at", help="the commit time, RFC 3339 (default: now; --finish needs the first one)")
    p.set_defaults(run=command_anchor)

    p = command("check-anchor", "check that a publish envelope is anchored on Solana",
                "kestrum check-anchor survey-2.release survey-2.anchor.json --rpc https://api.devnet.solana.com")
    p.add_argument("envelope", metavar="ENVELOPE", help="a release folder, a bundle or a publish envelope file")
    p.add_argument("commitment", metavar="COMMITMENT", help="what kestrum anchor wrote")
    cluster(p)
    p.set_defaults(run=command_check_anchor)
