"""Certificates for release keys, as C2PA signers present them, checked by OpenSSL and by
the C2PA SDK itself (c2pa-python): a manifest signed by the release key (in a file or on
a token) through the SDK's signer callback validates as Trusted with the publisher's root
as the only anchor, and as no more than Valid without it."""

import io
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import wave
import zipfile

import c2pa
import pytest
from cryptography import x509
from cryptography.x509.oid import ExtendedKeyUsageOID

import kestrum
from kestrum import _core, credentials
from test_cli import EXIT_CANNOT_RUN, ok, run

CREATION = "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCreation"


def c2pa_context(anchor=None):
    """The SDK under the settings a validator must use: no network, and only the given
    trust anchor."""
    settings = {"verify": {"remote_manifest_fetch": False, "verify_trust": True},
                "core": {"allowed_network_hosts": []}}
    if anchor is not None:
        settings["trust"] = {"user_anchors": anchor.read_text()}
    return c2pa.Context(c2pa.Settings.from_json(json.dumps(settings)))


def sidecar(key, chain, asset, media_type="text/csv"):
    """A sidecar manifest for `asset`, signed by the release key through the callback."""
    signer = c2pa.Signer.from_callback(credentials.sign_callback(key), c2pa.C2paSigningAlg.ED25519,
                                       chain.read_text(), None)
    builder = c2pa.Builder({"claim_generator_info": [{"name": "kestrum", "version": kestrum.__version__}],
                            "title": asset.name,
                            "assertions": [{"label": "c2pa.actions.v2",
                                            "data": {"actions": [{"action": "c2pa.created", "digitalSourceType": CREATION}]}}]})
    builder.set_no_embed()
    with open(asset, "rb") as source:
        return builder.sign(signer, media_type, source, io.BytesIO())


def validated(asset, manifest, anchor=None, media_type="text/csv"):
    with open(asset, "rb") as source:
        reader = c2pa.Reader(media_type, source, manifest, c2pa_context(anchor))
        results = reader.get_validation_results() or {}
        codes = {item["code"] for group in ("success", "failure", "informational")
                 for item in results.get("activeManifest", {}).get(group, [])}
        return reader.get_validation_state(), codes


def without_sdk(*args) -> subprocess.CompletedProcess:
    """The command run in a process where the C2PA SDK cannot be imported."""
    script = ("import sys; sys.modules['c2pa'] = None; from kestrum.cli import main; "
              "sys.exit(main(sys.argv[1:]))")
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)


@pytest.fixture
def root(tmp_path):
    said = ok("credentials", "root", "--name", "Example News root", "--organization", "Example News", "--key-out",
              tmp_path / "root.key", "--cert-out", tmp_path / "root.pem")
    assert "keep it offline" in said
    return tmp_path / "root.pem", tmp_path / "root.key"


def test_the_certificates_have_the_profile_a_c2pa_signer_needs(tmp_path, root):
    root_pem, root_key = root
    key = kestrum.Key.generate(tmp_path / "release.key")
    made = credentials.issue_certificate(root_pem, root_key, tmp_path / "release.key.pub", name="Example releases",
                                         out=tmp_path / "chain.pem")
    assert made.key_id == key.key_id and made.subject == "CN=Example releases"
    issued = x509.load_pem_x509_certificate((tmp_path / "chain.pem").read_bytes())
    authority = x509.load_pem_x509_certificate(root_pem.read_bytes())
    assert issued.issuer == authority.subject and issued.public_key().public_bytes_raw().hex() == key.key_id
    ext = issued.extensions
    assert ext.get_extension_for_class(x509.BasicConstraints).critical
    assert ext.get_extension_for_class(x509.BasicConstraints).value.ca is False
    usage = ext.get_extension_for_class(x509.KeyUsage)
    assert usage.critical and usage.value.digital_signature and not usage.value.key_cert_sign
    assert list(ext.get_extension_for_class(x509.ExtendedKeyUsage).value) == [ExtendedKeyUsageOID.EMAIL_PROTECTION]
    assert ext.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier == \
        authority.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
    assert ext.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
    assert authority.extensions.get_extension_for_class(x509.BasicConstraints).value.ca is True
    assert issued.not_valid_after_utc <= authority.not_valid_after_utc
    # Only the chain's end travels: the root is not in it.
    assert (tmp_path / "chain.pem").read_text().count("BEGIN CERTIFICATE") == 1
    done = os.popen(f"openssl verify -CAfile {root_pem} -purpose smimesign {tmp_path / 'chain.pem'}").read()
    assert done.strip().endswith(": OK")


