"""Writes the seed corpus of each fuzz target from the documents the tests build: every
record the module reads or writes, a whole release (bundle, delivery package and its
artifact), proof-log results, and the decoders' usual inputs.

    python tests/fuzz/make_seeds.py OUT_DIR    (OUT_DIR/<target>/<name>)
"""

import base64
import json
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from kestrum import _core, sources  # noqa: E402
from samples import (SIGNED_AT, SIGNING_KEY, artifact, capture_session, publish_input, release_file_package_v1,  # noqa: E402
                     transform_input)
from test_dataset import CONTENT, common  # noqa: E402

RECORD_KINDS = 37  # the number of records fuzz_records picks from with its first byte


def documents(work: pathlib.Path):
    """(name, JSON text) of every document a release makes."""
    docs = {}
    docs["capture"] = _core.build_capture_envelope_json(
        json.dumps(capture_session()), json.dumps([{"segment_id": "s1", "payload": [1, 2, 3]}]), "s", SIGNING_KEY,
        SIGNED_AT)
    docs["transform"] = _core.build_transform_envelope_json(json.dumps(transform_input()), "s", SIGNING_KEY, SIGNED_AT)
    docs["publish"] = _core.build_publish_envelope_json(json.dumps(publish_input()), "s", SIGNING_KEY, SIGNED_AT)
    docs["policy"] = json.dumps({"allowed_keys": [], "revoked_keys": [], "audit_log": []})
    docs["report"] = _core.verify_publish_envelope_json(docs["publish"], "full", docs["policy"])
    docs["checkpoint"] = _core.build_checkpoint_manifest_json("cp", "2026", json.dumps([artifact()]), ["transform://t"],
                                                              [], None)
    path = work / "ds-file.csv"
    path.write_bytes(CONTENT)
    docs["descriptor"] = _core.content_descriptor_json(str(path), 1024, None, None, None, None)
    docs["range_package"] = _core.full_root_proof_package_json(str(path), 1024, None, "ds-file", "text/csv")
    bootstrap_input = {"common": common(path), "bootstrap_origin_label": "first"}
    docs["bootstrap_input"] = json.dumps(bootstrap_input)
    docs["bundle"] = _core.build_dataset_bootstrap_bundle_json(docs["bootstrap_input"])
    docs["delivery"] = _core.build_dataset_delivery_proof_package_json(docs["bundle"], docs["range_package"])
    docs["delivery_report"] = _core.verify_delivery_proof_package_report_json(docs["delivery"], str(path))
    docs["incremental_input"] = json.dumps({"common": common(path, dataset_version="2", checkpoint_id="cp-2"),
                                            "prior_bundle": json.loads(docs["bundle"])})
    docs["source_files"] = json.dumps(bootstrap_input["common"]["source_files"])
    docs["source_manifest"] = json.dumps(json.loads(docs["bundle"])["source_manifest"])
    ledger = _core.SolanaProofLogAdaptor("solana-local", "anchor-program")
    docs["publish_result"] = ledger.commit_publish_proof(docs["publish"], SIGNING_KEY, SIGNED_AT, 1765620000)
    signature = json.loads(docs["publish_result"])["proof_log_commitment"]["proof_log_entry_id"]
    docs["tx"] = ledger.get_transaction_json(signature)
    docs["account"] = ledger.get_proof_log_account_json(json.loads(docs["tx"])["anchor_account_pda"])
    docs["commitment"] = json.dumps(json.loads(docs["publish_result"])["proof_log_commitment"])
    docs["stored"] = _core.S3StorageAdaptor("bucket", "p").put_bytes_json("k", b"abc", "text/plain")
    docs["keypair"] = json.dumps(list(range(64)))
    # A release of a folder: its listing, and the package of one of its files.
    folder = work / "release"
    (folder / "part").mkdir(parents=True)
    (folder / "part" / "a.bin").write_bytes(CONTENT)
    entries = sources.folder_entries(str(folder))
    made = sources.build_release(entries, "d", "1", SIGNING_KEY, issued_at=SIGNED_AT)
    docs["listing"] = made.listing
    docs["statement"] = made.statement
    docs["statement_payload"] = base64.b64decode(json.loads(made.statement)["payload"]).decode()
    docs["statement_options"] = json.dumps({"trusted_key": "ab" * 32, "only": ["part/*"], "sha256": True})
    docs["release_file"] = _core.release_file_package_json(made.bundle, made.listing, "part/a.bin")
    (work / "r").mkdir()
    (work / "r" / "files.json").write_text(made.listing)
    (work / "r" / "bundle.json").write_text(made.bundle)
    docs["release_file_v1"] = release_file_package_v1(work / "r", "part/a.bin")
    docs["folder_options"] = json.dumps({"trusted_root": "ab" * 32, "only": ["part/*"], "allow_extra": True,
                                         "checked": {"passed": 1, "problems": []}, "present": ["x"]})
    docs["memo"] = json.dumps({"type": "kestrum_proof_log_commitment_v1", "cluster": "solana-devnet",
                               "committed_envelope_hash": "ab" * 32, "committed_checkpoint_hash": "cc" * 32,
                               "committed_log_root_hash": "dd" * 32}, separators=(",", ":"))
    return docs, CONTENT


