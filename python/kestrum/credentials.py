"""Content Credentials (C2PA) for releases: certificates for release keys, the release
key's signer for the C2PA SDK, and credentialed copies of media files (a manifest
embedded, signed by the release key; the original untouched).

A C2PA signer presents an X.509 chain for its key. A publisher makes a root CA once
(its key kept offline) and issues an end-entity certificate for each release key, in a
file or on a token (only its public key is needed); validators are given the root as
their trust anchor, and it never travels inside a release.

    root = kestrum.credentials.make_root("root.key", "root.pem", name="Example News root")
    chain = kestrum.credentials.issue_certificate("root.pem", "root.key", key, name="Example News releases",
                                                  out="release.chain.pem")
"""

from __future__ import annotations

import json
import os

from kestrum import _core
from kestrum.errors import KeyFileError
from kestrum.messages import one_line
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from kestrum.keys import Key

    PathLike = str | os.PathLike[str]

ROOT_DAYS = 3650
CERTIFICATE_DAYS = 365
INSTALL_HINT = "Content Credentials need the C2PA SDK: pip install 'kestrum[c2pa]'"
# The SDK never reaches the network for kestrum: an asset naming a remote manifest is
# not followed (the URL is the asset's choice), and no host is allowed.
SDK_SETTINGS = {"verify": {"remote_manifest_fetch": False, "verify_trust": True},
                "core": {"allowed_network_hosts": []}}
# What a credentialed copy says was done: the original opened (it is the copy's
# ingredient) and published.
KESTRUM_AGENT = "kestrum"


class Certificate(Value):
    """A certificate written to `path`: its `subject` (RFC 2253), the Ed25519 key it
    certifies (`key_id`) and when it ends (`not_after`, RFC 3339)."""

    __slots__ = ("path", "subject", "key_id", "not_after")
    path: str
    subject: str
    key_id: str
    not_after: str


def make_root(key_path: PathLike, cert_path: PathLike, *, name: str, organization: str = "", days: int = ROOT_DAYS,
              passphrase: str | None = None) -> Certificate:
    """A publisher's root CA: a new key in `key_path` (PKCS#8 PEM, mode 600, encrypted
    with `passphrase` or KESTRUM_KEY_PASSPHRASE's; its public key in `key_path`.pub) and
    its self-signed certificate in `cert_path`, valid for `days`. None of the files may
    exist."""
    from kestrum import keys, outputs

    for path in (os.fspath(key_path), os.fspath(key_path) + ".pub", os.fspath(cert_path)):
        outputs.check_new(path)
    try:
        said = _core.write_new_root_json(os.fspath(key_path), os.fspath(cert_path), name, organization, days,
                                         keys._passphrase(passphrase))
    except (ValueError, OSError, RuntimeError) as error:
        raise KeyFileError(one_line(str(error))) from None
    return _certificate(cert_path, said)


def issue_certificate(root: PathLike, root_key: PathLike, key: Key | PathLike, *, name: str, out: PathLike,
                      days: int = CERTIFICATE_DAYS, passphrase: str | None = None) -> Certificate:
    """An end-entity certificate for the release key `key` (a Key, its key id, its
    public key file, or a token key's pkcs11: URI), issued by the root certificate
    `root` with its key `root_key` (read with `passphrase`), written to the new file
    `out`: the chain a C2PA signer presents (the root stays out of it)."""
    from kestrum import keys, outputs

    outputs.check_new(os.fspath(out))
    key_id = keys.key_id(key, "the key to certify")
    try:
        said = _core.issue_certificate_json(os.fspath(root), os.fspath(root_key), key_id, name, days, os.fspath(out),
                                            keys._passphrase(passphrase))
    except (ValueError, OSError, RuntimeError) as error:
        raise KeyFileError(one_line(str(error))) from None
    return _certificate(out, said)


def sign_callback(key: Key) -> Callable[[bytes], bytes]:
    """The C2PA SDK's signer callback for the release key `key` (Ed25519): it signs the
    COSE Sig_structures the SDK hands it, and nothing else."""
    secret = key._secret

    def sign(to_sign: bytes) -> bytes:
        return _core.sign_cose_structure(secret, to_sign)

    return sign


class Credentialed(Value):
    """A credentialed copy written to `path`: the media file `source` with a C2PA manifest
    embedded (its SDK `format`), signed by the release key `key_id`."""

    __slots__ = ("path", "source", "format", "key_id")
    path: str
    source: str
    format: str
    key_id: str


def sdk() -> Any:
    """The C2PA SDK (c2pa-python), or a one-line error saying how to install it."""
    from kestrum.errors import Error

    try:
        import c2pa
    except ImportError:
        raise Error(INSTALL_HINT) from None
    return c2pa


def sdk_context(anchor: PathLike | None = None) -> Any:
    """The SDK's context under kestrum's settings: no network, and (given a root
    certificate) that root as the only trust anchor."""
    from pathlib import Path

    c2pa = sdk()
    settings: dict[str, Any] = json.loads(json.dumps(SDK_SETTINGS))  # a copy
    if anchor is not None:
        settings["trust"] = {"user_anchors": Path(os.fspath(anchor)).read_text()}
    return c2pa.Context(c2pa.Settings.from_json(json.dumps(settings)))


