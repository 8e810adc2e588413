"""`anchor` (a release's publish envelope in a memo transaction on Solana) and
`check-anchor`. A transaction costs money: everything that can fail without the cluster
is checked before anything is sent, and from the moment it is sent every failure names
its signature and the command that finishes the anchor without paying again."""

from __future__ import annotations

import json
from pathlib import Path

from kestrum import _core
from kestrum.cli import documents, outputs
from kestrum.cli.common import EXIT_CHECK_FAILED, EXIT_OK, CannotRun, one_line, seconds
from kestrum.cli.terminal import out, silence_stdout, waiting, warn


def rpc_adaptor(args):
    try:
        return _core.PublicRpcSolanaProofLogAdaptor(args.rpc, args.cluster, getattr(args, "keypair", None),
                                                    args.timeout)
    except (OSError, ValueError, RuntimeError) as error:
        raise CannotRun(one_line(str(error))) from None


def finish_command(args, signature: str, committed_at: str, out_file: str | None = None) -> str:
    """The command that completes this anchor without sending anything."""
    import shlex

    words = ["kestrum", "anchor", args.envelope, "--rpc", args.rpc]
    if args.cluster:
        words += ["--cluster", args.cluster]
    words += ["--finish", signature, "--committed-at", committed_at]
    out_file = out_file or args.out
    if out_file:
        words += ["--out", out_file]
    return shlex.join(words)


def command_anchor(args) -> int:
    import datetime

    envelope = documents.publish_envelope(args.envelope)
    out_path = Path(args.out) if args.out else None
    if out_path:
        outputs.check_new(out_path)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    committed_at = args.committed_at or now.strftime("%Y-%m-%dT%H:%M:%SZ")
    adaptor = rpc_adaptor(args)
    try:
        with waiting(f"anchoring on {adaptor.cluster()} (waiting for finalization)"):
            if args.finish:
                result = adaptor.finish_publish_proof(envelope, committed_at, args.finish)
            else:
                result = adaptor.commit_publish_proof(envelope, committed_at, int(now.timestamp()))
    except (OSError, RuntimeError, ValueError, TypeError, KeyboardInterrupt) as error:
        signature = getattr(error, "signature", None)
        if signature:
            # The transaction was sent and paid for: finishing it must not send another.
            what = "interrupted" if isinstance(error, KeyboardInterrupt) else one_line(str(error))
            raise CannotRun(f"{what}; the transaction {signature} was sent: finish with "
                            f"{finish_command(args, signature, committed_at)}") from None
        if isinstance(error, KeyboardInterrupt):
            raise
        raise CannotRun(one_line(str(error))) from None
    value = json.loads(result)
    signature = value["proof_log_receipt"]["entry_id"]
    text = json.dumps(value, indent=1, ensure_ascii=False) + "\n"
    if out_path:
        try:
            outputs.write_new(out_path, text)
        except CannotRun as error:
            # Anchored and paid: the result must not be lost with the file.
            try:
                out(text)
                kept = "it is printed on standard output"
            except OSError:
                kept = "it could not be printed either"
            raise CannotRun(f"{error}; the transaction {signature} is anchored and {kept}; to write it again: "
                            f"{finish_command(args, signature, committed_at, 'FILE')}") from None
    else:
        try:
            out(text)
        except OSError:
            silence_stdout()
            raise CannotRun(f"standard output was closed; the transaction {signature} is anchored: write its "
                            f"result with {finish_command(args, signature, committed_at, 'FILE')}") from None
    warn(f"kestrum anchor: anchored in transaction {signature}")
    return EXIT_OK


def command_check_anchor(args) -> int:
    envelope = documents.publish_envelope(args.envelope)
    commitment = documents.read(args.commitment, "proof_log_commitment", "commitment")[1]
    adaptor = rpc_adaptor(args)
    try:
        with waiting(f"checking on {adaptor.cluster()}"):
            adaptor.verify_publish_proof(envelope, commitment)
    except (RuntimeError, TypeError) as error:
        if getattr(error, "undetermined", None):
            # The cluster could not be asked, failed to answer, or has not finalized the
            # transaction in time: nothing was decided.
            raise CannotRun(f"could not check the anchor: {one_line(str(error))}") from None
        out(f"NOT ANCHORED: {one_line(str(error))}\n")
        return EXIT_CHECK_FAILED
    except (OSError, ValueError) as error:
        raise CannotRun(f"could not check the anchor: {one_line(str(error))}") from None
    entry = json.loads(commitment)["proof_log_entry_id"]
    out(f"ANCHORED: the publish envelope is in transaction {entry}\n")
    return EXIT_OK


def register(command) -> None:
    def cluster(p) -> None:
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
