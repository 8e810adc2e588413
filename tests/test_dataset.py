"""Dataset provenance bundles: bootstrap, incremental, and their delivery packages."""

import copy
import json

import pytest

from kestrum import _core
from samples import OTHER_KEY, SIGNED_AT, SIGNING_KEY, b3, canonical

KEY_ID = _core.key_id_from_signing_key_hex(SIGNING_KEY)
CONTENT = b"dataset release v1\n" * 50


def common(path, **changes):
    descriptor = json.loads(_core.content_descriptor_json(str(path), 1024, None, "ds-file", "text/csv", None))
    values = {
        "schema_version": "1.0", "issued_at": "2026-12-13T10:00:00Z", "signed_at": SIGNED_AT, "signer_id": "publisher",
        "signing_key_hex": SIGNING_KEY, "source_manifest_id": "src-1", "source_dataset_id": "raw-ds",
        "source_files": [{"source_uri": "s3://raw/a.csv", "content_hash": "aa" * 32, "byte_length": 10,
                          "observed_mtime": None}],
        "transform_subject_id": "tr-1", "transform_job_id": "job-1", "transform_stage": "clean",
        "publish_subject_id": "pub-1", "dataset_id": "ds", "dataset_version": "1",
        "published_artifact": {"artifact_id": "ds-file", "artifact_ref": "s3://pub/ds-file.csv",
                               "content_root_hash": descriptor["content_root_hash"], "media_type": "text/csv",
                               "content_descriptor_ref": None, "content_descriptor_hash": None,
                               "c2pa_hard_bindings": descriptor["c2pa_hard_bindings"], "snapshot_id": "snap-1",
                               "commit_id": None},
        "toolchain": "tool", "parameters_ref": "params://1", "parameters_hash": "ph", "determinism_profile": "bitwise",
        "runtime_env_ref": None, "runtime_env_hash": None, "transform_spec_ref": "spec://1",
        "transform_spec_hash": "sh", "chunking_profile_ref": None, "chunking_profile_hash": None,
        "execution_manifest_ref": None, "execution_manifest_hash": None, "runtime_manifest_ref": None,
        "runtime_manifest_hash": None, "checkpoint_id": "cp-1", "checkpoint_time_window": "2026-12",
        "verification_policy_id": "policy-1", "stac_refs": [], "c2pa_manifest_ref": None, "c2pa_manifest_hash": None,
        "reward_context_ref": None, "reward_context_hash": None, "reward_eligible": False,
        "trust_policy": {"allowed_keys": [KEY_ID], "revoked_keys": [], "audit_log": []},
        "verification_mode": "full",
    }
    values.update(changes)
    return values


@pytest.fixture
def artifact_path(tmp_path):
    path = tmp_path / "ds-file.csv"
    path.write_bytes(CONTENT)
    return path


def bootstrap(path, **changes):
    return json.loads(_core.build_dataset_bootstrap_bundle_json(
        json.dumps({"common": common(path, **changes), "bootstrap_origin_label": "origin"})))


def incremental(path, prior, **changes):
    return json.loads(_core.build_dataset_incremental_bundle_json(
        json.dumps({"common": common(path, **changes), "prior_bundle": prior})))


def test_bootstrap_bundle(artifact_path):
    bundle = bootstrap(artifact_path)
    assert list(bundle) == ["source_manifest", "source_manifest_ref", "source_manifest_hash", "transform_envelope",
                            "checkpoint_manifest", "checkpoint_manifest_ref", "checkpoint_manifest_hash",
                            "publish_envelope", "verification_report", "lineage_envelopes", "signature_bundle",
                            "store_ref", "snapshot_id", "commit_id"]
    source = bundle["source_manifest"]
    assert _core.validate_source_manifest_json(json.dumps(source)) is None
    assert bundle["source_manifest_ref"] == "manifest://src-1"
    transform = bundle["transform_envelope"]
    assert transform["input_refs"] == ["source://raw-ds"]
    assert transform["input_artifacts"] == [{"artifact_id": "source-manifest", "artifact_ref": "manifest://src-1",
                                             "content_root_hash": source["source_root_hash"]}]
    assert transform["provenance_start_mode"] == "dataset_bootstrap"
    assert transform["source_manifest_hash"] == bundle["source_manifest_hash"]
    manifest = bundle["checkpoint_manifest"]
    assert manifest["lineage_refs"] == ["transform://tr-1"] and manifest["prior_checkpoint_ref"] is None
    assert len(manifest["published_artifacts"]) == 1 and len(manifest["checkpoint_signature_bundle"]) == 1
    assert list(json.loads(manifest["checkpoint_signature_bundle"][0])) == ["signer_id", "key_id", "signature",
                                                                          "signed_at"]
    assert bundle["checkpoint_manifest_ref"] == "checkpoint://ds/1/cp-1"
    publish = bundle["publish_envelope"]
    assert publish["bootstrap_origin_label"] == "origin"
    assert publish["checkpoint_log_root_hash"] == manifest["checkpoint_log_root_hash"]
    assert publish["checkpoint_manifest_hash"] == bundle["checkpoint_manifest_hash"]
    report = bundle["verification_report"]
    assert report["reasons"] == [] and report["reproducibility_state"] == "Passed"
    assert bundle["lineage_envelopes"] == [json.dumps(transform, separators=(",", ":"), ensure_ascii=False)]
    # Signature entries are generic objects: keys sorted.
    (entry,) = bundle["signature_bundle"]
    assert list(json.loads(entry)) == ["key_id", "signature", "signed_at", "signer_id"]
    assert json.loads(entry) == transform["attestations"][0]
    assert (bundle["store_ref"], bundle["snapshot_id"], bundle["commit_id"]) == ("s3://pub/ds-file.csv", "snap-1", None)
    assert bootstrap(artifact_path) == bundle  # deterministic