@pytest.mark.parametrize("on_token", [False, True], ids=["file key", "token key"])
def test_the_c2pa_sdk_trusts_a_manifest_the_release_key_signs_given_the_root(tmp_path, root, token, on_token):
    root_pem, root_key = root
    if on_token:
        key = kestrum.Key.generate(token.uri("release"))
        certified = token.uri("release")  # a token key is certified by its URI
    else:
        key = kestrum.Key.generate(tmp_path / "release.key")
        certified = tmp_path / "release.key.pub"
    ok("credentials", "issue", "--root", root_pem, "--root-key", root_key, "--key", certified, "--name",
       "Example releases", "--out", tmp_path / "chain.pem")
    asset = tmp_path / "table.csv"
    asset.write_text("station,reading\nA,1\n")
    manifest = sidecar(key, tmp_path / "chain.pem", asset)
    state, codes = validated(asset, manifest, root_pem)
    assert state == "Trusted" and "signingCredential.trusted" in codes
    # Without the anchor, the signature holds but nothing vouches for the signer.
    state, codes = validated(asset, manifest)
    assert state == "Valid" and "signingCredential.untrusted" in codes
    # Another publisher's root vouches for nothing here.
    ok("credentials", "root", "--name", "Other root", "--key-out", tmp_path / "other.key", "--cert-out",
       tmp_path / "other.pem")
    assert validated(asset, manifest, tmp_path / "other.pem")[0] != "Trusted"
    # One byte changed in the asset: its hard binding no longer holds.
    asset.write_text("station,reading\nA,2\n")
    state, codes = validated(asset, manifest, root_pem)
    assert state == "Invalid" and "assertion.dataHash.mismatch" in codes


@pytest.mark.parametrize("to_sign, reason", [
    (b'{"dataset_id":"survey"}', "only a COSE_Sign1 Sig_structure"),
    (b"DSSEv1 28 application/vnd.in-toto+json 2 {}", "only a COSE_Sign1 Sig_structure"),
    (b"\x84\x6aSignature", "only a COSE_Sign1 Sig_structure"),
    (b"\x84\x6aSignature1" + bytes(1 << 20), "more than 1 MiB"),
])
def test_the_release_key_signs_nothing_but_cose_structures_for_the_sdk(to_sign, reason):
    with pytest.raises(ValueError, match=reason):
        _core.sign_cose_structure("11" * 32, to_sign)
    assert len(_core.sign_cose_structure("11" * 32, b"\x84\x6aSignature1\x43\xa1\x01\x27")) == 64


def test_a_certificate_that_cannot_be_made_says_why_in_one_line(tmp_path, root):
    root_pem, root_key = root
    kestrum.Key.generate(tmp_path / "release.key")
    ok("credentials", "root", "--name", "Other root", "--key-out", tmp_path / "other.key", "--cert-out",
       tmp_path / "other.pem")
    ok("credentials", "issue", "--root", root_pem, "--root-key", root_key, "--key", tmp_path / "release.key.pub",
       "--name", "Example releases", "--out", tmp_path / "chain.pem")
    base = ["credentials", "issue", "--root", root_pem, "--root-key", root_key, "--key",
            tmp_path / "release.key.pub", "--name", "Example releases", "--out", tmp_path / "new.pem"]
    cases = {
        "another root's key": ([*base[:5], tmp_path / "other.key", *base[6:]], "other.key is not the key of"),
        "not a CA": ([*base[:3], tmp_path / "chain.pem", *base[4:]], "is not the key of"),
        "a secret key to certify": ([*base[:7], tmp_path / "release.key", *base[8:]],
                                    "release.key is a secret key; give"),
        "no validity": ([*base, "--days", "0"], "valid for 1 to 36500 days"),
        "an existing file": ([*base[:-1], tmp_path / "chain.pem"], "already exists"),
        "a root that is no certificate": ([*base[:3], tmp_path / "release.key.pub", *base[4:]],
                                          "is not a PEM certificate"),
    }
    for case, (args, reason) in cases.items():
        done = run(*args)
        assert done.returncode == EXIT_CANNOT_RUN, case
        assert done.stderr.count("\n") == 1 and reason in done.stderr, (case, done.stderr)
    assert not (tmp_path / "new.pem").exists()
    # A root is made whole or not at all.
    done = run("credentials", "root", "--name", "x" * 65, "--key-out", tmp_path / "r2.key", "--cert-out",
               tmp_path / "r2.pem")
    assert done.returncode == EXIT_CANNOT_RUN and "at most 64 characters" in done.stderr
    assert not any(p.name.startswith("r2") for p in tmp_path.iterdir())