CODEC_SEEDS = [
    "ab" * 32, "AB" * 32, "0x12", "abc", "", "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr", "1111", "0OIl",
    "2026-12-13T10:00:00Z", "2026-12-13T10:00:00.123+05:30", "2026-02-30T25:00:00Z",
    "https://api.devnet.solana.com/", "http://127.0.0.1:8899", "https://[::ffff:127.0.0.1]/", "https://0x7f.1./",
    "https://１２７.０.０.１/", "https://user:pw@host/", "http://localhost./x?y#z", "not a url",
    "localhost,.example.com 10.0.0.0/8", "*",
]


def main(out: pathlib.Path):
    with tempfile.TemporaryDirectory() as tmp:
        docs, artifact_bytes = documents(pathlib.Path(tmp))
    targets = {t: out / t for t in ("fuzz_json", "fuzz_records", "fuzz_codecs", "fuzz_delivery", "fuzz_ranges")}
    for directory in targets.values():
        directory.mkdir(parents=True, exist_ok=True)
    for name, text in docs.items():
        data = text.encode()
        (targets["fuzz_json"] / name).write_bytes(data)
        for kind in range(RECORD_KINDS):
            (targets["fuzz_records"] / f"{name}-{kind}").write_bytes(bytes([kind]) + data)
    (targets["fuzz_delivery"] / "delivery").write_bytes(docs["delivery"].encode() + b"\0" + artifact_bytes)
    (targets["fuzz_delivery"] / "delivery-no-artifact").write_bytes(docs["delivery"].encode())
    (targets["fuzz_delivery"] / "release-file").write_bytes(docs["release_file"].encode())
    (targets["fuzz_delivery"] / "release-file-v1").write_bytes(docs["release_file_v1"].encode())
    (targets["fuzz_delivery"] / "statement").write_bytes(docs["statement"].encode())
    for i, text in enumerate(CODEC_SEEDS):
        (targets["fuzz_codecs"] / f"seed-{i}").write_bytes(text.encode())
    # Ranges: (start, length) then either changes to a valid proof, or a proof of its own.
    for i, (start, length) in enumerate([(0, 1), (1000, 1100), (1024, 2048), (4000, 4999), (8999, 0)]):
        head = bytes([start >> 8, start & 255, length >> 8, length & 255])
        (targets["fuzz_ranges"] / f"intact-{i}").write_bytes(head + b"\0")
        (targets["fuzz_ranges"] / f"changed-{i}").write_bytes(head + b"\0" + bytes([0, 0, 9, 1, 0, 5]))
        (targets["fuzz_ranges"] / f"own-{i}").write_bytes(head + b"\1" + bytes(72))


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