def test_checkpoint_hash_is_the_binding_hash(artifact_path):
    bundle = bootstrap(artifact_path)
    manifest = bundle["checkpoint_manifest"]
    from test_checkpoint import MANIFEST_KEYS
    bound = dict(manifest, checkpoint_log_root_hash="", checkpoint_signature_bundle=[])
    assert bundle["checkpoint_manifest_hash"] == b3(canonical(bound, MANIFEST_KEYS)).hex()


def test_incremental_bundle_continues_the_prior(artifact_path):
    prior = bootstrap(artifact_path)
    bundle = incremental(artifact_path, prior, dataset_version="2", transform_subject_id="tr-2",
                         publish_subject_id="pub-2", checkpoint_id="cp-2")
    transform = bundle["transform_envelope"]
    assert transform["input_refs"] == ["source://raw-ds", "s3://pub/ds-file.csv"]
    assert [a["artifact_id"] for a in transform["input_artifacts"]] == ["source-manifest", "ds-file"]
    assert transform["provenance_start_mode"] == bundle["publish_envelope"]["provenance_start_mode"] == \
        "dataset_incremental"
    assert bundle["publish_envelope"]["bootstrap_origin_label"] is None
    assert bundle["checkpoint_manifest"]["lineage_refs"] == ["publish://pub-1", "transform://tr-2"]
    assert bundle["checkpoint_manifest"]["prior_checkpoint_ref"] == prior["checkpoint_manifest_ref"]
    assert json.loads(bundle["lineage_envelopes"][0]) == prior["publish_envelope"]
    assert len(bundle["signature_bundle"]) == 2
    # And a third release on top of the second.
    third = incremental(artifact_path, bundle, dataset_version="3", transform_subject_id="tr-3",
                        publish_subject_id="pub-3", checkpoint_id="cp-3")
    assert third["checkpoint_manifest"]["prior_checkpoint_ref"] == "checkpoint://ds/2/cp-2"


def prior_failure(artifact_path, edit, **changes):
    prior = bootstrap(artifact_path)
    edit(prior)
    with pytest.raises(ValueError) as info:
        incremental(artifact_path, prior, **changes)
    text = str(info.value)
    assert text.startswith("validate prior dataset provenance bundle: ")
    return text[len("validate prior dataset provenance bundle: "):].split("; ")


def test_prior_bundle_checks(artifact_path):
    assert prior_failure(artifact_path, lambda p: p.update(checkpoint_manifest_ref="checkpoint://x")) == [
        "prior checkpoint manifest ref does not match recomputed ref",
        "prior publish envelope checkpoint_manifest_ref does not match prior bundle"]
    assert prior_failure(artifact_path, lambda p: p.update(store_ref="s3://elsewhere")) == [
        "prior store_ref is not present in prior publish envelope output_refs"]
    assert prior_failure(artifact_path, lambda p: p.update(checkpoint_manifest_hash="00" * 32)) == [
        "prior checkpoint manifest hash does not match recomputed hash"]
    untrusted = prior_failure(artifact_path, lambda p: None,
                              trust_policy={"allowed_keys": [], "revoked_keys": [], "audit_log": []})
    assert untrusted == ["key is untrusted", "checkpoint_signature_bundle[0] key is untrusted"]
    revoked = prior_failure(artifact_path, lambda p: None,
                            trust_policy={"allowed_keys": [KEY_ID], "revoked_keys": [KEY_ID], "audit_log": []})
    assert revoked == ["key is revoked", "checkpoint_signature_bundle[0] key is revoked"]
    assert prior_failure(artifact_path, lambda p: p["checkpoint_manifest"].update(
        checkpoint_signature_bundle=["not json"])) == ["checkpoint_signature_bundle[0] is not a valid attestation"]
    tampered_root = prior_failure(artifact_path, lambda p: p["checkpoint_manifest"].update(
        checkpoint_log_root_hash="00" * 32))
    assert tampered_root == ["prior checkpoint log root does not match recomputed root",
                             "prior publish envelope checkpoint_log_root_hash does not match checkpoint manifest",
                             "checkpoint_signature_bundle[0] has an invalid signature"]


