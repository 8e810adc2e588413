"""Anchoring: a release's publish envelope in a memo transaction on Solana (`anchor`),
and the check that it is there (`check_anchor`). A transaction costs money: everything
that can fail without the cluster is checked before anything is sent, and from the
moment it is sent every failure is an AnchorError naming the transaction's `signature`,
which `anchor(..., finish=signature, committed_at=...)` completes without paying again.

    anchored = kestrum.anchor("survey-2.release", rpc="https://api.devnet.solana.com",
                              keypair="id.json")
    kestrum.check_anchor("survey-2.release", anchored.commitment, rpc=...).anchored
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from kestrum import _core, documents
from kestrum.errors import AnchorError, StorageError
from kestrum.messages import one_line
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    PathLike = str | os.PathLike[str]

CLUSTERS = ("solana-devnet", "solana-mainnet")


class Anchor(Value):
    """An anchored envelope: the `signature` of its transaction, when it was
    `committed_at`, on which `cluster`, and the `commitment` (the JSON text that
    `check_anchor` checks it with)."""

    __slots__ = ("signature", "committed_at", "cluster", "commitment")
    signature: str
    committed_at: str
    cluster: str
    commitment: str


class AnchorCheck(Value):
    """Whether the envelope is `anchored` in the transaction `entry`; when not, `reason`
    says why."""

    __slots__ = ("anchored", "entry", "reason")
    anchored: bool
    entry: str | None
    reason: str | None


def publish_envelope(path: PathLike) -> str:
    """The canonical publish envelope of a release folder, a bundle or an envelope file."""
    source = Path(os.fspath(path))
    if source.is_dir():
        source = source / documents.BUNDLE_FILE
    return documents.read(source, "publish_envelope", "publish envelope")[1]


def connect(rpc: str, cluster: str | None = None, keypair: PathLike | None = None,
            timeout: float = 90.0) -> _core.PublicRpcSolanaProofLogAdaptor:
    """The cluster at the JSON-RPC endpoint `rpc`."""
    try:
        return _core.PublicRpcSolanaProofLogAdaptor(rpc, cluster, None if keypair is None else os.fspath(keypair),
                                                    timeout)
    except (OSError, ValueError, RuntimeError) as error:
        raise StorageError(one_line(str(error))) from None


def anchor(envelope: PathLike, *, rpc: str, cluster: str | None = None, keypair: PathLike | None = None,
           timeout: float = 90.0, committed_at: str | None = None, finish: str | None = None) -> Anchor:
    """Anchors the publish envelope of `envelope` (a release folder, a bundle or an
    envelope file) in a memo transaction on the cluster at `rpc` (devnet unless it is
    mainnet's public endpoint or `cluster` says), paid by `keypair` (devnet: an airdrop
    without one), waiting at most `timeout` seconds for finalization. `finish` completes
    an anchor whose transaction was already sent (give its first `committed_at`)."""
    import datetime

    text = publish_envelope(envelope)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    at = committed_at or now.strftime("%Y-%m-%dT%H:%M:%SZ")
    adaptor = connect(rpc, cluster, keypair, timeout)
    try:
        if finish:
            result = adaptor.finish_publish_proof(text, at, finish)
        else:
            result = adaptor.commit_publish_proof(text, at, int(now.timestamp()))
    except (OSError, RuntimeError, ValueError, TypeError, KeyboardInterrupt) as error:
        signature = getattr(error, "signature", None)
        if signature:
            # The transaction was sent and paid for: finishing it must not send another.
            what = "interrupted" if isinstance(error, KeyboardInterrupt) else one_line(str(error))
            raise AnchorError(what, signature, at) from None
        if isinstance(error, KeyboardInterrupt):
            raise
        raise AnchorError(one_line(str(error))) from None
    value = json.loads(result)
    return Anchor(signature=value["proof_log_receipt"]["entry_id"], committed_at=at, cluster=adaptor.cluster(),
                  commitment=json.dumps(value, indent=1, ensure_ascii=False) + "\n")


def check_anchor(envelope: PathLike, commitment: PathLike | str, *, rpc: str, cluster: str | None = None,
                 timeout: float = 90.0) -> AnchorCheck:
    """Whether the publish envelope of `envelope` is anchored as `commitment` (what
    `anchor` gave: its text, or a file holding it) says, on the cluster at `rpc`. A
    cluster that cannot be asked, fails to answer or has not finalized the transaction
    in time decides nothing: a StorageError."""
    text = publish_envelope(envelope)
    given = os.fspath(commitment) if not isinstance(commitment, str) else commitment
    if given.lstrip().startswith("{"):
        canonical = documents.believe(given, "proof_log_commitment", "commitment", "(given as text)")[0]
    else:
        canonical = documents.read(given, "proof_log_commitment", "commitment")[1]
    adaptor = connect(rpc, cluster, None, timeout)
    try:
        adaptor.verify_publish_proof(text, canonical)
    except (RuntimeError, TypeError) as error:
        if getattr(error, "undetermined", None):
            raise StorageError(f"could not check the anchor: {one_line(str(error))}") from None
        return AnchorCheck(anchored=False, entry=None, reason=one_line(str(error)))
    except (OSError, ValueError) as error:
        raise StorageError(f"could not check the anchor: {one_line(str(error))}") from None
    return AnchorCheck(anchored=True, entry=json.loads(canonical)["proof_log_entry_id"], reason=None)


__all__ = ["Anchor", "AnchorCheck", "anchor", "check_anchor"]
