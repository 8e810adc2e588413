"""End-to-end demo: release a dataset artifact with full provenance, deliver it, verify
the delivery offline, anchor the release in a proof log, and publish the next version.
"""

import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile

from kestrum import _core

SIGNING_KEY = os.urandom(32).hex()  # the publisher's Ed25519 seed, for this run only
CHUNK = 1 << 20


def workflow_input(path: pathlib.Path, version: str, key_id: str) -> dict:
    descriptor = json.loads(_core.content_descriptor_json(str(path), CHUNK, None, "survey.parquet",
                                                          "application/vnd.apache.parquet", None))
    return {
        "schema_version": "1.0", "issued_at": f"2026-12-13T10:0{version}:00Z", "signed_at": "2026-12-13T10:10:00Z",
        "signer_id": "demo-publisher", "signing_key_hex": SIGNING_KEY,
        "source_manifest_id": f"survey-src-{version}", "source_dataset_id": "survey-raw",
        "source_files": [{"source_uri": "s3://raw/survey/part-0.csv", "content_hash": "ab" * 32,
                          "byte_length": 1024, "observed_mtime": "2026-12-01T00:00:00Z"}],
        "transform_subject_id": f"survey-clean-{version}", "transform_job_id": f"job-{version}",
        "transform_stage": "clean", "publish_subject_id": f"survey-publish-{version}",
        "dataset_id": "survey", "dataset_version": version,
        "published_artifact": {
            "artifact_id": "survey.parquet", "artifact_ref": f"s3://kestrum-demo/datasets/survey/{version}/survey.parquet",
            "content_root_hash": descriptor["content_root_hash"], "media_type": descriptor["media_type"],
            "content_descriptor_ref": None, "content_descriptor_hash": None,
            "c2pa_hard_bindings": descriptor["c2pa_hard_bindings"], "snapshot_id": None, "commit_id": None},
        "toolchain": "demo-cleaner 1.0", "parameters_ref": "params://clean", "parameters_hash": "cd" * 32,
        "determinism_profile": "bitwise", "runtime_env_ref": None, "runtime_env_hash": None,
        "transform_spec_ref": "spec://clean", "transform_spec_hash": "ef" * 32,
        "chunking_profile_ref": None, "chunking_profile_hash": None, "execution_manifest_ref": None,
        "execution_manifest_hash": None, "runtime_manifest_ref": None, "runtime_manifest_hash": None,
        "checkpoint_id": f"cp-{version}", "checkpoint_time_window": "2026-12", "verification_policy_id": "demo-policy",
        "stac_refs": [], "c2pa_manifest_ref": None, "c2pa_manifest_hash": None, "reward_context_ref": None,
        "reward_context_hash": None, "reward_eligible": False,
        "trust_policy": {"allowed_keys": [key_id], "revoked_keys": [], "audit_log": []},
        "verification_mode": "full",
    }


def states(report: dict) -> str:
    return ", ".join(f"{k[:-6]}={v}" for k, v in report.items() if k.endswith("_state"))