def test_step_order_of_failures(artifact_path):
    bad_binding = common(artifact_path)
    bad_binding["published_artifact"]["c2pa_hard_bindings"] = [{"alg": "md5", "hash": "x"}]
    bad_binding["source_files"][0]["content_hash"] = "a|b"
    with pytest.raises(ValueError) as info:
        _core.build_dataset_bootstrap_bundle_json(json.dumps({"common": bad_binding, "bootstrap_origin_label": "o"}))
    assert str(info.value) == ("validate dataset published artifact: published_artifact.c2pa_hard_bindings[0].alg "
                               "must be one of: sha256, sha384, sha512")
    bad_files = common(artifact_path, signing_key_hex="zz")
    bad_files["source_files"][0]["content_hash"] = "a|b"
    with pytest.raises(ValueError) as info:
        _core.build_dataset_bootstrap_bundle_json(json.dumps({"common": bad_files, "bootstrap_origin_label": "o"}))
    assert str(info.value) == ("validate source manifest: source_files[0].content_hash contains unsupported "
                               "delimiter or control character")
    with pytest.raises(ValueError) as info:
        bootstrap(artifact_path, signing_key_hex="zz")
    assert str(info.value) == "decode signing key: invalid signing key hex"
    with pytest.raises(ValueError) as info:
        bootstrap(artifact_path, toolchain=" ")
    assert str(info.value) == ("validate dataset transform envelope: toolchain must not be empty; "
                               "c2pa_actions[0].software_agent must not be empty")


def test_reading_rules(artifact_path):
    assert "ogc_refs" not in common(artifact_path)  # left out: reads as empty
    assert bootstrap(artifact_path)["publish_envelope"]["ogc_refs"] == []
    for field, message in [("stac_refs", "missing field `stac_refs`"),
                           ("trust_policy", "missing field `trust_policy`")]:
        broken = common(artifact_path)
        del broken[field]
        with pytest.raises(TypeError) as info:
            _core.build_dataset_bootstrap_bundle_json(json.dumps({"common": broken, "bootstrap_origin_label": "o"}))
        assert str(info.value).startswith(f"parse dataset bootstrap workflow input: invalid json: {message}")
    with pytest.raises(TypeError, match="unknown variant `partial`, expected `sampled` or `full`"):
        bootstrap(artifact_path, verification_mode="partial")
    with pytest.raises(TypeError, match="^parse dataset bootstrap workflow input: invalid json: missing field "
                                        "`bootstrap_origin_label`"):
        _core.build_dataset_bootstrap_bundle_json(json.dumps({"common": common(artifact_path)}))
    with pytest.raises(TypeError, match="^parse dataset incremental workflow input: invalid json: missing field "
                                        "`prior_bundle`"):
        _core.build_dataset_incremental_bundle_json(json.dumps({"common": common(artifact_path)}))


def test_sampled_mode_report(artifact_path):
    bundle = bootstrap(artifact_path, verification_mode="sampled")
    assert bundle["verification_report"]["reproducibility_state"] == "NotEvaluated"


def test_delivery_package_from_a_bundle_verifies_end_to_end(artifact_path):
    bundle = bootstrap(artifact_path)
    range_package = _core.full_root_proof_package_json(str(artifact_path), 1024, artifact_id="ds-file",
                                                       media_type="text/csv")
    text = _core.build_dataset_delivery_proof_package_json(json.dumps(bundle), range_package)
    package = json.loads(text)
    assert package["lineage_envelopes"] == bundle["lineage_envelopes"]
    assert package["signature_bundle"] == bundle["signature_bundle"]
    root = bundle["checkpoint_manifest"]["checkpoint_log_root_hash"]
    report = json.loads(_core.verify_delivery_proof_package_report_json(text, str(artifact_path), root))
    assert report["reasons"] == []
    assert _core.verify_delivery_proof_package_json(text, str(artifact_path), root) == CONTENT
    other = json.loads(range_package)
    other["artifact_id"] = "other"
    with pytest.raises(ValueError) as info:
        _core.build_dataset_delivery_proof_package_json(json.dumps(bundle), json.dumps(other))
    assert str(info.value) == "build checkpoint inclusion proof: artifact_id not present in checkpoint manifest"
    with pytest.raises(TypeError, match="^parse dataset provenance bundle: "):
        _core.build_dataset_delivery_proof_package_json("{}", "{}")


def test_bundle_round_trip_without_optional_ids(artifact_path):
    bundle = bootstrap(artifact_path)
    del bundle["snapshot_id"], bundle["commit_id"]
    range_package = _core.full_root_proof_package_json(str(artifact_path), 1024, artifact_id="ds-file",
                                                       media_type="text/csv")
    assert json.loads(_core.build_dataset_delivery_proof_package_json(json.dumps(bundle), range_package))


def test_other_signer_key_is_untrusted_in_report(artifact_path):
    bundle = bootstrap(artifact_path, signing_key_hex=OTHER_KEY)
    assert bundle["verification_report"]["trust_state"] == "Failed"
    assert bundle["verification_report"]["reasons"] == ["key is untrusted"]
