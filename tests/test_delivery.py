"""Delivery proof packages: built from a real release, verified into reports."""

import copy
import json

import nacl.signing
import pytest

from kestrum import _core
from samples import (SIGNED_AT, SIGNING_KEY, artifact, b3, canonical, capture_session, publish_input,
                     transform_input)
from test_checkpoint import MANIFEST_KEYS

KEY_ID = _core.key_id_from_signing_key_hex(SIGNING_KEY)
CONTENT = b"delivered artifact bytes\n" * 100


def attestation_json(payload: bytes, signer="checkpoint-signer"):
    signature = nacl.signing.SigningKey(bytes.fromhex(SIGNING_KEY)).sign(payload).signature.hex()
    return json.dumps({"signer_id": signer, "key_id": KEY_ID, "signature": signature, "signed_at": SIGNED_AT})


def signed_manifest(artifacts, lineage_refs):
    unsigned = json.loads(_core.build_checkpoint_manifest_json("cp-1", "2026-12", json.dumps(artifacts),
                                                               lineage_refs, [], None))
    bundle = [attestation_json(canonical(unsigned, MANIFEST_KEYS))]
    signed = json.loads(_core.build_checkpoint_manifest_json("cp-1", "2026-12", json.dumps(artifacts), lineage_refs,
                                                             bundle, None))
    assert signed["checkpoint_log_root_hash"] == unsigned["checkpoint_log_root_hash"]
    return signed


class Release:
    """A source capture, a transform from it, a publish, a checkpoint and the artifact."""

    def __init__(self, tmp_path):
        self.path = tmp_path / "a1.bin"
        self.path.write_bytes(CONTENT)
        self.range_package = json.loads(_core.full_root_proof_package_json(str(self.path), 256, artifact_id="a1",
                                                                           media_type="text/plain"))
        descriptor = self.range_package["content_descriptor"]
        descriptor_hash = b3(_core.content_descriptor_json(str(self.path), 256, None, "a1", "text/plain",
                                                           None).encode()).hex()
        self.artifacts = [artifact("other", root="00" * 32),
                          dict(artifact("a1", root=descriptor["content_root_hash"], media_type="text/plain"),
                               content_descriptor_ref="descriptor://a1", content_descriptor_hash=descriptor_hash),
                          artifact("third", root="11" * 32)]
        session = capture_session(subject_id="cap-1", output_refs=["raw://cap-1"])
        self.capture = _core.build_capture_envelope_json(json.dumps(session),
                                                         json.dumps([{"segment_id": "s", "payload": [1, 2, 3]}]),
                                                         "capture-signer", SIGNING_KEY, SIGNED_AT)
        stage = transform_input(subject_id="tr-1", input_refs=["capture://cap-1"], provenance_start_mode="source_capture")
        self.transform = _core.build_transform_envelope_json(json.dumps(stage), "transform-signer", SIGNING_KEY,
                                                             SIGNED_AT)
        publish = publish_input(subject_id="pub-1", input_refs=["transform://tr-1"],
                                lineage_refs=["capture://cap-1", "transform://tr-1"])
        self.publish = _core.build_publish_envelope_json(json.dumps(publish), "publish-signer", SIGNING_KEY, SIGNED_AT)
        self.envelopes = [self.capture, self.transform, self.publish]
        self.lineage_refs = ["capture://cap-1", "transform://tr-1", "publish://pub-1"]
        self.manifest = signed_manifest(self.artifacts, self.lineage_refs)
        self.signatures = [json.dumps(json.loads(e)["attestations"][0], separators=(",", ":")) for e in self.envelopes]
        self.package = json.loads(self.build())
        self.root = self.manifest["checkpoint_log_root_hash"]

    def build(self, range_package=None, manifest=None, envelopes=None, signatures=None):
        return _core.build_delivery_proof_package_json(
            json.dumps(range_package or self.range_package), json.dumps(manifest or self.manifest),
            self.envelopes if envelopes is None else envelopes,
            self.signatures if signatures is None else signatures)

    def report(self, package=None, path=True, root=None):
        text = json.dumps(package if package is not None else self.package)
        return json.loads(_core.verify_delivery_proof_package_report_json(
            text, str(self.path) if path else None, root))


@pytest.fixture
def release(tmp_path):
    return Release(tmp_path)


