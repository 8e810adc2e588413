"""Signed envelopes from the three builders, checked against independent computations."""

import json
import struct

import pytest

from kestrum import _core
from samples import (CAPTURE_KEYS, OTHER_KEY, PUBLISH_KEYS, SIGNED_AT, SIGNING_KEY, TRANSFORM_KEYS,
                     attestation_payload, b3, canonical, capture_session, publish_input, pynacl_verifies,
                     transform_input)

KEY_ID = _core.key_id_from_signing_key_hex(SIGNING_KEY)
SEGMENTS = [{"segment_id": "s0", "payload": [1, 2]}, {"segment_id": "s1", "payload": [3]}]


def build_capture(session=None, segments=SEGMENTS, key=SIGNING_KEY):
    return _core.build_capture_envelope_json(json.dumps(session or capture_session()), json.dumps(segments),
                                             "capture-signer", key, SIGNED_AT)


def build_transform(stage=None, key=SIGNING_KEY):
    return _core.build_transform_envelope_json(json.dumps(stage or transform_input()), "transform-signer", key,
                                               SIGNED_AT)


def build_publish(publish=None, key=SIGNING_KEY):
    return _core.build_publish_envelope_json(json.dumps(publish or publish_input()), "publish-signer", key, SIGNED_AT)


BUILDS = [(build_capture, CAPTURE_KEYS), (build_transform, TRANSFORM_KEYS), (build_publish, PUBLISH_KEYS)]


@pytest.mark.parametrize("build, keys", BUILDS)
def test_signature_verifies_independently_over_the_canonical_payload(build, keys):
    text = build()
    envelope = json.loads(text)
    assert list(envelope) == keys
    assert canonical(envelope, keys) == text.encode()  # the returned text is canonical
    (attestation,) = envelope["attestations"]
    assert attestation["key_id"] == envelope["key_id"] == KEY_ID
    assert attestation["signed_at"] == SIGNED_AT
    assert pynacl_verifies(KEY_ID, attestation["signature"], attestation_payload(envelope, keys))
    assert build() == text  # deterministic
    assert json.loads(build(key=SIGNING_KEY.upper())) == envelope


@pytest.mark.parametrize("build, keys", BUILDS)
def test_changing_any_signed_field_breaks_the_signature(build, keys):
    envelope = json.loads(build())
    signature = envelope["attestations"][0]["signature"]
    for field in ("schema_version", "issued_at", "subject_id"):
        changed = dict(envelope, **{field: envelope[field] + "x"})
        assert not pynacl_verifies(KEY_ID, signature, attestation_payload(changed, keys))
    for field in ("signed_at", "signer_id"):
        changed = json.loads(json.dumps(envelope))
        changed["attestations"][0][field] += "x"
        assert not pynacl_verifies(KEY_ID, signature, attestation_payload(changed, keys))


def test_capture_commitments():
    envelope = json.loads(build_capture())
    d0, d1 = b3(bytes([1, 2])), b3(bytes([3]))
    assert envelope["segment_ids"] == ["s0", "s1"]
    assert envelope["segment_hashes"] == [d0.hex(), d1.hex()]
    rolling = struct.pack("<Q", 2) + bytes([1, 2]) + struct.pack("<Q", 1) + bytes([3])
    assert envelope["rolling_hash_state"] == b3(rolling).hex()
    root = struct.pack("<Q", 0) + d0 + struct.pack("<Q", 1) + d1
    assert envelope["content_root_hash"] == b3(root).hex()
    assert (envelope["chunk_size"], envelope["leaf_count"]) == (2, 2)
    assert envelope["content_commitment_profile"] == "blake3_root_v1"
    assert envelope["envelope_type"] == "capture"
    renamed = json.loads(build_capture(segments=[{"segment_id": "x", "payload": [1, 2]}, SEGMENTS[1]]))
    assert renamed["content_root_hash"] == envelope["content_root_hash"]
    swapped = json.loads(build_capture(segments=list(reversed(SEGMENTS))))
    assert swapped["content_root_hash"] != envelope["content_root_hash"]
    assert swapped["rolling_hash_state"] != envelope["rolling_hash_state"]


