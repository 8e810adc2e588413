"""Content Credentials for every file of a release: a sidecar C2PA manifest per file
(`c2pa/PATH.c2pa` in the release folder, beside its documents, never inside the data),
signed by the release key through the C2PA SDK and bound to the file's SHA-256 from the
same read as its BLAKE3 root. Each file's listing entry names its manifest and the
manifest's BLAKE3 hash, so the checkpoint commits to every manifest.

A manifest says what was done: `c2pa.created` (or `c2pa.opened`, with the manifest the
file already carries as its parent, for a credentialed copy), and `kestrum.released`
naming the dataset, version and checkpoint; the release's own inputs (the source
manifest, the release it continues) are its ingredients. A continuing release keeps the
manifests of unchanged files that the same certificate signed.

Checking runs the SDK over each delivered file and its sidecar (no network, the
customer's root as the only anchor) and hands what it found to the core, which judges it
against the manifests the listing commits to: only Trusted passes.
"""

from __future__ import annotations

import json
import mimetypes
import os
from pathlib import Path

from kestrum import _core, credentials
from kestrum.errors import ReleaseError
from kestrum.locations import BeneathError, open_beneath
from kestrum.messages import one_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable
    from typing import Any, BinaryIO

    from kestrum.keys import Key

    PathLike = str | os.PathLike[str]

FOLDER = "c2pa"
# What a file that carries no manifest of its own is said to be, by default: made with
# digital tools (IPTC's digital source types; a publisher says another with source_type).
DEFAULT_SOURCE_TYPE = "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCreation"
RELEASED_ACTION = "kestrum.released"
# A sidecar is a few KiB (the SDK reserves about 10 KiB for its signature); nothing
# larger is read as one.
MAX_SIDECAR_BYTES = 16 << 20


def sidecar_ref(path: str) -> str:
    """Where the sidecar manifest of the file `path` lies in its release folder."""
    return f"{FOLDER}/{path}{credentials.SIDECAR_SUFFIX}"


class Credentials:
    """What a release gives its files' manifests: the release `key`, the certificate
    `chain` that presents it (PEM, as `credentials issue` wrote it; it must certify the
    key) and the digital source type of files that carry no manifest of their own."""

    def __init__(self, key: Key, chain: PathLike, source_type: str | None = None):
        credentials.sdk()  # a missing SDK is said before anything else
        self.key = key
        self.chain_path = os.fspath(chain)
        self.chain = credentials.check_chain(chain, key)
        self.certificate = _certificate_der(self.chain)
        self.source_type = source_type or DEFAULT_SOURCE_TYPE


class Previous:
    """The manifests a continuing release may keep: the previous release's folder and its
    listing entries (the listing verified against its checkpoint first)."""

    def __init__(self, folder: PathLike, entries: Iterable[dict[str, Any]]):
        self.folder = Path(os.fspath(folder))
        self.entries = {e["source_uri"]: e for e in entries if e.get("c2pa_manifest_ref")}

    def manifest(self, entry: dict[str, Any], certificate: bytes) -> bytes | None:
        """The previous manifest of `entry`'s file when it may be kept: the file is
        unchanged (same root and size), the manifest is the one the previous listing
        commits to, and the same certificate signed it."""
        before = self.entries.get(entry["source_uri"])
        if not before or (before["content_hash"], before["byte_length"]) != (entry["content_hash"],
                                                                             entry["byte_length"]):
            return None
        try:
            data = _read_bounded(self.folder / before["c2pa_manifest_ref"])
        except OSError:
            return None
        if _core.blake3_hash(data).hex() != before["c2pa_manifest_hash"] or certificate not in data:
            return None
        return data


def give(entries: list[dict[str, Any]], made_for: Credentials, out: PathLike, *, dataset: str, version: str,
         checkpoint: str, issued_at: str, ingredients: list[dict[str, Any]],
         open_file: Callable[[str], BinaryIO | None], previous: Previous | None = None) -> tuple[int, int]:
    """Gives every entry (each with its "sha256") a sidecar manifest written under the
    release folder `out` and names it in the entry (c2pa_manifest_ref,
    c2pa_manifest_hash). `open_file(path)` opens a released file (or gives None where it
    cannot be read here) for the SDK to see whether it carries a manifest of its own.
    Returns how many manifests were made and how many kept from `previous`."""
    made = kept = 0
    if not entries:
        return made, kept
    context = credentials.sdk_context()
    signer = credentials.signer_for(made_for.key, made_for.chain)
    written: list[str] = []
    try:
        for entry in entries:
            path = entry["source_uri"]
            data = previous.manifest(entry, made_for.certificate) if previous else None
            if data is not None:
                kept += 1
            else:
                if not entry.get("sha256"):
                    raise ReleaseError(f"{path}: no SHA-256 was taken, which its C2PA manifest binds")
                data = _manifest(entry, made_for, signer, context, dataset=dataset, version=version,
                                 checkpoint=checkpoint, issued_at=issued_at, ingredients=ingredients,
                                 open_file=open_file)
                made += 1
            ref = sidecar_ref(path)
            written.append(_write_unsynced(Path(os.fspath(out)), ref, data))
            entry["c2pa_manifest_ref"] = ref
            entry["c2pa_manifest_hash"] = _core.blake3_hash(data).hex()
    finally:
        signer.close()
    _core.sync_file_system(os.fspath(out))
    return made, kept