def states(report):
    return {k: v for k, v in report.items() if k.endswith("_state")}


EVALUATED_PASSED = {"package_state": "Passed", "signature_state": "Passed", "trust_state": "NotEvaluated",
                    "binding_state": "Passed", "reproducibility_state": "NotEvaluated", "lineage_state": "Passed",
                    "content_state": "Passed", "checkpoint_state": "Passed", "storage_state": "NotEvaluated"}


def test_package_shape_and_inclusion_proof(release):
    p = release.package
    assert list(p) == ["proof_version", "artifact_id", "content_descriptor", "content_proof_type",
                       "content_proof_bytes", "verified_ranges", "lineage_envelopes", "checkpoint_manifest",
                       "checkpoint_inclusion_proof", "signature_bundle"]
    assert p["proof_version"] == "1.0.0" and p["artifact_id"] == "a1"
    proof = p["checkpoint_inclusion_proof"]
    assert list(proof) == ["leaf_index", "leaf_hash", "sibling_hashes"]
    # Independent: leaves of the three artifacts, proof for index 1.
    bound = dict(release.manifest, checkpoint_log_root_hash="", checkpoint_signature_bundle=[])
    binding = b3(canonical(bound, MANIFEST_KEYS)).hex().encode()
    leaves = [b3(b"leaf" + a["artifact_id"].encode() + binding) for a in release.artifacts]
    node = lambda l, r: b3(b"node" + l + r)  # noqa: E731
    assert proof["leaf_index"] == 1 and proof["leaf_hash"] == leaves[1].hex()
    assert proof["sibling_hashes"] == [leaves[0].hex(), node(leaves[2], leaves[2]).hex()]
    assert node(node(leaves[0], leaves[1]), node(leaves[2], leaves[2])).hex() == release.root


def test_correct_package_with_and_without_trusted_root(release):
    report = release.report()
    assert states(report) == dict(EVALUATED_PASSED, checkpoint_state="NotEvaluated")
    assert report["reasons"] == ["checkpoint inclusion was only verified against the self-supplied manifest root"]
    assert states(release.report(root=release.root.upper())) == EVALUATED_PASSED
    text = json.dumps(release.package)
    assert _core.verify_delivery_proof_package_json(text, str(release.path), release.root) == CONTENT
    with pytest.raises(RuntimeError) as info:
        _core.verify_delivery_proof_package_json(text, str(release.path))
    assert str(info.value) == ("verify delivery proof package: "
                               "checkpoint inclusion was only verified against the self-supplied manifest root")
    with pytest.raises(RuntimeError) as info:
        _core.verify_delivery_proof_package_json(text, None, release.root)
    assert str(info.value) == "verify delivery proof package: artifact bytes are required for full_root_v1 verification"
    with pytest.raises(RuntimeError) as info:
        _core.verify_delivery_proof_package_json(text, str(release.path), "00" * 32)
    assert str(info.value) == ("verify delivery proof package: "
                               "checkpoint inclusion proof does not match the trusted checkpoint-log root")


def mutate(package, edit):
    copy_ = copy.deepcopy(package)
    edit(copy_)
    return copy_


def set_envelopes(p, envelopes):
    p["lineage_envelopes"] = envelopes