# Sidecar manifests are the SDK's raw manifest stores ("application/c2pa"), whose data
# hash is the SHA-256 of the whole file.
SIDECAR_FORMAT = "application/c2pa"
SIDECAR_SUFFIX = ".c2pa"


class _DataHashed:
    """The SDK's signing of a manifest whose data hash the caller computed: two entry
    points of its C library that c2pa-python does not wrap (a data-hashed placeholder,
    then the signed manifest), declared once on c2pa-python's own library handle. The
    builder's and signer's handles stay owned by their c2pa-python objects, used under
    their own locks. c2pa-python is pinned, since this reaches past its wrapper."""

    _declared = False

    @classmethod
    def sign(cls, builder: Any, signer: Any, sha256: bytes, reserve: int) -> bytes:
        import ctypes

        from c2pa import c2pa as native

        lib = native._lib
        if not cls._declared:
            out = ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))
            lib.c2pa_builder_data_hashed_placeholder.argtypes = [
                ctypes.POINTER(native.C2paBuilder), ctypes.c_size_t, ctypes.c_char_p, out]
            lib.c2pa_builder_data_hashed_placeholder.restype = ctypes.c_int64
            lib.c2pa_builder_sign_data_hashed_embeddable.argtypes = [
                ctypes.POINTER(native.C2paBuilder), ctypes.POINTER(native.C2paSigner), ctypes.c_char_p,
                ctypes.c_char_p, ctypes.c_void_p, out]
            lib.c2pa_builder_sign_data_hashed_embeddable.restype = ctypes.c_int64
            cls._declared = True
        form = SIDECAR_FORMAT.encode()
        data_hash = json.dumps({"name": "jumbf manifest", "alg": "sha256", "hash": list(sha256), "pad": []}).encode()
        placeholder = ctypes.POINTER(ctypes.c_ubyte)()
        manifest = ctypes.POINTER(ctypes.c_ubyte)()
        try:
            with builder._exclusive_native_call():
                made = lib.c2pa_builder_data_hashed_placeholder(builder._handle, reserve, form,
                                                                ctypes.byref(placeholder))
                native._check_ffi_operation_result(made, "the manifest's placeholder: {}", check=lambda r: r < 0)
                with signer._native_call():
                    size = lib.c2pa_builder_sign_data_hashed_embeddable(builder._handle, signer._handle, data_hash,
                                                                        form, None, ctypes.byref(manifest))
                native._check_ffi_operation_result(size, "signing the manifest: {}", check=lambda r: r < 0)
                return ctypes.string_at(manifest, size)
        finally:
            for pointer in (placeholder, manifest):
                if pointer:
                    lib.c2pa_free(pointer)
            builder.close()


def signer_for(key: Key, chain_text: str) -> Any:
    """The SDK's signer for the release key `key`, presenting the chain `chain_text`."""
    c2pa = sdk()
    return c2pa.Signer.from_callback(sign_callback(key), c2pa.C2paSigningAlg.ED25519, chain_text, None)


def sidecar_manifest(definition: dict[str, Any], signer: Any, sha256: bytes, context: Any,
                     parent: tuple[str, Any] | None = None) -> bytes:
    """A sidecar manifest (the SDK's manifest store, signed by `signer`) of the
    `definition` for a file whose SHA-256 is `sha256`: the SDK never reads the file, so
    the manifest binds the bytes the caller hashed. `parent` (the SDK's format and a
    stream of the file) adds the manifest the file already carries as the
    "parentOf" ingredient labelled "original"."""
    c2pa = sdk()
    builder = c2pa.Builder(definition, context)
    builder.set_no_embed()
    if parent is not None:
        form, stream = parent
        builder.add_ingredient({"title": definition.get("title", ""), "relationship": "parentOf",
                                "label": "original"}, form, stream)
    return _DataHashed.sign(builder, signer, sha256, signer.reserve_size())


def embedded_manifest(form: str, stream: Any, context: Any) -> bool:
    """Whether the media file in `stream` (of the SDK's format `form`) carries a manifest
    of its own."""
    c2pa = sdk()
    try:
        reader = c2pa.Reader(form, stream, None, context)
    except c2pa.C2paError:
        return False
    try:
        return reader.get_active_manifest() is not None
    except c2pa.C2paError:
        return False
    finally:
        reader.close()


def validation(stream: Any, manifest: bytes, context: Any, form: str = "application/octet-stream") -> \
        tuple[str, list[str]]:
    """The SDK's validation of the file in `stream` with its sidecar `manifest`: its state
    ("Trusted", "Valid", "Invalid") and the status codes of its failures, in the SDK's
    order."""
    c2pa = sdk()
    with c2pa.Reader(form, stream, manifest, context) as reader:
        state = str(reader.get_validation_state())
        results = reader.get_validation_results() or {}
    codes = [str(item.get("code")) for item in (results.get("activeManifest") or {}).get("failure", [])]
    return state, codes


