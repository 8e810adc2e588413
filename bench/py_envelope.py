"""A straightforward pure-Python publish envelope builder and verifier, for comparison.

It does what a user without kestrum would write: json for reading and writing, PyNaCl
for Ed25519, the same field order, defaults, validation rules and report states. Only
used by the benchmark; not shipped.
"""

import copy
import json
import pathlib
import re
import sys

import nacl.exceptions
import nacl.signing

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from samples import ACTION_KEYS, ARTIFACT_KEYS, ATTESTATION_KEYS, INGREDIENT_KEYS, PUBLISH_KEYS  # noqa: E402

RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}.\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$")
START_MODES = {"source_capture", "transport_capture", "dataset_bootstrap", "dataset_incremental"}


def ordered(record, keys):
    return {k: record.get(k) for k in keys}


def canonical(envelope):
    e = ordered(envelope, PUBLISH_KEYS)
    e["published_artifacts"] = [ordered(a, ARTIFACT_KEYS) for a in e["published_artifacts"]]
    e["c2pa_ingredients"] = [ordered(i, INGREDIENT_KEYS) for i in e["c2pa_ingredients"]]
    e["c2pa_actions"] = [ordered(a, ACTION_KEYS) for a in e["c2pa_actions"]]
    e["attestations"] = [ordered(a, ATTESTATION_KEYS) for a in e["attestations"]]
    return json.dumps(e, separators=(",", ":"), ensure_ascii=False).encode()


def payload(envelope):
    blank = copy.deepcopy(envelope)
    for a in blank["attestations"]:
        a["signature"] = ""
    return canonical(blank)


def blank(v):
    return v is None or not v.strip()


def validate(e):
    m = []
    for f in ["schema_version", "subject_id", "dataset_id", "dataset_version", "primary_artifact_id",
              "checkpoint_manifest_ref", "checkpoint_manifest_hash", "checkpoint_id", "checkpoint_log_root_hash",
              "verification_policy_id", "key_id"]:
        if blank(e[f]):
            m.append(f"{f} must not be empty")
    if not RFC3339.match(e["issued_at"]):
        m.append("issued_at must be valid RFC3339")
    if e["provenance_start_mode"] not in START_MODES:
        m.append("provenance_start_mode must be one of: ...")
    for f in ["input_refs", "output_refs", "published_artifacts", "lineage_refs"]:
        if not e[f]:
            m.append(f"{f} must not be empty")
    if e["envelope_type"] != "publish":
        m.append("envelope_type must be 'publish'")
    if not e["attestations"]:
        m.append("attestations must not be empty")
    for ref, h in [("reward_context_ref", "reward_context_hash"), ("c2pa_manifest_ref", "c2pa_manifest_hash")]:
        if blank(e[ref]) != blank(e[h]):
            m.append(f"{ref} and {h} must be set together")
    for i, a in enumerate(e["c2pa_actions"]):
        for f in ("action", "when", "software_agent"):
            if blank(a[f]):
                m.append(f"c2pa_actions[{i}].{f} must not be empty")
    if not any(a["artifact_id"] == e["primary_artifact_id"] for a in e["published_artifacts"]):
        m.append("primary_artifact_id must appear in published_artifacts")
    if e["provenance_start_mode"] == "dataset_bootstrap" and blank(e.get("bootstrap_origin_label")):
        m.append("bootstrap_origin_label must not be empty")
    return m


def build_publish_envelope_json(input_json, signer_id, signing_key_hex, signed_at):
    p = json.loads(input_json)
    key = nacl.signing.SigningKey(bytes.fromhex(signing_key_hex))
    key_id = key.verify_key.encode().hex()
    ingredients = p.get("c2pa_ingredients") or [
        {"relationship": "inputTo", "artifact_ref": r} for r in p["input_refs"]]
    actions = p.get("c2pa_actions") or [
        {"action": "kestrum.published", "when": p["issued_at"], "software_agent": p["verification_policy_id"],
         "description": f"{p['dataset_id']}/{p['dataset_version']}"}]
    e = dict(p, envelope_type="publish", key_id=key_id, ogc_refs=p.get("ogc_refs", []),
             c2pa_ingredients=ingredients, c2pa_actions=actions,
             attestations=[{"signer_id": signer_id, "key_id": key_id, "signature": "", "signed_at": signed_at}])
    signature = key.sign(payload(e)).signature.hex()
    e["attestations"][0]["signature"] = signature
    problems = validate(e)
    if problems:
        raise ValueError("validate publish envelope: " + "; ".join(problems))
    return canonical(e).decode()


def verify_publish_envelope_json(envelope_json, mode, policy_json):
    e = json.loads(envelope_json)
    policy = json.loads(policy_json)
    reasons = ["invalid envelope: " + m for m in validate(e)]
    state = "Passed"
    data = payload(e)
    if not e["attestations"]:
        reasons.append("missing attestations")
        state = "Failed"
    elif any(a["key_id"] != e["key_id"] for a in e["attestations"]):
        reasons.append("attestation key_id must match envelope key_id")
        state = "Failed"
    else:
        for a in e["attestations"]:
            try:
                nacl.signing.VerifyKey(bytes.fromhex(a["key_id"])).verify(data, bytes.fromhex(a["signature"]))
            except (nacl.exceptions.BadSignatureError, ValueError):
                reasons.append("invalid attestation signature")
                state = "Failed"
                break
    if e["key_id"] in policy["revoked_keys"]:
        trust = "Failed"
        reasons.append("key is revoked")
    elif e["key_id"] in policy["allowed_keys"]:
        trust = "Passed"
    else:
        trust = "Failed"
        reasons.append("key is untrusted")
    report = {"mode": mode, "signature_state": state, "trust_state": trust,
              "binding_state": "Failed" if len(reasons) and reasons[0].startswith("invalid envelope") else "Passed",
              "reproducibility_state": "NotEvaluated" if mode == "sampled" else "Passed",
              "lineage_state": "Passed" if e["lineage_refs"] else "Failed",
              "c2pa_interop_state": "Passed", "storage_state": "NotEvaluated", "proof_log_state": "NotEvaluated",
              "reasons": reasons}
    return json.dumps(report, separators=(",", ":"))