def test_capture_segment_errors():
    cases = [
        ([{"segment_id": "s", "payload": "AQI="}], "TypeError",
         'parse captured segments: invalid json: invalid type: string "AQI=", expected a sequence at line 1 column 38'),
        ([{"segment_id": "s", "payload": [256]}], "TypeError",
         "parse captured segments: invalid json: invalid value: integer `256`, expected u8 at line 1 column 36"),
        ([], "ValueError", "validate capture envelope: segment_ids must not be empty; segment_hashes must not be empty; "
                           "leaf_count must be greater than zero"),
        ([{"segment_id": "s", "payload": []}], "ValueError",
         "validate capture envelope: chunk_size must be greater than zero"),
    ]
    for segments, exc, message in cases:
        with pytest.raises(Exception) as info:
            build_capture(segments=segments)
        assert type(info.value).__name__ == exc
        assert str(info.value) == message


def test_capture_parses_segments_before_the_session():
    with pytest.raises(TypeError) as info:
        _core.build_capture_envelope_json("{", "[", "s", SIGNING_KEY, SIGNED_AT)
    assert str(info.value).startswith("parse captured segments: invalid json: ")


def test_transform_derived_fields():
    envelope = json.loads(build_transform())
    assert envelope["input_artifact_roots"] == ["aa" * 32, "bb" * 32]
    assert envelope["output_artifact_roots"] == ["bb" * 32]
    assert envelope["c2pa_ingredients"] == [
        {"relationship": "inputTo", "artifact_id": "in-1", "artifact_ref": "raw://in-1", "manifest_ref": None,
         "content_hash_alg": None, "content_hash": None, "media_type": None},
        {"relationship": "inputTo", "artifact_id": "in-2", "artifact_ref": "raw://in-2", "manifest_ref": None,
         "content_hash_alg": None, "content_hash": None, "media_type": None}]
    assert envelope["c2pa_actions"] == [
        {"action": "kestrum.transformed", "when": "2026-12-13T09:30:00Z", "software_agent": "tool 1.2",
         "parameters_ref": "params://1", "parameters_hash": "ph", "description": "normalise"}]


def test_publish_defaults_per_list():
    envelope = json.loads(build_publish(publish_input(input_refs=["transform://a", "capture://b"])))
    assert [i["artifact_ref"] for i in envelope["c2pa_ingredients"]] == ["transform://a", "capture://b"]
    assert all(i["artifact_id"] is None and i["relationship"] == "inputTo" for i in envelope["c2pa_ingredients"])
    assert envelope["c2pa_actions"] == [
        {"action": "kestrum.published", "when": "2026-12-13T10:00:00Z", "software_agent": "policy-1",
         "parameters_ref": None, "parameters_hash": None, "description": "ds/7"}]
    assert envelope["ogc_refs"] == []
    own_action = {"action": "mine", "when": "w", "software_agent": "a", "parameters_ref": None,
                  "parameters_hash": None, "description": None}
    envelope = json.loads(build_publish(publish_input(c2pa_actions=[own_action])))
    assert envelope["c2pa_actions"] == [own_action]
    assert len(envelope["c2pa_ingredients"]) == 1


def test_key_id_in_the_input_is_replaced():
    for build in (build_capture, build_transform, build_publish):
        assert json.loads(build(key=OTHER_KEY))["key_id"] == _core.key_id_from_signing_key_hex(OTHER_KEY)


