"""Certificates for release keys, as C2PA signers present them, checked by OpenSSL and by
the C2PA SDK itself (c2pa-python): a manifest signed by the release key (in a file or on
a token) through the SDK's signer callback validates as Trusted with the publisher's root
as the only anchor, and as no more than Valid without it."""

import io
import json
import os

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