MUTATIONS = [
    ("proof version", lambda p: p.update(proof_version="1.0"), {"package_state": "Failed"},
     ["proof_version must be 1.0.0"]),
    ("empty lineage", lambda p: p.update(lineage_envelopes=[]),
     {"lineage_state": "Failed", "signature_state": "Failed"},
     ["lineage_envelopes must not be empty",
      "lineage completeness could not be evaluated because lineage_envelopes are invalid",
      "unable to verify lineage signatures without valid lineage envelopes"]),
    ("array entry", lambda p: p["lineage_envelopes"].__setitem__(0, "[1,2]"),
     {"lineage_state": "Failed", "signature_state": "Failed"},
     ["parse lineage envelope: lineage envelope missing envelope_type",
      "lineage completeness could not be evaluated because lineage_envelopes are invalid",
      "unable to verify lineage signatures without valid lineage envelopes"]),
    ("not json", lambda p: p["lineage_envelopes"].__setitem__(1, "{"),
     {"lineage_state": "Failed", "signature_state": "Failed"},
     ["parse lineage envelope: lineage_envelopes entries must be serialized envelope JSON",
      "lineage completeness could not be evaluated because lineage_envelopes are invalid",
      "unable to verify lineage signatures without valid lineage envelopes"]),
    ("unknown type", lambda p: p["lineage_envelopes"].__setitem__(1, '{"envelope_type":"audit"}'),
     {"lineage_state": "Failed", "signature_state": "Failed"},
     ["parse lineage envelope: unsupported lineage envelope type",
      "lineage completeness could not be evaluated because lineage_envelopes are invalid",
      "unable to verify lineage signatures without valid lineage envelopes"]),
    ("bad payload", lambda p: p["lineage_envelopes"].__setitem__(1, '{"envelope_type":"transform"}'),
     {"lineage_state": "Failed", "signature_state": "Failed"},
     ["parse lineage envelope: invalid transform envelope payload",
      "lineage completeness could not be evaluated because lineage_envelopes are invalid",
      "unable to verify lineage signatures without valid lineage envelopes"]),
    # A full-root package relabelled: the whole artifact offered as the range, and no proof.
    ("bao", lambda p: p.update(content_proof_type="bao_outboard_v1"), {"content_state": "Failed"},
     [f"verify bao range proof package: content proof is not for an artifact of {len(CONTENT)} bytes"]),
    ("other proof type", lambda p: p.update(content_proof_type="x"), {"content_state": "Failed"},
     ["verify delivery proof package: unsupported content_proof_type"]),
    ("bad bundle entry", lambda p: p["signature_bundle"].__setitem__(0, "{}"), {"signature_state": "Failed"},
     ["verify delivery proof package: malformed serialized attestation entry"]),
    ("bundle reordered", lambda p: p["signature_bundle"].reverse(), {"signature_state": "Failed"},
     ["signature_bundle must exactly match the attestations embedded in lineage_envelopes"]),
    ("empty bundle", lambda p: p.update(signature_bundle=[]), {"signature_state": "Failed"},
     ["signature_bundle must not be empty"]),
    ("artifact id", lambda p: p.update(artifact_id="third"), {"binding_state": "Failed", "content_state": "Passed"},
     ["artifact_id must match content_descriptor.artifact_id",
      "published_artifact content_root_hash must match content_descriptor.content_root_hash",
      "published_artifact media_type must match content_descriptor.media_type",
      "checkpoint_inclusion_proof.leaf_hash must match artifact_id bound to checkpoint manifest"]),
    ("outboard", lambda p: p["content_descriptor"].update(outboard_ref="bao://x"),
     {"binding_state": "Failed", "content_state": "Passed"},
     ["outboard_ref and outboard_hash must be set together",
      "content_descriptor_hash must match the canonical hash of content_descriptor"]),
    ("root 63", lambda p: p["checkpoint_manifest"].update(checkpoint_log_root_hash="a" * 63),
     {"checkpoint_state": "Failed", "signature_state": "Failed"},
     None),
]