def test_reading_rules_normalise_the_payload():
    compact = build_publish(publish_input())
    reordered = dict(reversed(list(publish_input(note="x", extra={"deep": [1, None]}).items())))
    pretty = _core.build_publish_envelope_json(json.dumps(reordered, indent=3), "publish-signer", SIGNING_KEY,
                                               SIGNED_AT)
    assert pretty == compact
    # The same input as an array of its 27 field values in declaration order.
    fields = ["schema_version", "issued_at", "subject_id", "dataset_id", "dataset_version", "input_refs",
              "output_refs", "published_artifacts", "primary_artifact_id", "checkpoint_manifest_ref",
              "checkpoint_manifest_hash", "checkpoint_id", "checkpoint_log_root_hash", "lineage_refs",
              "verification_policy_id", "key_id", "stac_refs", "ogc_refs", "c2pa_manifest_ref", "c2pa_manifest_hash",
              "c2pa_ingredients", "c2pa_actions", "reward_context_ref", "reward_context_hash",
              "provenance_start_mode", "bootstrap_origin_label", "reward_eligible"]
    values = publish_input(ogc_refs=[], c2pa_ingredients=[], c2pa_actions=[])
    array_form = json.dumps([values[k] for k in fields])
    assert _core.build_publish_envelope_json(array_form, "publish-signer", SIGNING_KEY, SIGNED_AT) == compact
    with pytest.raises(TypeError) as info:
        _core.build_publish_envelope_json(json.dumps([values[k] for k in fields[:3]]), "s", SIGNING_KEY, SIGNED_AT)
    assert str(info.value).startswith(
        "parse publish input: invalid json: invalid length 3, expected struct PublishInput with 27 elements at line 1")


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda p: p.pop("stac_refs"), "missing field `stac_refs`"),
        (lambda p: p.update(reward_eligible=1), "invalid type: integer `1`, expected a boolean"),
        (lambda p: p.update(stac_refs=None), "invalid type: null, expected a sequence"),
        (lambda p: p.update(published_artifacts=[{"artifact_id": "a"}]), "missing field `content_root_hash`"),
    ],
)
def test_publish_input_read_errors(edit, message):
    publish = publish_input()
    edit(publish)
    with pytest.raises(TypeError) as info:
        build_publish(publish)
    assert str(info.value).startswith(f"parse publish input: invalid json: {message} at line 1 column ")


def test_duplicate_and_numeric_read_errors():
    text = json.dumps(capture_session())
    duplicated = text[:-1] + ', "key_id": "again"}'
    with pytest.raises(TypeError, match=r"^parse capture session input: invalid json: duplicate field `key_id` at line"):
        _core.build_capture_envelope_json(duplicated, "[]", "s", SIGNING_KEY, SIGNED_AT)
    for bad in ("-1", "1.5"):
        segments = '[{"segment_id":"s","payload":[' + bad + ']}]'
        with pytest.raises(TypeError, match="^parse captured segments: invalid json: invalid "):
            _core.build_capture_envelope_json(text, segments, "s", SIGNING_KEY, SIGNED_AT)


def test_key_errors_come_before_validation():
    broken = publish_input(lineage_refs=[])
    with pytest.raises(ValueError) as info:
        build_publish(broken, key="zz")
    assert str(info.value) == "decode signing key: invalid signing key hex"
    with pytest.raises(ValueError) as info:
        build_publish(broken)
    assert str(info.value).startswith("validate publish envelope: ")
    assert "lineage_refs must not be empty" in str(info.value)