def main():
    key_id = _core.key_id_from_signing_key_hex(SIGNING_KEY)
    with tempfile.TemporaryDirectory() as tmp:
        artifact = pathlib.Path(tmp) / "survey.parquet"
        artifact.write_bytes(os.urandom(12 * CHUNK + 321))
        print(f"artifact        {artifact.name}, {artifact.stat().st_size} bytes")
        print(f"content root    {_core.blake3_hash_file_root(str(artifact), CHUNK, None).hex()}")
        print(f"publisher key   {key_id}")

        # 1. The release bundle: source manifest, transform, checkpoint, publish, report.
        bundle_text = _core.build_dataset_bootstrap_bundle_json(json.dumps(
            {"common": workflow_input(artifact, "1", key_id), "bootstrap_origin_label": "demo"}))
        bundle = json.loads(bundle_text)
        root = bundle["checkpoint_manifest"]["checkpoint_log_root_hash"]
        print(f"bundle v1       {bundle['checkpoint_manifest_ref']}, log root {root[:16]}..., "
              f"report: {states(bundle['verification_report'])}")

        # 2. Deliver: the artifact's full-root proof and its lineage in one package.
        range_package = _core.full_root_proof_package_json(str(artifact), CHUNK, artifact_id="survey.parquet",
                                                           media_type="application/vnd.apache.parquet")
        package = _core.build_dataset_delivery_proof_package_json(bundle_text, range_package)
        print(f"delivery        {len(package)} bytes of JSON")

        # 3. The recipient verifies offline against a root it trusts.
        report = json.loads(_core.verify_delivery_proof_package_report_json(package, str(artifact), root))
        print(f"verified        {states(report)}; reasons: {report['reasons'] or 'none'}")
        assert _core.verify_delivery_proof_package_json(package, str(artifact), root) == artifact.read_bytes()

        # 4. Anchor the publish envelope in a proof log and check it.
        envelope = json.dumps(bundle["publish_envelope"], separators=(",", ":"), ensure_ascii=False)
        log = _core.SolanaProofLogAdaptor("solana-local", "kestrum-anchor")
        result = json.loads(log.commit_publish_proof(envelope, os.urandom(32).hex(), "2026-12-13T10:11:00Z",
                                                     1765620660))
        log.verify_publish_proof(envelope, json.dumps(result["proof_log_commitment"]))
        print(f"proof log       entry {result['proof_log_receipt']['entry_id'][:16]}... at slot "
              f"{result['proof_log_receipt']['inclusion_height']}, verified; chain root {log.chain_root_hex()[:16]}...")

        # 5. The next version continues the first.
        artifact.write_bytes(os.urandom(3 * CHUNK))
        next_bundle = json.loads(_core.build_dataset_incremental_bundle_json(json.dumps(
            {"common": workflow_input(artifact, "2", key_id), "prior_bundle": bundle})))
        print(f"bundle v2       {next_bundle['checkpoint_manifest_ref']}, lineage "
              f"{next_bundle['checkpoint_manifest']['lineage_refs']}")

        storage = _core.S3StorageAdaptor("kestrum-demo", "/datasets/survey/")
        key = storage.build_key("2/survey.parquet")
        print(f"stored at       {storage.build_uri(key)}")


def kestrum(*args) -> str:
    """Runs the kestrum command as a user would, echoing it and what it printed."""
    print(f"$ kestrum {shlex.join(map(str, args))}")
    done = subprocess.run([sys.executable, "-m", "kestrum", *map(str, args)], capture_output=True, text=True)
    print("".join(f"  {line}\n" for line in (done.stdout + done.stderr).splitlines()), end="")
    return done.stdout


def command_line():
    """The same from a terminal: a key, a release of a folder, one file delivered and checked,
    and the whole folder checked."""
    print("\nfrom the command line:")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        folder = tmp / "survey"
        for i in range(40):
            (folder / f"day-{i // 10}").mkdir(parents=True, exist_ok=True)
            (folder / f"day-{i // 10}" / f"tile-{i:03d}.bin").write_bytes(os.urandom(1000 * i + 1))
        kestrum("keygen", "--out", tmp / "publisher.key")
        kestrum("release", folder, "--dataset", "survey", "--version", "1", "--key", tmp / "publisher.key",
                "--out", tmp / "survey-1.release")
        tile = folder / "day-2" / "tile-021.bin"
        kestrum("deliver", tmp / "survey-1.release", tile, "--out", tmp / "tile.proof.json")
        root = json.loads((tmp / "survey-1.release" / "bundle.json").read_text())["checkpoint_manifest"][
            "checkpoint_log_root_hash"]
        kestrum("verify", tmp / "tile.proof.json", "--artifact", tile, "--root", root)
        # The customer with the whole folder, one file changed on the way, pinning the key.
        (folder / "day-3" / "tile-033.bin").write_bytes(b"not what was released")
        kestrum("verify-release", folder, "--release", tmp / "survey-1.release", "--trust",
                tmp / "publisher.key.pub")


def library():
    """The same from Python, as a pipeline calls it: typed values, one call per task."""
    import kestrum

    print("\nfrom Python (import kestrum):")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        folder = tmp / "survey"
        folder.mkdir()
        for i in range(20):
            (folder / f"tile-{i:03d}.bin").write_bytes(os.urandom(500 * i + 1))
        key = kestrum.Key.generate(tmp / "publisher.key")
        made = kestrum.release(folder, key=key, dataset="survey", version="1", out=tmp / "survey-1.release")
        print(f"  {made!r}")
        check = kestrum.verify_release(folder, made, trust=key)
        print(f"  verified={check.verified}: {check.trust.text}")
        (folder / "tile-007.bin").write_bytes(b"not what was released")
        check = kestrum.verify_release(folder, made, trust=key)
        print(f"  verified={check.verified}: " + "; ".join(f"{f.path} {f.state}" for f in check.findings))


if __name__ == "__main__":
    main()
    command_line()
    library()
