"""A verdict says exactly what was checked, and against what: a check that trusted
nothing or selected nothing is refused (exit 2), files are never reported as matching a
release that did not verify, a package's release line comes from what its signed
checkpoint commits to, a VERIFIED line names what it rests on, and an area that was not
evaluated says why in words."""

import json
import os
import shutil

import pytest

from kestrum import _core, sources
from samples import handover_signed_by
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, EXIT_OK, log_root, ok, run, verified
from test_statement import ISSUED_AT, KEY, KEY_ID, OTHER_KEY, STATEMENT, key_file, signed_line

OTHER_ID = _core.key_id_from_signing_key_hex(OTHER_KEY)


@pytest.fixture
def released(tmp_path):
    """A folder of a few files, its release (outside the folder) and a package of one file."""
    folder = tmp_path / "survey"
    for name in ("images/a.png", "images/b.png", "tables/t.csv"):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(os.urandom(500) + name.encode())
    out = tmp_path / "survey-1.release"
    ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key_file(tmp_path), "--out", out,
       "--issued-at", ISSUED_AT)
    ok("deliver", out, folder / "tables" / "t.csv", "--out", tmp_path / "t.proof.json")
    return folder, out, tmp_path / "t.proof.json"


def documents(release_dir):
    return (release_dir / "bundle.json").read_text(), (release_dir / "files.json").read_text()


# --- nothing selected, nothing trusted: nothing verified ------------------------------------


SELECTIONS = {
    "verify-release": lambda f, r: ["verify-release", f, "--release", r, "--trust", KEY_ID, "--only", "imagse/*.png"],
    "verify-release, one pattern of two": lambda f, r: ["verify-release", f, "--release", r, "--root", log_root(r),
                                                        "--only", "images/*.png", "--only", "tabels"],
    "verify-release --statement": lambda f, r: ["verify-release", f, "--statement", r / STATEMENT, "--trust", KEY_ID,
                                                "--only", "imagse/*.png"],
    "deliver --only": lambda f, r: ["deliver", r, "--only", "imagse/*.png", "--out-dir", r.parent / "proofs"],
}


@pytest.mark.parametrize("case", SELECTIONS)
def test_a_selection_that_selects_nothing_is_refused_in_every_command(released, case):
    folder, release_dir, _ = released
    done = run(*SELECTIONS[case](folder, release_dir))
    assert done.returncode == EXIT_CANNOT_RUN and done.stdout == "", done.stdout
    assert done.stderr.count("\n") == 1 and " matches " in done.stderr
    assert ("imagse/*.png" in done.stderr) != ("tabels" in done.stderr), done.stderr
    assert not (release_dir.parent / "proofs").exists()


def test_a_selection_that_selects_nothing_is_refused_by_the_library(released):
    folder, release_dir, _ = released
    bundle, listing = documents(release_dir)
    statement = (release_dir / STATEMENT).read_text()
    calls = [
        lambda: _core.verify_release_folder_json(str(folder), bundle, listing,
                                                 json.dumps({"trusted_key": KEY_ID, "only": ["nothing"]})),
        lambda: _core.verify_statement_folder_json(str(folder), statement,
                                                   json.dumps({"trusted_key": KEY_ID, "only": ["nothing"]})),
        lambda: _core.entries_to_check_json(listing, ["images", "nothing"]),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="matches nothing$"):
            call()
    # A control character in a pattern is shown escaped, on one line.
    with pytest.raises(ValueError, match=r"matches no\\nthing$"):
        _core.entries_to_check_json(listing, ["no\nthing"])


def test_a_check_that_trusts_nothing_is_refused(released):
    folder, release_dir, package = released
    bundle, listing = documents(release_dir)
    for args in (["verify", package, "--artifact", folder / "tables" / "t.csv"],
                 ["verify-release", folder, "--release", release_dir]):
        done = run(*args)
        assert done.returncode == EXIT_CANNOT_RUN and done.stdout == "" and "say what you trust" in done.stderr
    with pytest.raises(ValueError, match="say what you trust"):
        _core.verify_package_report_json(package.read_text(), str(folder / "tables" / "t.csv"))
    for options in ({}, {"trusted_root": None, "trusted_key": None}):
        with pytest.raises(ValueError, match="say what you trust"):
            _core.verify_release_folder_json(str(folder), bundle, listing, json.dumps(options))
        with pytest.raises(ValueError, match="say what you trust"):
            _core.check_release_json(bundle, listing, json.dumps(options))


