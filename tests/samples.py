"""Sample inputs and independent re-computations used by the envelope tests."""

import copy
import json
import pathlib

import blake3
import nacl.signing

from kestrum import _core

SIGNING_KEY = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
OTHER_KEY = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
SIGNED_AT = "2026-12-13T10:00:00Z"
ROOT_A = "aa" * 32
ROOT_B = "bb" * 32

# Field order of each record, as written.
ATTESTATION_KEYS = ["signer_id", "key_id", "signature", "signed_at"]
ARTIFACT_KEYS = ["artifact_id", "content_root_hash", "content_descriptor_ref", "content_descriptor_hash", "media_type"]
INGREDIENT_KEYS = ["relationship", "artifact_id", "artifact_ref", "manifest_ref", "content_hash_alg", "content_hash",
                   "media_type"]
ACTION_KEYS = ["action", "when", "software_agent", "parameters_ref", "parameters_hash", "description"]
RECORD_KEYS = ["artifact_id", "artifact_ref", "content_root_hash"]
CAPTURE_KEYS = ["schema_version", "envelope_type", "issued_at", "subject_id", "capture_role", "capture_actor_id",
                "capture_system_id", "capture_window", "segment_ids", "input_refs", "output_refs", "segment_hashes",
                "rolling_hash_state", "content_root_hash", "content_commitment_profile", "chunk_size", "leaf_count",
                "content_descriptor_ref", "content_descriptor_hash", "attestations", "key_id", "policy_profile_id"]
TRANSFORM_KEYS = ["schema_version", "envelope_type", "issued_at", "subject_id", "transform_job_id", "transform_stage",
                  "input_refs", "output_refs", "input_artifact_roots", "output_artifact_roots", "input_artifacts",
                  "output_artifacts", "toolchain", "parameters_ref", "parameters_hash", "determinism_profile",
                  "runtime_env_ref", "runtime_env_hash", "provenance_start_mode", "source_manifest_ref",
                  "source_manifest_hash", "source_root_hash", "transform_spec_ref", "transform_spec_hash",
                  "chunking_profile_ref", "chunking_profile_hash", "execution_manifest_ref", "execution_manifest_hash",
                  "runtime_manifest_ref", "runtime_manifest_hash", "c2pa_ingredients", "c2pa_actions", "attestations",
                  "key_id"]
PUBLISH_KEYS = ["schema_version", "envelope_type", "issued_at", "subject_id", "dataset_id", "dataset_version",
                "input_refs", "output_refs", "published_artifacts", "primary_artifact_id", "checkpoint_manifest_ref",
                "checkpoint_manifest_hash", "checkpoint_id", "checkpoint_log_root_hash", "lineage_refs",
                "verification_policy_id", "attestations", "key_id", "stac_refs", "ogc_refs", "c2pa_manifest_ref",
                "c2pa_manifest_hash", "c2pa_ingredients", "c2pa_actions", "reward_context_ref", "reward_context_hash",
                "provenance_start_mode", "bootstrap_origin_label", "reward_eligible"]
NESTED_KEYS = {"attestations": ATTESTATION_KEYS, "published_artifacts": ARTIFACT_KEYS,
               "c2pa_ingredients": INGREDIENT_KEYS, "c2pa_actions": ACTION_KEYS, "input_artifacts": RECORD_KEYS,
               "output_artifacts": RECORD_KEYS}


def artifact(artifact_id="a1", root=ROOT_A, media_type="application/octet-stream"):
    return {"artifact_id": artifact_id, "content_root_hash": root, "content_descriptor_ref": None,
            "content_descriptor_hash": None, "media_type": media_type}


def capture_session(**changes):
    session = {"schema_version": "1.0", "issued_at": "2026-12-13T09:00:00Z", "subject_id": "cap-1",
               "capture_role": "source", "capture_actor_id": "actor", "capture_system_id": "system",
               "capture_window": "2026-12-13T08:00Z/09:00Z", "input_refs": ["sensor://1"],
               "output_refs": ["raw://cap-1"], "key_id": "ignored"}
    session.update(changes)
    return session


