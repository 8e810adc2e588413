"""Publish envelope verification reports and trust policies."""

import json

import pytest

from kestrum import _core
import nacl.signing

from samples import OTHER_KEY, PUBLISH_KEYS, SIGNED_AT, SIGNING_KEY, attestation_payload, publish_input

KEY_ID = _core.key_id_from_signing_key_hex(SIGNING_KEY)
OTHER_KEY_ID = _core.key_id_from_signing_key_hex(OTHER_KEY)


def signed(**changes):
    return json.loads(_core.build_publish_envelope_json(json.dumps(publish_input(**changes)), "signer", SIGNING_KEY,
                                                        SIGNED_AT))


def policy(allowed=(KEY_ID,), revoked=(), audit=()):
    return json.dumps({"allowed_keys": list(allowed), "revoked_keys": list(revoked), "audit_log": list(audit)})


def verify(envelope, mode="sampled", trust=None):
    text = envelope if isinstance(envelope, str) else json.dumps(envelope)
    return json.loads(_core.verify_publish_envelope_json(text, mode, trust or policy()))


def states(report):
    return {k: v for k, v in report.items() if k.endswith("_state")}


ALL_PASSED_SAMPLED = {"signature_state": "Passed", "trust_state": "Passed", "binding_state": "Passed",
                      "reproducibility_state": "NotEvaluated", "lineage_state": "Passed",
                      "c2pa_interop_state": "Passed", "storage_state": "NotEvaluated",
                      "proof_log_state": "NotEvaluated"}


def test_valid_envelope_in_both_modes():
    envelope = signed()
    report = verify(envelope)
    assert list(report) == ["mode", "signature_state", "trust_state", "binding_state", "reproducibility_state",
                            "lineage_state", "c2pa_interop_state", "storage_state", "proof_log_state", "reasons"]
    assert report["mode"] == "sampled"
    assert states(report) == ALL_PASSED_SAMPLED
    assert report["reasons"] == []
    full = verify(envelope, "full")
    assert full["mode"] == "full" and full["reproducibility_state"] == "Passed" and full["reasons"] == []


def test_reformatted_text_verifies_the_same():
    envelope = signed()
    pretty = json.dumps(dict(reversed(list(envelope.items())), note="ignored"), indent=2)
    assert verify(pretty) == verify(envelope)


@pytest.mark.parametrize("field, value", [
    ("subject_id", "other"), ("reward_eligible", True), ("stac_refs", ["stac://x"]),
    ("c2pa_actions", []), ("bootstrap_origin_label", "changed"),
])
def test_tampered_fields_fail_the_signature_only(field, value):
    envelope = signed()
    envelope[field] = value
    report = verify(envelope)
    assert report["signature_state"] == "Failed"
    assert "invalid attestation signature" in report["reasons"]
    assert report["trust_state"] == "Passed"


def test_tampered_attestation_metadata_and_signature():
    for edit in (lambda a: a.update(signed_at="2030-01-01T00:00:00Z"), lambda a: a.update(signer_id="x"),
                 lambda a: a.update(signature=a["signature"][:-2] + ("00" if a["signature"][-2:] != "00" else "11")),
                 lambda a: a.update(signature="zz")):
        envelope = signed()
        edit(envelope["attestations"][0])
        report = verify(envelope)
        assert report["signature_state"] == "Failed"
        assert report["reasons"] == ["invalid attestation signature"]


def test_key_id_mismatch_is_reported_instead_of_the_signature():
    envelope = signed()
    envelope["attestations"][0]["key_id"] = OTHER_KEY_ID
    envelope["attestations"][0]["signature"] = "00" * 64
    report = verify(envelope)
    assert report["signature_state"] == "Failed"
    assert report["reasons"] == ["attestation key_id must match envelope key_id"]


def test_two_attestations_signed_independently_pass_and_none_fail():
    # Both attestations cover one payload holding both of them (signatures blanked),
    # signed here with PyNaCl.
    envelope = signed()
    second = dict(envelope["attestations"][0], signer_id="co-signer", signed_at="2026-12-14T00:00:00Z")
    envelope["attestations"].append(second)
    payload = attestation_payload(envelope, PUBLISH_KEYS)
    key = nacl.signing.SigningKey(bytes.fromhex(SIGNING_KEY))
    for a in envelope["attestations"]:
        a["signature"] = key.sign(payload).signature.hex()
    assert verify(envelope)["signature_state"] == "Passed"
    sig = envelope["attestations"][1]["signature"]
    envelope["attestations"][1]["signature"] = sig[:10] + ("1" if sig[10] != "1" else "2") + sig[11:]
    assert verify(envelope)["reasons"] == ["invalid attestation signature"]
    envelope["attestations"] = []
    report = verify(envelope)
    assert report["signature_state"] == "Failed" and report["binding_state"] == "Failed"
    assert report["reasons"] == ["invalid envelope: attestations must not be empty", "missing attestations"]