@pytest.mark.parametrize("key", ["trusted_rot", "onyl", "allow_extras"])
def test_an_option_the_core_does_not_know_is_refused_by_name(released, key):
    folder, release_dir, _ = released
    bundle, listing = documents(release_dir)
    with pytest.raises(TypeError, match=f"unknown field `{key}`"):
        _core.verify_release_folder_json(str(folder), bundle, listing,
                                         json.dumps({"trusted_key": KEY_ID, key: log_root(release_dir)}))
    with pytest.raises(TypeError, match=f"unknown field `{key}`"):
        _core.verify_statement_folder_json(str(folder), (release_dir / STATEMENT).read_text(),
                                           json.dumps({"trusted_key": KEY_ID, key: []}))
    with pytest.raises(TypeError, match=f"unknown field `{key}`"):
        _core.release_documents_json(json.dumps({"dataset_id": "d", "dataset_version": "1",
                                                 "issued_at": ISSUED_AT, key: None}), "[]", KEY)


# --- a release that did not verify says nothing of its files --------------------------------


def forged_listing(folder, release_dir):
    """The listing's entry of a file rewritten to match a forged file."""
    (folder / "tables" / "t.csv").write_bytes(b"forged")
    listing = json.loads((release_dir / "files.json").read_text())
    entry = next(e for e in listing["source_files"] if e["source_uri"] == "tables/t.csv")
    entry.update(content_hash=_core.blake3_hash(b"forged").hex(), byte_length=6)
    (release_dir / "files.json").write_text(json.dumps(listing, separators=(",", ":")) + "\n")


def altered_checkpoint(folder, release_dir):
    bundle = json.loads((release_dir / "bundle.json").read_text())
    bundle["checkpoint_manifest"]["checkpoint_time_window"] = "2027-01"
    (release_dir / "bundle.json").write_text(json.dumps(bundle))


REFUSED_RELEASES = {
    "a key that did not sign it": (None, lambda r: ["--trust", OTHER_ID]),
    "a root that is not its own": (None, lambda r: ["--root", "cd" * 32]),
    "a listing entry rewritten to match a forged file": (forged_listing, lambda r: ["--root", log_root(r)]),
    "an altered checkpoint": (altered_checkpoint, lambda r: ["--trust", KEY_ID]),
}


@pytest.mark.parametrize("case", REFUSED_RELEASES)
def test_no_file_is_reported_as_matching_a_release_that_did_not_verify(released, case):
    folder, release_dir, _ = released
    damage, trust = REFUSED_RELEASES[case]
    trusted = trust(release_dir)
    if damage:
        damage(folder, release_dir)
    done = run("verify-release", folder, "--release", release_dir, *trusted)
    assert done.returncode == EXIT_CHECK_FAILED, done.stdout + done.stderr
    assert "files            not checked: the release did not verify" in done.stdout
    assert "files checked match" not in done.stdout and "Passed\n" not in done.stdout.split("files", 1)[1]
    assert done.stdout.splitlines()[-1] == "NOT VERIFIED"
    report = json.loads(run("verify-release", folder, "--release", release_dir, *trusted, "--json").stdout)
    assert report["states"]["files_state"] == "NotEvaluated" and not report["verified"]
    assert report["files_passed"] == report["files_checked"] == 0 and report["files"] == []
    if "--trust" in trusted:  # a pinned key that vouched for nothing is no basis
        assert report["trust"]["signed_by"] is None and report["trust"]["text"] == ""


def test_a_file_of_a_package_is_not_checked_against_an_untrusted_listing(released):
    folder, release_dir, package = released
    done = run("verify", package, "--artifact", folder / "tables" / "t.csv", "--trust", OTHER_ID, "--json")
    report = json.loads(done.stdout)
    assert done.returncode == EXIT_CHECK_FAILED and report["states"]["file_state"] == "NotEvaluated"
    assert report["notes"]["file_state"].startswith("not checked: the release did not verify")


def test_the_verified_line_names_what_it_rests_on_and_no_area_is_left_unexplained(released):
    folder, release_dir, package = released
    root = log_root(release_dir)
    by_key = ok("verify-release", folder, "--release", release_dir, "--trust", KEY_ID)
    assert by_key.splitlines()[-1] == f"VERIFIED: signed by your pinned key {KEY_ID}; log root {root}"
    by_root = ok("verify", package, "--artifact", folder / "tables" / "t.csv", "--root", root)
    assert by_root.splitlines()[-1] == f"VERIFIED: against the log root you gave, {root}; checkpoint signed by {KEY_ID}"
    assert "trust            not evaluated: no key was pinned" in by_root
    for said in (by_key, by_root):
        assert "NotEvaluated" not in said
        assert "reproducibility  not evaluated: " in said and "storage          not evaluated: " in said
    report = json.loads(ok("verify-release", folder, "--release", release_dir, "--trust", KEY_ID, "--json"))
    assert report["trust"] == {"given_root": None, "pinned_key": KEY_ID, "signed_by": KEY_ID, "handovers": [],
                               "log_root": root, "text": by_key.splitlines()[-1][len("VERIFIED: "):]}
    assert set(report["notes"]) == {"reproducibility_state", "storage_state"}
    summary = (release_dir / "summary.txt").read_text()
    assert "NotEvaluated" not in summary and "proof_log not evaluated: the release is not anchored yet" in summary