# --- credentialed copies of media ----------------------------------------------------------


def bmff_movie() -> bytes:
    """The smallest MP4 the SDK reads: ftyp, a movie header, and media data."""
    def box(kind, payload):
        return struct.pack(">I", 8 + len(payload)) + kind + payload

    header = (bytes(4) + struct.pack(">IIII", 0, 0, 1000, 0) + struct.pack(">IH", 0x00010000, 0x0100) + bytes(10)
              + struct.pack(">9I", 0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000) + bytes(24)
              + struct.pack(">I", 2))
    return (box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2mp41") + box(b"moov", box(b"mvhd", header))
            + box(b"mdat", b"kestrum" * 10))


def pdf_document() -> bytes:
    """A one-page PDF with its cross-reference table."""
    objects = [b"1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n",
               b"2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n",
               b"3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >> endobj\n"]
    body, offsets = b"%PDF-1.4\n", []
    for item in objects:
        offsets.append(len(body))
        body += item
    xref = len(body)
    body += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return body + b"trailer << /Size 4 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref


def media(folder):
    """One small file of each format the SDK embeds manifests in."""
    from PIL import Image

    folder.mkdir()
    picture = Image.new("RGB", (16, 16), (200, 30, 30))
    for form, extension in (("PNG", "png"), ("JPEG", "jpg"), ("TIFF", "tif"), ("WEBP", "webp"), ("GIF", "gif")):
        picture.save(folder / f"picture.{extension}", form)
    with wave.open(str(folder / "sound.wav"), "wb") as sound:
        sound.setnchannels(1)
        sound.setsampwidth(2)
        sound.setframerate(8000)
        sound.writeframes(b"\0\1" * 800)
    (folder / "movie.mp4").write_bytes(bmff_movie())
    (folder / "page.pdf").write_bytes(pdf_document())
    with zipfile.ZipFile(folder / "bundle.zip", "w") as archive:
        archive.writestr("readme.txt", "hello")
    return sorted(folder.iterdir())


@pytest.fixture
def certified(tmp_path, root):
    key = kestrum.Key.generate(tmp_path / "release.key")
    credentials.issue_certificate(root[0], root[1], key, name="Example releases", out=tmp_path / "chain.pem")
    return key, tmp_path / "chain.pem"


def test_credentialed_copies_of_media_validate_as_trusted_and_leave_the_originals(tmp_path, root, certified):
    key, chain = certified
    originals = media(tmp_path / "media")
    before = {path: path.read_bytes() for path in originals}
    (tmp_path / "credentialed").mkdir()
    for path in originals:
        copy = tmp_path / "credentialed" / path.name
        made = credentials.embed(path, copy, key=key, chain=chain)
        assert made.key_id == key.key_id and made.format == path.suffix[1:]
        assert copy.read_bytes() != before[path], path.name
        with open(copy, "rb") as stream:
            reader = c2pa.Reader(made.format, stream, None, c2pa_context(root[0]))
            assert reader.get_validation_state() == "Trusted", (path.name, reader.get_validation_results())
            store = json.loads(reader.json())
            assertions = store["manifests"][store["active_manifest"]]["assertions"]
            actions = [a["action"] for a in next(x for x in assertions if x["label"].startswith("c2pa.actions"))
                       ["data"]["actions"]]
            assert actions == ["c2pa.opened", "c2pa.published"]
    assert {path: path.read_bytes() for path in originals} == before
    assert not [p for p in (tmp_path / "credentialed").iterdir() if p.name.startswith(".")]
    # The command makes the same kind of copy.
    said = ok("credentials", "embed", originals[0], "--out", tmp_path / "copy.zip", "--key", tmp_path / "release.key",
              "--chain", chain)
    assert "with its Content Credentials" in said