def transform_input(**changes):
    stage = {"schema_version": "1.0", "issued_at": "2026-12-13T09:30:00Z", "subject_id": "tr-1",
             "transform_job_id": "job-1", "transform_stage": "normalise", "input_refs": ["capture://cap-1"],
             "output_refs": ["artifact://out"],
             "input_artifacts": [{"artifact_id": "in-1", "artifact_ref": "raw://in-1", "content_root_hash": ROOT_A},
                                 {"artifact_id": "in-2", "artifact_ref": "raw://in-2", "content_root_hash": ROOT_B}],
             "output_artifacts": [{"artifact_id": "out", "artifact_ref": "s3://b/out", "content_root_hash": ROOT_B}],
             "toolchain": "tool 1.2", "parameters_ref": "params://1", "parameters_hash": "ph",
             "determinism_profile": "bitwise", "provenance_start_mode": "source_capture", "key_id": "ignored"}
    for name in ["runtime_env_ref", "runtime_env_hash", "source_manifest_ref", "source_manifest_hash",
                 "source_root_hash", "transform_spec_ref", "transform_spec_hash", "chunking_profile_ref",
                 "chunking_profile_hash", "execution_manifest_ref", "execution_manifest_hash", "runtime_manifest_ref",
                 "runtime_manifest_hash"]:
        stage[name] = None
    stage.update(changes)
    return stage


def publish_input(**changes):
    publish = {"schema_version": "1.0", "issued_at": "2026-12-13T10:00:00Z", "subject_id": "pub-1",
               "dataset_id": "ds", "dataset_version": "7", "input_refs": ["transform://tr-1"],
               "output_refs": ["artifact://a1"], "published_artifacts": [artifact()], "primary_artifact_id": "a1",
               "checkpoint_manifest_ref": "checkpoint://ds/7/cp-1", "checkpoint_manifest_hash": "cc" * 32,
               "checkpoint_id": "cp-1", "checkpoint_log_root_hash": "dd" * 32, "lineage_refs": ["transform://tr-1"],
               "verification_policy_id": "policy-1", "key_id": "ignored", "stac_refs": [],
               "c2pa_manifest_ref": None, "c2pa_manifest_hash": None, "reward_context_ref": None,
               "reward_context_hash": None, "provenance_start_mode": "dataset_bootstrap",
               "bootstrap_origin_label": "origin", "reward_eligible": False}
    publish.update(changes)
    return publish


def canonical(value, keys=None):
    """Independent canonical form: record key order from the tables, compact, raw UTF-8."""

    def order(obj, field_keys):
        if field_keys is None:
            return obj
        return {k: reorder(k, obj[k]) for k in field_keys}

    def reorder(name, v):
        if name in NESTED_KEYS and isinstance(v, list):
            return [order(x, NESTED_KEYS[name]) for x in v]
        return v

    return json.dumps(order(value, keys), separators=(",", ":"), ensure_ascii=False).encode()


def attestation_payload(envelope, keys):
    blank = copy.deepcopy(envelope)
    for a in blank["attestations"]:
        a["signature"] = ""
    return canonical(blank, keys)


def pynacl_verifies(key_id, signature, payload):
    try:
        nacl.signing.VerifyKey(bytes.fromhex(key_id)).verify(payload, bytes.fromhex(signature))
        return True
    except Exception:
        return False


def b3(data):
    return blake3.blake3(data).digest()


def release_file_package_v1(release_folder, source_uri: str, range_proof: str | None = None) -> str:
    """A package as the first `kestrum deliver` wrote it ("kestrum_release_file_v1"): the
    whole file listing, its delivery proof package, and optionally a range proof."""
    folder = pathlib.Path(release_folder)
    listing = folder / "files.json"
    full_root = _core.full_root_proof_package_json(str(listing), 1 << 20, artifact_id="files.json",
                                                   media_type="application/json")
    delivery = _core.build_dataset_delivery_proof_package_json((folder / "bundle.json").read_text(), full_root)
    package = {"package_type": "kestrum_release_file_v1", "source_uri": source_uri,
               "file_listing": listing.read_text(), "delivery_proof_package": json.loads(delivery)}
    if range_proof is not None:
        package["range_proof"] = json.loads(range_proof)
    return json.dumps(package, ensure_ascii=False) + "\n"


def handover_signed_by(seed_hex: str, dataset: str, to_key_id: str | None, effective_from: str, at: str,
                       from_key_id: str | None = None) -> dict:
    """A key hand-over signed with PyNaCl by whoever holds `seed_hex`, with none of the
    checks `kestrum handover` makes: what a hostile (or careless) signer can make. It
    names `from_key_id` as the key handing over (default: the signer's own)."""
    signer = nacl.signing.SigningKey(bytes.fromhex(seed_hex))
    own = signer.verify_key.encode().hex()
    record = {"handover_type": "kestrum_key_handover_v1", "dataset_id": dataset, "from_key_id": from_key_id or own,
              "to_key_id": to_key_id, "effective_from": effective_from, "handed_over_at": at,
              "attestations": [{"signer_id": own, "key_id": own, "signature": "", "signed_at": at}]}
    payload = json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode()
    record["attestations"][0]["signature"] = signer.sign(payload).signature.hex()
    return record