# --- release folders in a delivery ----------------------------------------------------------


def test_release_folders_in_a_delivery_are_passed_over_and_named(released, tmp_path):
    folder, release_dir, _ = released
    # Earlier releases kept beside the data, and the publisher's receipts of one.
    shutil.copytree(release_dir, folder / "survey-1.release")
    shutil.copytree(release_dir, folder / "archive" / "older")
    (folder / "survey-1.release.receipts.jsonl").write_text("{}\n")
    done = run("verify-release", folder, "--release", release_dir, "--trust", KEY_ID)
    assert done.returncode == EXIT_OK, done.stdout
    assert "  passed over  archive/older/: a release's documents" in done.stdout
    assert "  passed over  survey-1.release/: a release's documents" in done.stdout
    report = json.loads(ok("verify-release", folder, "--release", release_dir, "--trust", KEY_ID, "--json"))
    assert [p["path"] for p in report["passed_over"]] == ["archive/older", "survey-1.release"]
    # Anything besides a release's documents makes it a folder of data: every file of it is
    # then extra, the documents among them.
    (folder / "survey-1.release" / "payload.bin").write_bytes(b"x")
    (folder / "notes.release").mkdir()
    (folder / "notes.release" / "bundle.json").write_text("{}")
    done = run("verify-release", folder, "--release", release_dir, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED
    extras = {line.split()[1].rstrip(":") for line in done.stdout.splitlines() if line.startswith("  extra")}
    assert {"survey-1.release/payload.bin", "survey-1.release/bundle.json", "notes.release/bundle.json"} <= extras
    assert "passed over  survey-1.release/" not in done.stdout


def test_a_statement_in_a_folder_of_the_delivery_leaves_only_itself_out(released):
    folder, release_dir, _ = released
    sub = folder / "sub"
    sub.mkdir()
    shutil.copy(release_dir / STATEMENT, sub / STATEMENT)
    (sub / "intruder.exe").write_bytes(b"MZ")
    done = run("verify-release", folder, "--statement", sub / STATEMENT, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED
    assert "  extra        sub/intruder.exe: not in the listing" in done.stdout
    assert f"sub/{STATEMENT}" not in done.stdout


# --- the release line of a package ----------------------------------------------------------


def rewrite(package: dict, field: str, value) -> dict:
    changed = json.loads(json.dumps(package))
    changed[field] = value
    return changed


@pytest.fixture
def two_lines(tmp_path):
    """Key A releases line "other" and hands it to key B from version 2; B releases
    "other" 2, and also a line "survey" of its own that A never handed over."""
    folder = tmp_path / "data"
    (folder / "f.bin").parent.mkdir(parents=True)
    (folder / "f.bin").write_bytes(os.urandom(2000))
    a, b = key_file(tmp_path, KEY, "a.key"), key_file(tmp_path, OTHER_KEY, "b.key")
    common = ["--issued-at", "2026-12-10T00:00:00Z"]
    ok("release", folder, "--dataset", "other", "--version", "1", "--key", a, "--out", tmp_path / "other-1", *common)
    ok("handover", tmp_path / "other-1", "--key", a, "--to", OTHER_ID, "--effective-from", "2",
       "--at", "2026-12-11T00:00:00Z", "--out", tmp_path / "h.json")
    ok("release", folder, "--dataset", "other", "--version", "2", "--key", b, "--previous", tmp_path / "other-1",
       "--handover", tmp_path / "h.json", "--out", tmp_path / "other-2", "--issued-at", "2026-12-12T00:00:00Z")
    ok("release", folder, "--dataset", "survey", "--version", "2", "--key", b, "--out", tmp_path / "survey-2",
       "--issued-at", "2026-12-12T00:00:00Z")
    for name in ("other-2", "survey-2"):
        ok("deliver", tmp_path / name, folder / "f.bin", "--out", tmp_path / f"{name}.proof.json")
    return folder, tmp_path


def check_package(tmp_path, folder, package: dict, *trust):
    path = tmp_path / "checked.proof.json"
    path.write_text(json.dumps(package))
    return run("verify", path, "--artifact", folder / "f.bin", *trust)


def test_a_package_relabelled_into_a_handed_over_line_is_refused(two_lines):
    folder, tmp_path = two_lines
    handed = json.loads((tmp_path / "other-2.proof.json").read_text())
    done = run("verify", tmp_path / "other-2.proof.json", "--artifact", folder / "f.bin", "--trust", KEY_ID)
    assert done.returncode == EXIT_OK, done.stdout
    assert done.stdout.splitlines()[0] == "f.bin of other 2"
    assert done.stdout.splitlines()[-1].startswith(f"VERIFIED: signed by {OTHER_ID}, handed over from your pinned key "
                                                   f"{KEY_ID} on 2026-12-11T00:00:00Z (from version 2)")
    own = json.loads((tmp_path / "survey-2.proof.json").read_text())
    relabelled = dict(own, dataset_id="other", key_handovers=handed["key_handovers"])
    done = check_package(tmp_path, folder, relabelled, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED, done.stdout
    assert "the package calls its release other 2, but its checkpoint commits to survey 2" in done.stdout
    assert "file             not checked" in done.stdout


PACKAGE_REWRITES = {
    "dataset": lambda p, o: rewrite(p, "dataset_id", "survey"),
    "version": lambda p, o: rewrite(p, "dataset_version", "3"),
    "both": lambda p, o: dict(p, dataset_id="x", dataset_version="1"),
    "path": lambda p, o: rewrite(p, "source_uri", "g.bin"),
    "entry": lambda p, o: rewrite(p, "listing_range", p["listing_range"].replace(
        json.loads(p["listing_range"])["content_hash"], "00" * 32)),
    "hand-overs dropped": lambda p, o: rewrite(p, "key_handovers", []),
    "hand-over of another line": lambda p, o: rewrite(p, "key_handovers", [handover_signed_by(
        KEY, "survey", OTHER_ID, "2", "2026-12-11T00:00:00Z")]),
    "hand-over from a later version": lambda p, o: rewrite(p, "key_handovers", [handover_signed_by(
        KEY, "other", OTHER_ID, "3", "2026-12-11T00:00:00Z")]),
    "hand-over by another key": lambda p, o: rewrite(p, "key_handovers", [handover_signed_by(
        OTHER_KEY, "other", OTHER_ID, "2", "2026-12-11T00:00:00Z", KEY_ID)]),
    "hand-over twice": lambda p, o: rewrite(p, "key_handovers", p["key_handovers"] * 2),
    "the other release's checkpoint": lambda p, o: rewrite(p, "delivery_proof_package", o["delivery_proof_package"]),
    "a listing head of another line": lambda p, o: dict(p, listing_head='{"dataset_id":"x","dataset_version":"1",'
                                                                        '"source_files":[',
                                                        listing_head_proof_base64=""),
}


@pytest.mark.parametrize("case", PACKAGE_REWRITES)
def test_rewriting_any_unsigned_field_of_a_package_never_verifies(two_lines, case):
    folder, tmp_path = two_lines
    package = json.loads((tmp_path / "other-2.proof.json").read_text())
    other = json.loads((tmp_path / "survey-2.proof.json").read_text())
    done = check_package(tmp_path, folder, PACKAGE_REWRITES[case](package, other), "--trust", KEY_ID)
    assert done.returncode in (EXIT_CHECK_FAILED, EXIT_CANNOT_RUN), (case, done.stdout)
    assert not done.stdout or done.stdout.splitlines()[-1] == "NOT VERIFIED", (case, done.stdout)


def test_a_package_of_a_release_whose_checkpoint_names_no_line_proves_it_by_the_listing_head(tmp_path):
    """Releases made before checkpoints named their line: the package carries the
    listing's head with its proof, and nothing beside it decides the line."""
    entries = [{"source_uri": f"f{i}.bin", "content_hash": f"{i:064x}", "byte_length": i, "observed_mtime": None}
               for i in range(2000)]
    made = sources.build_release(entries, "old", "7", KEY, issued_at=ISSUED_AT)
    bundle = json.loads(made.bundle)
    # As such a release was made: the listing artifact without its reference and hash.
    for artifact in bundle["checkpoint_manifest"]["published_artifacts"]:
        artifact.update(content_descriptor_ref=None, content_descriptor_hash=None)
    common = {"artifact_id": "files.json", "artifact_ref": "release://old/7/files.json",
              "content_root_hash": _core.blake3_hash(made.listing.encode()).hex(), "media_type": "application/json"}
    manifest = json.loads(_core.build_checkpoint_manifest_json(
        "release", ISSUED_AT[:7], json.dumps([dict(common, content_descriptor_ref=None, content_descriptor_hash=None)]),
        bundle["checkpoint_manifest"]["lineage_refs"], [], None))
    manifest["checkpoint_signature_bundle"] = [sign_checkpoint(manifest)]
    bundle["checkpoint_manifest"] = manifest
    old_bundle = json.dumps(bundle)
    package = json.loads(_core.release_file_package_json(old_bundle, made.listing, "f1500.bin"))
    assert package["listing_head"] == '{"dataset_id":"old","dataset_version":"7","source_files":['
    root = manifest["checkpoint_log_root_hash"]

    def report(p):
        return json.loads(_core.verify_package_report_json(json.dumps(p), None, root))

    checked = report(package)
    states = {r["name"]: r["state"] for r in checked["states"]}
    assert checked["release"] == "old 7", checked["reasons"]
    assert states["signature_state"] == states["listing_state"] == states["checkpoint_state"] == "Passed"
    for changed in (dict(package, dataset_id="new"),
                    dict(package, listing_head=package["listing_head"].replace('"7"', '"8"')),
                    dict(package, dataset_version="8", listing_head=package["listing_head"].replace('"7"', '"8"'))):
        assert report(changed)["states"][6] == {"name": "listing_state", "state": "Failed"}
    # Without its head, a package proves no line: none is reported, and no hand-over of
    # any line is followed for it.
    headless = {k: v for k, v in package.items() if not k.startswith("listing_head")}
    assert report(headless)["release"] == ""


def sign_checkpoint(manifest: dict) -> str:
    """An attestation of the checkpoint manifest by KEY, signed with PyNaCl over the
    manifest's canonical payload (its JSON with the signature bundle emptied)."""
    import nacl.signing

    signer = nacl.signing.SigningKey(bytes.fromhex(KEY))
    payload = json.dumps(dict(manifest, checkpoint_signature_bundle=[]), separators=(",", ":"),
                         ensure_ascii=False).encode()
    return json.dumps({"signer_id": KEY_ID, "key_id": KEY_ID, "signature": signer.sign(payload).signature.hex(),
                       "signed_at": ISSUED_AT}, separators=(",", ":"))


# --- statements -----------------------------------------------------------------------------


STATEMENT_REWRITES = {
    "dataset": (b'"datasetId":"survey"', b'"datasetId":"other"'),
    "version": (b'"datasetVersion":"1"', b'"datasetVersion":"2"'),
    "a subject's path": (b'"name":"tables/t.csv"', b'"name":"tables/u.csv"'),
}


@pytest.mark.parametrize("case", STATEMENT_REWRITES)
def test_rewriting_a_statement_never_verifies(released, tmp_path, case):
    import base64

    folder, release_dir, _ = released
    envelope = json.loads((release_dir / STATEMENT).read_text())
    body = base64.b64decode(envelope["payload"])
    before, after = STATEMENT_REWRITES[case]
    assert before in body
    envelope["payload"] = base64.b64encode(body.replace(before, after)).decode()
    forged = tmp_path / "forged.intoto.jsonl"
    forged.write_text(json.dumps(envelope) + "\n")
    done = run("verify-release", folder, "--statement", forged, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED and "files checked" not in done.stdout, done.stdout
    # Re-signed by another key, it is still not the pinned key's.
    forged.write_text(signed_line(body.replace(before, after), OTHER_KEY))
    done = run("verify-release", folder, "--statement", forged, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED and "files checked" not in done.stdout, done.stdout


def test_the_hand_overs_beside_a_statement_cannot_be_rewritten(two_lines):
    folder, tmp_path = two_lines
    statement = tmp_path / "other-2" / STATEMENT
    handovers = tmp_path / "other-2" / "handovers.json"
    done = run("verify-release", folder, "--statement", statement, "--trust", KEY_ID)
    assert done.returncode == EXIT_OK and f"handed over from your pinned key {KEY_ID}" in done.stdout, done.stdout
    original = json.loads(handovers.read_text())
    for rewritten in ([],
                      [handover_signed_by(KEY, "survey", OTHER_ID, "2", "2026-12-11T00:00:00Z")],
                      [handover_signed_by(KEY, "other", OTHER_ID, "3", "2026-12-11T00:00:00Z")],
                      [dict(original[0], effective_from="1")]):
        handovers.write_text(json.dumps(rewritten))
        done = run("verify-release", folder, "--statement", statement, "--trust", KEY_ID)
        assert done.returncode == EXIT_CHECK_FAILED and "files checked" not in done.stdout, (rewritten, done.stdout)