def _manifest(entry: dict[str, Any], made_for: Credentials, signer: Any, context: Any, *, dataset: str, version: str,
              checkpoint: str, issued_at: str, ingredients: list[dict[str, Any]],
              open_file: Callable[[str], BinaryIO | None]) -> bytes:
    path = entry["source_uri"]
    agent = {"name": credentials.KESTRUM_AGENT, "version": credentials._version()}
    released = {"action": RELEASED_ACTION, "when": issued_at, "softwareAgent": agent,
                "parameters": {"dataset": dataset, "version": version, "checkpoint": checkpoint}}
    parent = None
    form = credentials.sdk_format(path)
    stream = open_file(path) if form else None
    try:
        if stream is not None and credentials.embedded_manifest(form or "", stream, context):
            stream.seek(0)
            parent = (form or "", stream)
        first: dict[str, Any] = (
            {"action": "c2pa.opened", "when": issued_at, "softwareAgent": agent,
             "parameters": {"ingredientIds": ["original"]}} if parent else
            {"action": "c2pa.created", "when": issued_at, "softwareAgent": agent,
             "digitalSourceType": made_for.source_type})
        definition = {"claim_generator_info": [agent], "title": path,
                      "format": mimetypes.guess_type(path)[0] or "application/octet-stream",
                      "assertions": [{"label": "c2pa.actions.v2", "data": {"actions": [first, released]}}],
                      "ingredients": ingredients}
        try:
            return credentials.sidecar_manifest(definition, signer, bytes.fromhex(entry["sha256"]), context, parent)
        except credentials.sdk().C2paError as error:
            raise ReleaseError(f"{path}: the C2PA SDK refused its manifest: {one_line(str(error))}") from None
    finally:
        if stream is not None:
            stream.close()


def ingredients_of(bundle: dict[str, Any]) -> list[dict[str, Any]]:
    """The C2PA ingredients of a release's manifests: the inputs its transform envelope
    names (the source manifest, the release it continues), each an input to the file."""
    out = []
    for ingredient in bundle["transform_envelope"]["c2pa_ingredients"]:
        title = ingredient.get("artifact_ref") or ingredient.get("artifact_id") or ingredient.get("manifest_ref")
        if title:
            out.append({"title": title, "relationship": ingredient["relationship"]})
    return out


def _write_unsynced(folder: Path, ref: str, data: bytes) -> str:
    """Writes the new file `ref` beneath `folder` (the release folder being made, which
    appears whole by its rename), flushed later with the rest of it."""
    target = folder / ref
    target.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return ref


def _read_bounded(path: Path) -> bytes:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as f:
        data = f.read(MAX_SIDECAR_BYTES + 1)
    if len(data) > MAX_SIDECAR_BYTES:
        raise OSError(f"larger than {MAX_SIDECAR_BYTES} bytes")
    return data


def _certificate_der(chain: str) -> bytes:
    from cryptography import x509
    from cryptography.hazmat.primitives.serialization import Encoding

    return x509.load_pem_x509_certificates(chain.encode())[0].public_bytes(Encoding.DER)


# --- checking ----------------------------------------------------------------------------


def found_in_folder(folder: PathLike, release: PathLike, entries: list[dict[str, Any]],
                    anchor: PathLike) -> list[dict[str, Any]]:
    """What the SDK finds of each entry's manifest (`release`'s sidecar of it, validated
    with the file beneath the delivered `folder`), for the core to judge: the sidecar's
    BLAKE3 hash, the SDK's state and failure codes, or why it could not be read."""
    context = credentials.sdk_context(anchor)
    found = []
    for entry in entries:
        ref = entry.get("c2pa_manifest_ref")
        if not ref:
            continue
        found.append(_found(entry["source_uri"], Path(os.fspath(release)) / ref, context,
                            lambda: os.fdopen(open_beneath(os.fspath(folder), entry["source_uri"]), "rb")))
    return found


def found_for_file(path: str, artifact: PathLike, sidecar: PathLike, anchor: PathLike) -> dict[str, Any]:
    """What the SDK finds of one delivered file's sidecar manifest."""
    context = credentials.sdk_context(anchor)
    return _found(path, Path(os.fspath(sidecar)), context, lambda: open(os.fspath(artifact), "rb"))


def _found(path: str, sidecar: Path, context: Any, open_file: Callable[[], BinaryIO]) -> dict[str, Any]:
    c2pa = credentials.sdk()
    out: dict[str, Any] = {"source_uri": path, "manifest_hash": None, "failure": None, "state": None, "codes": []}
    try:
        data = _read_bounded(sidecar)
    except FileNotFoundError:
        out["failure"] = f"{sidecar} is missing"
        return out
    except OSError as error:
        out["failure"] = f"cannot read {sidecar}: {error.strerror or error}"
        return out
    out["manifest_hash"] = _core.blake3_hash(data).hex()
    try:
        with open_file() as stream:
            out["state"], out["codes"] = credentials.validation(stream, data, context)
    except (BeneathError, OSError) as error:
        out["failure"] = one_line(str(error))
    except c2pa.C2paError as error:
        out["state"], out["codes"] = "Invalid", [one_line(str(error))]
    return out


__all__ = ["DEFAULT_SOURCE_TYPE", "FOLDER", "Credentials", "Previous", "found_for_file", "found_in_folder", "give",
           "ingredients_of", "sidecar_ref"]