VALIDATION_CASES = [
    # (builder, input changes, expected messages after the context)
    (build_capture, dict(capture_role="Source"), ["capture_role must be one of: source, transport"]),
    (build_capture, dict(capture_role="  "),
     ["capture_role must not be empty", "capture_role must be one of: source, transport"]),
    (build_capture, dict(issued_at="2024-05-01T10:00:00", output_refs=[], schema_version=""),
     ["schema_version must not be empty", "issued_at must be valid RFC3339", "output_refs must not be empty"]),
    (build_capture, dict(content_descriptor_ref="d"),
     ["content_descriptor_ref and content_descriptor_hash must be set together"]),
    (build_transform, dict(provenance_start_mode="Dataset_Bootstrap"),
     ["provenance_start_mode must be one of: source_capture, transport_capture, dataset_bootstrap, "
      "dataset_incremental"]),
    (build_transform, dict(source_manifest_ref="m"),
     ["source_manifest_ref and source_manifest_hash must be set together"]),
    (build_transform, dict(source_manifest_ref="m", provenance_start_mode="dataset_incremental"),
     ["source_manifest_ref and source_manifest_hash must be set together", "source_manifest_hash must not be empty",
      "source_root_hash must not be empty", "transform_spec_ref must not be empty",
      "transform_spec_hash must not be empty"]),
    (build_transform, dict(toolchain=" "),
     ["toolchain must not be empty", "c2pa_actions[0].software_agent must not be empty"]),
    (build_transform, dict(input_artifacts=[{"artifact_id": "", "artifact_ref": "", "content_root_hash": "r"}]),
     ["c2pa_ingredients[0] must identify an artifact_id, artifact_ref, or manifest_ref"]),
    (build_transform, dict(input_artifacts=[], runtime_env_hash=" ", chunking_profile_hash="h"),
     ["input_artifacts must not be empty", "chunking_profile_ref and chunking_profile_hash must be set together"]),
    (build_publish, dict(published_artifacts=[]),
     ["published_artifacts must not be empty", "primary_artifact_id must appear in published_artifacts"]),
    (build_publish, dict(lineage_refs=[], primary_artifact_id="zz"),
     ["lineage_refs must not be empty", "primary_artifact_id must appear in published_artifacts"]),
    (build_publish, dict(bootstrap_origin_label=" "), ["bootstrap_origin_label must not be empty"]),
    (build_publish, dict(bootstrap_origin_label=None, provenance_start_mode="dataset_incremental"), []),
    (build_publish, dict(reward_context_ref=" ", reward_context_hash=""), []),
    (build_publish, dict(c2pa_manifest_hash="h", issued_at="2024-13-01T10:00:00Z"),
     ["issued_at must be valid RFC3339", "c2pa_manifest_ref and c2pa_manifest_hash must be set together"]),
    (build_publish, dict(c2pa_ingredients=[{"relationship": "x", "artifact_ref": "r", "content_hash_alg": "SHA256",
                                            "content_hash": "ab" * 32}]),
     ["c2pa_ingredients[0].content_hash_alg must be one of: sha256, sha384, sha512"]),
]

BUILD_INPUTS = {build_capture: capture_session, build_transform: transform_input, build_publish: publish_input}
CONTEXTS = {build_capture: "capture", build_transform: "transform", build_publish: "publish"}


@pytest.mark.parametrize("build, changes, messages", VALIDATION_CASES)
def test_validation_messages_in_order(build, changes, messages):
    data = BUILD_INPUTS[build](**changes)
    if not messages:
        build(data)
        return
    with pytest.raises(ValueError) as info:
        build(data)
    assert str(info.value) == f"validate {CONTEXTS[build]} envelope: " + "; ".join(messages)


@pytest.mark.parametrize("issued_at, ok", [
    ("2024-05-01T10:00:00+02:00", True), ("2024-05-01t10:00:00.5z", True), ("2024-05-01 10:00:00Z", True),
    ("2024-02-29T23:59:60Z", True), ("2024-05-01T10:00:00.123456789-23:59", True),
    ("2024-05-01T10:00:00", False), ("2024-13-01T10:00:00Z", False), ("2023-02-29T10:00:00Z", False),
    ("2024-05-01T24:00:00Z", False), ("2024-05-01T10:00:00.Z", False), ("2024-05-01T10:00:00+24:00", False),
    ("2024-05-01T10:00:00+0200", False), ("2024-05-01T10:00:00Z ", False), ("24-05-01T10:00:00Z", False),
    ("x", False),
])
def test_rfc3339(issued_at, ok):
    data = publish_input(issued_at=issued_at)
    if ok:
        build_publish(data)
    else:
        with pytest.raises(ValueError) as info:
            build_publish(data)
        assert str(info.value) == "validate publish envelope: issued_at must be valid RFC3339"