@pytest.mark.parametrize("name, edit, changed, reasons", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_each_problem_is_a_state_and_a_reason(release, name, edit, changed, reasons):
    report = release.report(mutate(release.package, edit), root=release.root)
    assert states(report) == dict(EVALUATED_PASSED, **changed)
    if reasons is not None:
        assert report["reasons"] == reasons


def test_checkpoint_root_hex_problems(release):
    for root, reason in [("a" * 63, "invalid checkpoint_log_root_hash hex in checkpoint_manifest: Odd number of digits"),
                         ("a" * 62, "checkpoint_manifest.checkpoint_log_root_hash must be exactly 32 bytes"),
                         ("zz" + "a" * 62, "invalid checkpoint_log_root_hash hex in checkpoint_manifest: "
                                           "Invalid character 'z' at position 0"),
                         ("00" * 32, "checkpoint inclusion proof does not match checkpoint_manifest."
                                     "checkpoint_log_root_hash")]:
        report = release.report(mutate(release.package, lambda p: p["checkpoint_manifest"].update(
            checkpoint_log_root_hash=root)))
        assert report["checkpoint_state"] == "Failed"
        assert report["reasons"][-1] == reason


def test_source_capture_ancestry(release, tmp_path):
    # The capture's role is transport and it has no inputs: the transform (source_capture)
    # has no source ancestor.
    session = capture_session(subject_id="cap-1", capture_role="transport", input_refs=[], output_refs=["raw://cap-1"])
    capture = _core.build_capture_envelope_json(json.dumps(session), json.dumps([{"segment_id": "s", "payload": [1]}]),
                                                "capture-signer", SIGNING_KEY, SIGNED_AT)
    envelopes = [capture, release.transform, release.publish]
    signatures = [json.dumps(json.loads(e)["attestations"][0]) for e in envelopes]
    package = json.loads(release.build(envelopes=envelopes, signatures=signatures))
    report = release.report(package, root=release.root)
    assert report["lineage_state"] == "Failed"
    assert report["reasons"] == [
        "transform://tr-1 source_capture provenance_start_mode requires a connected source capture ancestor"]


def test_duplicate_lineage_refs(release):
    envelopes = [release.capture, release.capture, release.transform, release.publish]
    refs = ["capture://cap-1", "capture://cap-1", "transform://tr-1", "publish://pub-1"]
    manifest = signed_manifest(release.artifacts, refs)
    signatures = [json.dumps(json.loads(e)["attestations"][0]) for e in envelopes]
    package = json.loads(release.build(manifest=manifest, envelopes=envelopes, signatures=signatures))
    report = release.report(package, root=manifest["checkpoint_log_root_hash"])
    assert report["lineage_state"] == "Failed"
    assert report["reasons"] == ["lineage_envelopes must not contain duplicate lineage refs"]


def test_tampered_lineage_envelope_signature(release):
    publish = json.loads(release.publish)
    publish["dataset_version"] = "8"
    package = mutate(release.package, lambda p: p["lineage_envelopes"].__setitem__(2, json.dumps(publish)))
    report = release.report(package, root=release.root)
    assert report["signature_state"] == "Failed"
    assert report["reasons"] == ["invalid lineage envelope attestation signature"]


def test_changed_file_fails_content(release):
    release.path.write_bytes(CONTENT[:-1] + b"?")
    report = release.report(root=release.root)
    assert report["content_state"] == "Failed"
    assert report["reasons"] == ["verify full root proof package: artifact bytes do not match content_root_hash"]


def test_builder_checks_in_order(release):
    bad_descriptor = mutate(release.range_package, lambda p: p["content_descriptor"].update(media_type=""))
    bad_manifest = dict(release.manifest, checkpoint_signature_bundle=[])
    with pytest.raises(RuntimeError) as info:
        release.build(range_package=bad_descriptor, manifest=bad_manifest)
    assert str(info.value) == "validate content descriptor: media_type must not be empty"
    with pytest.raises(RuntimeError) as info:
        release.build(manifest=bad_manifest)
    assert str(info.value) == "validate checkpoint manifest: checkpoint_signature_bundle must not be empty"
    with pytest.raises(RuntimeError) as info:
        release.build(range_package=dict(release.range_package, artifact_id="a1 "))
    assert str(info.value) == "build checkpoint inclusion proof: artifact_id not present in checkpoint manifest"
    package = json.loads(release.build(range_package=dict(release.range_package, proof_version="9"), envelopes=[],
                                       signatures=[]))
    assert package["proof_version"] == "1.0.0" and package["lineage_envelopes"] == []
    with pytest.raises(TypeError) as info:
        release.build(range_package={"x": 1})
    assert str(info.value).startswith("parse range proof package for delivery proof: invalid json: missing field")


def test_input_preparation_errors(release, tmp_path):
    text = json.dumps(release.package)
    for function in (_core.verify_delivery_proof_package_json, _core.verify_delivery_proof_package_report_json):
        with pytest.raises(TypeError, match="^parse delivery proof package: invalid json: "):
            function("{}", str(tmp_path / "missing"), "zz")
        with pytest.raises(OSError, match="^validate input path: failed to stat path: "):
            function(text, str(tmp_path / "missing"), "zz")
        with pytest.raises(ValueError) as info:
            function(text, str(release.path), "zz")
        assert str(info.value) == "parse hash hex: invalid hex hash: Invalid character 'z' at position 0"
        with pytest.raises(ValueError, match="^parse hash hex: hash must be exactly 32 bytes"):
            function(text, trusted_checkpoint_log_root_hex="00")