def test_a_copy_that_cannot_be_made_says_why_in_one_line_and_writes_nothing(tmp_path, root, certified):
    key, chain = certified
    media(tmp_path / "media")
    picture = tmp_path / "media" / "picture.webp"
    (tmp_path / "table.csv").write_text("a,b\n")
    kestrum.Key.generate(tmp_path / "other.key")
    out = tmp_path / "out"
    out.mkdir()
    cases = {
        "a format with no place for a manifest": ([tmp_path / "table.csv", "--out", out / "t.csv"],
                                                  "embeds no manifest in .csv files"),
        "another format out": ([picture, "--out", out / "p.png"], "keeps its original's format (.webp)"),
        "a chain for another key": ([picture, "--out", out / "p.webp", "--key", tmp_path / "other.key"],
                                    "certifies key " + key.key_id),
        "no chain": ([picture, "--out", out / "p.webp", "--chain", tmp_path / "none.pem"], "none.pem"),
    }
    for case, (args, reason) in cases.items():
        given = ["credentials", "embed", *args]
        if "--key" not in given:
            given += ["--key", tmp_path / "release.key"]
        if "--chain" not in given:
            given += ["--chain", chain]
        done = run(*given)
        assert done.returncode == EXIT_CANNOT_RUN, case
        assert done.stderr.count("\n") == 1 and reason in done.stderr, (case, done.stderr)
    # Without the SDK installed, the command says how to install it.
    done = without_sdk("credentials", "embed", picture, "--out", out / "p.webp", "--key", tmp_path / "release.key",
                       "--chain", chain)
    assert done.returncode == EXIT_CANNOT_RUN
    assert done.stderr == "kestrum credentials: Content Credentials need the C2PA SDK: pip install 'kestrum[c2pa]'\n"
    assert list(out.iterdir()) == []


class CountingListener:
    """A loopback listener that accepts and counts connections on a helper thread."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.socket.settimeout(0.05)
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                self.socket.accept()[0].close()
                self.count += 1
            except (socket.timeout, OSError):
                continue

    def counted(self) -> int:
        """Connections so far (those still queued included)."""
        time.sleep(0.2)
        return self.count

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def test_an_asset_naming_a_remote_manifest_makes_no_connection(tmp_path, root, certified):
    key, chain = certified
    listener = CountingListener()
    url = f"http://127.0.0.1:{listener.socket.getsockname()[1]}/manifest.c2pa"
    media(tmp_path / "media")
    picture = tmp_path / "media" / "picture.png"
    # An asset whose manifest is somewhere else: the SDK writes the URL into it.
    signer = c2pa.Signer.from_callback(credentials.sign_callback(key), c2pa.C2paSigningAlg.ED25519,
                                       chain.read_text(), None)
    builder = c2pa.Builder({"claim_generator_info": [{"name": "test", "version": "1"}], "title": "remote",
                            "assertions": [{"label": "c2pa.actions.v2", "data": {"actions": [
                                {"action": "c2pa.created", "digitalSourceType": CREATION}]}}]})
    builder.set_no_embed()
    builder.set_remote_url(url)
    remote = tmp_path / "remote.png"
    with open(picture, "rb") as source, open(remote, "wb") as target:
        builder.sign(signer, "png", source, target)
    try:
        # The SDK's own defaults follow the asset's URL: the listener would see it.
        with open(remote, "rb") as stream, pytest.raises(c2pa.C2paError, match="remote manifest"):
            c2pa.Reader("png", stream)
        followed = listener.counted()
        assert followed >= 1
        # kestrum's settings do not, making a copy or reading one.
        credentials.embed(remote, tmp_path / "copy.png", key=key, chain=chain)
        for path in (remote, tmp_path / "copy.png"):
            with open(path, "rb") as stream:
                try:
                    c2pa.Reader("png", stream, None, credentials.sdk_context(root[0])).get_validation_state()
                except c2pa.C2paError:
                    pass  # the manifest is not here: so much the better, as long as nothing was asked
        assert listener.counted() == followed
    finally:
        listener.close()