def sdk_format(path: PathLike) -> str | None:
    """The SDK's format name of a file from its extension, when the SDK reads that
    format; else None."""
    extension = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    return extension if extension and extension in _reader_formats() else None


def _reader_formats() -> frozenset[str]:
    global _READER_FORMATS
    if _READER_FORMATS is None:
        _READER_FORMATS = frozenset(sdk().Reader.get_supported_mime_types())
    return _READER_FORMATS


_READER_FORMATS: frozenset[str] | None = None


def media_format(path: PathLike) -> str:
    """The SDK's format name for a media file, from its extension; a format the SDK
    cannot embed a manifest in is refused, naming the file."""
    from kestrum.errors import Error

    name = os.fspath(path)
    extension = os.path.splitext(name)[1].lower().lstrip(".")
    if not extension or extension not in sdk().Builder.get_supported_mime_types():
        raise Error(f"{name}: the C2PA SDK embeds no manifest in {'.' + extension if extension else 'this'} files "
                    "(JPEG, PNG, TIFF, WebP, GIF, WAV, PDF, MP4, ZIP and the other formats it knows, by extension)")
    return extension


def check_chain(chain: PathLike, key: Key) -> str:
    """The chain's text, once its certificate is seen to certify `key`."""
    from cryptography import x509

    from kestrum.errors import Error

    name = os.fspath(chain)
    try:
        with open(name, "rb") as f:
            text = f.read(1 << 20)
        certificate = x509.load_pem_x509_certificates(text)[0]
        certified = certificate.public_key().public_bytes_raw().hex()  # type: ignore[union-attr]
    except (OSError, ValueError, IndexError, AttributeError, TypeError) as error:
        raise Error(f"{name} is not a certificate chain (PEM): {one_line(str(error))}") from None
    if certified != key.key_id:
        raise Error(f"{name} certifies key {certified}, not the signing key {key.key_id}")
    return text.decode("ascii", "replace")


def embed(source: PathLike, out: PathLike, *, key: Key | PathLike | None, chain: PathLike,
          title: str | None = None, passphrase: str | None = None) -> Credentialed:
    """A credentialed copy of the media file `source` in the new file `out`: a C2PA
    manifest embedded (the original, its ingredient, opened and published), signed by
    the release key `key` whose certificate is `chain`. The original is not touched; the
    copy appears whole or not at all, and is read back and validated before it does."""
    from kestrum import keys, outputs
    from kestrum.errors import Error

    c2pa = sdk()
    signer_key = keys.signing_key(key, passphrase)
    source_name, out_name = os.fspath(source), os.fspath(out)
    outputs.check_new(out_name)
    form = media_format(source_name)
    if media_format(out_name) != form:
        raise Error(f"{out_name}: a credentialed copy keeps its original's format (.{form})")
    certificates = check_chain(chain, signer_key)
    manifest = {"claim_generator_info": [{"name": KESTRUM_AGENT, "version": _version()}],
                "title": title or os.path.basename(source_name),
                "assertions": [{"label": "c2pa.actions.v2", "data": {"actions": [
                    {"action": "c2pa.opened", "parameters": {"ingredientIds": ["original"]}},
                    {"action": "c2pa.published", "softwareAgent": {"name": KESTRUM_AGENT, "version": _version()}}]}}]}
    context = sdk_context()
    try:
        signer = c2pa.Signer.from_callback(sign_callback(signer_key), c2pa.C2paSigningAlg.ED25519, certificates, None)
        builder = c2pa.Builder(manifest, context)
        with open(source_name, "rb") as original:
            builder.add_ingredient({"title": os.path.basename(source_name), "relationship": "parentOf",
                                    "label": "original"}, form, original)
        with open(source_name, "rb") as original, outputs.NewFile(out_name) as target:
            assert target.stream is not None
            builder.sign(signer, form, original, target.stream)
            target.stream.flush()
            target.stream.seek(0)
            state = c2pa.Reader(form, target.stream, None, context).get_validation_state()
            if state not in ("Valid", "Trusted"):
                raise Error(f"{out_name}: the manifest embedded does not validate ({state})")
            target.commit()
    except c2pa.C2paError as error:
        raise Error(f"{source_name}: the C2PA SDK refused: {one_line(str(error))}") from None
    except OSError as error:
        raise Error(f"{source_name}: {error.strerror or error}") from None
    return Credentialed(path=out_name, source=source_name, format=form, key_id=signer_key.key_id)


def _version() -> str:
    from kestrum import __version__

    return __version__


def _certificate(path: PathLike, said: str) -> Certificate:
    found = json.loads(said)
    return Certificate(path=os.fspath(path), subject=found["subject"], key_id=found["key_id"],
                       not_after=found["not_after"])


__all__ = ["CERTIFICATE_DAYS", "INSTALL_HINT", "ROOT_DAYS", "SIDECAR_FORMAT", "SIDECAR_SUFFIX", "Certificate",
           "Credentialed", "embed", "embedded_manifest", "issue_certificate", "make_root", "media_format", "sdk",
           "sdk_context", "sdk_format", "sidecar_manifest", "sign_callback", "signer_for", "validation"]