@pytest.mark.parametrize("trust, state, reasons", [
    (policy(allowed=()), "Failed", ["key is untrusted"]),
    (policy(allowed=(OTHER_KEY_ID,)), "Failed", ["key is untrusted"]),
    (policy(allowed=(KEY_ID.upper(),)), "Failed", ["key is untrusted"]),
    (policy(allowed=(KEY_ID,), revoked=(KEY_ID,)), "Failed", ["key is revoked"]),
    (policy(allowed=(), revoked=(KEY_ID,)), "Failed", ["key is revoked"]),
    (policy(allowed=(OTHER_KEY_ID, KEY_ID, KEY_ID)), "Passed", []),
    (policy(audit=({"action": "revoke", "key_id": KEY_ID, "reason": "lost", "effective_at": "2020-01-01T00:00:00Z"},)),
     "Passed", []),
])
def test_trust(trust, state, reasons):
    report = verify(signed(), trust=trust)
    assert report["trust_state"] == state
    assert report["reasons"] == reasons


def test_lineage():
    report = verify(signed(provenance_start_mode="source_capture"))
    assert report["lineage_state"] == "Failed"
    assert report["reasons"] == [
        "source_capture provenance requires verification against source capture lineage envelopes"]
    envelope = signed()
    envelope["lineage_refs"] = []
    report = verify(envelope)
    assert report["lineage_state"] == "Failed"
    assert report["reasons"][-1] == "missing lineage refs"


def test_reproducibility_needs_a_policy_id_in_full_mode():
    envelope = signed()
    envelope["verification_policy_id"] = " "
    report = verify(envelope, "full")
    assert report["reproducibility_state"] == "Failed"
    assert report["reasons"] == ["invalid envelope: verification_policy_id must not be empty",
                                 "invalid attestation signature", "missing verification policy id"]
    assert verify(envelope, "sampled")["reproducibility_state"] == "NotEvaluated"


def test_c2pa_interop_states():
    # Manifest ref without hash: structural, no C2PA-specific reason.
    envelope = signed()
    envelope["c2pa_manifest_ref"] = "c2pa://m"
    report = verify(envelope)
    assert report["c2pa_interop_state"] == "Failed"
    assert "invalid envelope: c2pa_manifest_ref and c2pa_manifest_hash must be set together" in report["reasons"]
    assert not any(r.startswith("C2PA") for r in report["reasons"])
    # Manifest and one action but no ingredients.
    envelope = signed(c2pa_manifest_ref="c2pa://m", c2pa_manifest_hash="h", input_refs=["transform://x"])
    envelope["c2pa_ingredients"] = []
    report = verify(envelope)
    assert report["c2pa_interop_state"] == "Failed"
    assert report["reasons"][-1] == "C2PA interop requires at least one ingredient"
    # Ingredients but no actions.
    envelope = signed()
    envelope["c2pa_actions"] = []
    assert verify(envelope)["reasons"][-1] == "C2PA interop requires at least one action"
    # Nothing C2PA at all.
    envelope = signed()
    envelope["c2pa_actions"] = []
    envelope["c2pa_ingredients"] = []
    assert verify(envelope)["c2pa_interop_state"] == "NotEvaluated"


def test_host_function_errors_in_argument_order():
    envelope = json.dumps(signed())
    with pytest.raises(TypeError) as info:
        _core.verify_publish_envelope_json("{}", "Full", "{}")
    assert str(info.value) == "parse publish envelope: invalid json: missing field `schema_version` at line 1 column 2"
    for mode in ("Full", " full", ""):
        with pytest.raises(ValueError) as info:
            _core.verify_publish_envelope_json(envelope, mode, "{}")
        assert str(info.value) == "parse verification mode: mode must be 'sampled' or 'full'"
    with pytest.raises(TypeError) as info:
        _core.verify_publish_envelope_json(envelope, "full", '{"allowed_keys":[],"revoked_keys":[]}')
    assert str(info.value) == ("parse trust policy: invalid json: missing field `audit_log` at line 1 column 37")
    no_stac = json.loads(envelope)
    del no_stac["stac_refs"]
    with pytest.raises(TypeError, match="^parse publish envelope: invalid json: missing field `stac_refs`"):
        _core.verify_publish_envelope_json(json.dumps(no_stac), "full", policy())
