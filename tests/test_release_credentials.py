"""Content Credentials in every release: `release --c2pa CHAIN` gives each file a sidecar
C2PA manifest signed by the release key, which the C2PA SDK itself (c2pa-python, the
independent validator here) finds Trusted with the publisher's root as its only anchor;
each manifest is committed to by the file's listing entry; `verify-release` and `verify`
with `--c2pa-anchor` judge them, and never pass on nothing, on another root, on a changed
byte or on a manifest that is not the committed one."""

import json
import os
import subprocess
import sys
import textwrap

import c2pa
import pytest

import kestrum
from kestrum import _core, credentials
from peak_memory import run_with_peak
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, EXIT_OK, kestrum_command, ok, run
from test_credentials import CREATION, CountingListener, c2pa_context, media, without_sdk


def sdk_check(asset, sidecar, anchor):
    """The SDK's own verdict on a file and its sidecar: state, failure codes, actions."""
    with open(asset, "rb") as stream:
        reader = c2pa.Reader("application/octet-stream", stream, sidecar.read_bytes(), c2pa_context(anchor))
        store = json.loads(reader.json())
        results = reader.get_validation_results() or {}
        state = reader.get_validation_state()
    active = store["manifests"][store["active_manifest"]]
    actions = [a for x in active["assertions"] if x["label"].startswith("c2pa.actions") for a in x["data"]["actions"]]
    return state, [f["code"] for f in results.get("activeManifest", {}).get("failure", [])], actions, active


@pytest.fixture
def publisher(tmp_path):
    """A root CA, a release key and its certificate chain."""
    ok("credentials", "root", "--name", "Example News root", "--key-out", tmp_path / "root.key", "--cert-out",
       tmp_path / "root.pem")
    ok("keygen", "--out", tmp_path / "release.key")
    ok("credentials", "issue", "--root", tmp_path / "root.pem", "--root-key", tmp_path / "root.key", "--key",
       tmp_path / "release.key.pub", "--name", "Example releases", "--out", tmp_path / "chain.pem")
    return tmp_path / "root.pem", tmp_path / "release.key", tmp_path / "chain.pem"


@pytest.fixture
def dataset(tmp_path, publisher):
    """Media of each format the SDK embeds manifests in, credentialed copies of some of
    them (a manifest inside), a CSV and a binary, in nested folders."""
    _, key, chain = publisher
    (tmp_path / "survey").mkdir()
    originals = media(tmp_path / "survey" / "media")
    copies = tmp_path / "survey" / "credentialed"
    copies.mkdir()
    for path in originals:
        if path.suffix in (".png", ".jpg", ".wav", ".pdf", ".mp4"):
            ok("credentials", "embed", path, "--out", copies / path.name, "--key", key, "--chain", chain)
    (tmp_path / "survey" / "table.csv").write_text("station,reading\nA,1\nB,2\n")
    (tmp_path / "survey" / "blob.bin").write_bytes(os.urandom(3000))
    return tmp_path / "survey"


def released(tmp_path, dataset, publisher, *extra, version="1", out=None):
    _, key, chain = publisher
    out = out or tmp_path / f"survey-{version}.release"
    said = ok("release", dataset, "--dataset", "survey", "--version", version, "--key", key, "--c2pa", chain,
              "--out", out, *extra)
    return out, said


def test_every_file_of_a_release_gets_a_manifest_the_sdk_trusts_and_the_checkpoint_commits_to(tmp_path, dataset,
                                                                                                 publisher):
    root, key, chain = publisher
    release, said = released(tmp_path, dataset, publisher)
    files = sorted(p.relative_to(dataset).as_posix() for p in dataset.rglob("*") if p.is_file())
    assert f"credentials      {len(files)} C2PA manifests in c2pa/ (0 kept" in said
    listing = json.loads((release / "files.json").read_text())
    assert [e["source_uri"] for e in listing["source_files"]] == files
    opened = 0
    for entry in listing["source_files"]:
        path = entry["source_uri"]
        sidecar = release / "c2pa" / f"{path}.c2pa"
        # The entry names the manifest and commits to its bytes.
        assert entry["c2pa_manifest_ref"] == f"c2pa/{path}.c2pa"
        assert entry["c2pa_manifest_hash"] == _core.blake3_hash(sidecar.read_bytes()).hex()
        state, failures, actions, active = sdk_check(dataset / path, sidecar, root)
        assert (state, failures) == ("Trusted", []), path
        names = [a["action"] for a in actions]
        released_action = next(a for a in actions if a["action"] == "kestrum.released")
        assert released_action["parameters"] == {"dataset": "survey", "version": "1",
                                                 "checkpoint": "checkpoint://survey/1/release"}
        assert {"title": "manifest://survey/1", "relationship": "inputTo"}.items() <= \
            next(i for i in active["ingredients"] if i["relationship"] == "inputTo").items()
        if path.startswith("credentialed/"):
            # A file that carries a manifest of its own was opened: that manifest is its parent.
            assert names == ["c2pa.opened", "kestrum.released"], path
            assert any(i["relationship"] == "parentOf" for i in active["ingredients"])
            opened += 1
        else:
            assert names == ["c2pa.created", "kestrum.released"], path
            assert actions[0]["digitalSourceType"] == CREATION
    assert opened == 5
    # The embedded copies still validate on their own, as released.
    for copy in (dataset / "credentialed").iterdir():
        with open(copy, "rb") as stream:
            assert c2pa.Reader(copy.suffix[1:], stream, None, c2pa_context(root)).get_validation_state() == "Trusted"
    # The statement carries every file's SHA-256, which is what each manifest's data hash binds.
    said = ok("verify-release", dataset, "--release", release, "--trust", tmp_path / "release.key.pub",
              "--c2pa-anchor", root)
    assert "  credentials      Passed" in said and said.rstrip().splitlines()[-1].startswith("VERIFIED")
    check = kestrum.verify_release(dataset, release, trust=tmp_path / "release.key.pub", c2pa_anchor=root)
    assert check.verified and check.area("credentials").passed
    assert kestrum.Release.open(release).manifests == len(files)


def test_a_changed_byte_another_root_or_another_manifest_never_passes_and_each_file_is_named(tmp_path, dataset,
                                                                                               publisher):
    root, key, chain = publisher
    release, _ = released(tmp_path, dataset, publisher)
    trust = ("--trust", tmp_path / "release.key.pub")
    ok("credentials", "root", "--name", "Other root", "--key-out", tmp_path / "other.key", "--cert-out",
       tmp_path / "other.pem")
    table = dataset / "table.csv"
    original = table.read_bytes()

    def findings(*extra, code=EXIT_CHECK_FAILED):
        done = run("verify-release", dataset, "--release", release, *trust, *extra)
        assert done.returncode == code, done.stdout + done.stderr
        # Finding lines (the area's own row is wider).
        return [line.strip() for line in done.stdout.splitlines()
                if line.startswith("  credentials  ") and not line.startswith("  credentials      ")]

    # Another publisher's root vouches for nothing here: every file is named, with the SDK's code.
    named = findings("--c2pa-anchor", tmp_path / "other.pem")
    assert len(named) == sum(1 for p in dataset.rglob("*") if p.is_file())
    assert all("Valid, not Trusted (signingCredential.untrusted)" in line for line in named)
    # One byte changed: the file is named twice, by kestrum and by the SDK's data hash.
    table.write_bytes(original[:-1] + b"3")
    state, failures, _, _ = sdk_check(table, release / "c2pa" / "table.csv.c2pa", root)
    assert state == "Invalid" and "assertion.dataHash.mismatch" in failures
    done = run("verify-release", dataset, "--release", release, *trust, "--c2pa-anchor", root)
    assert done.returncode == EXIT_CHECK_FAILED
    assert "  changed      table.csv:" in done.stdout
    assert "credentials  table.csv: the C2PA SDK found its manifest Invalid, not Trusted " \
           "(assertion.dataHash.mismatch)" in done.stdout
    table.write_bytes(original)
    # A manifest swapped for another (valid, trusted, but for other bytes) is not the committed one.
    sidecar = release / "c2pa" / "table.csv.c2pa"
    kept = sidecar.read_bytes()
    sidecar.write_bytes((release / "c2pa" / "blob.bin.c2pa").read_bytes())
    assert any("table.csv: its C2PA manifest c2pa/table.csv.c2pa is not the one the release commits to" in line
               for line in findings("--c2pa-anchor", root))
    sidecar.unlink()
    assert any("table.csv: its C2PA manifest c2pa/table.csv.c2pa:" in line and "is missing" in line
               for line in findings("--c2pa-anchor", root))
    sidecar.write_bytes(kept)
    assert findings("--c2pa-anchor", root, code=EXIT_OK) == []
    # A release that does not verify has no credentials judged.
    check = kestrum.verify_release(dataset, release, root="00" * 32, c2pa_anchor=root)
    assert not check.verified and check.area("credentials").state == "NotEvaluated"


def test_checking_credentials_of_nothing_or_against_no_anchor_is_refused(tmp_path, dataset, publisher):
    root, key, _ = publisher
    plain = tmp_path / "plain.release"
    ok("release", dataset, "--dataset", "survey", "--version", "1", "--key", key, "--out", plain)
    (tmp_path / "junk.pem").write_text("not a certificate\n")
    cases = {
        "a release without manifests": ([dataset, "--release", plain, "--c2pa-anchor", root],
                                        "the release gives its files no Content Credentials"),
        "an anchor that is no certificate": ([dataset, "--release", plain, "--c2pa-anchor", tmp_path / "junk.pem"],
                                             "junk.pem is not a PEM certificate"),
        "a missing anchor": ([dataset, "--release", plain, "--c2pa-anchor", tmp_path / "none.pem"],
                             "cannot read the C2PA trust anchor"),
        "a statement": ([dataset, "--statement", plain / "release.intoto.jsonl", "--c2pa-anchor", root],
                        "use it with --release"),
    }
    for case, (args, reason) in cases.items():
        done = run("verify-release", *args, "--trust", tmp_path / "release.key.pub")
        assert done.returncode == EXIT_CANNOT_RUN, case
        assert done.stderr.count("\n") == 1 and reason in done.stderr, (case, done.stderr)
    # A file whose release gives it no manifest fails its credentials (the entry names none).
    ok("deliver", plain, dataset / "table.csv", "--out", tmp_path / "table.proof.json")
    credentialed, _ = released(tmp_path, dataset, publisher)
    (tmp_path / "table.csv.c2pa").write_bytes((credentialed / "c2pa" / "table.csv.c2pa").read_bytes())
    check = kestrum.verify(tmp_path / "table.proof.json", dataset / "table.csv", trust=tmp_path / "release.key.pub",
                           c2pa_anchor=root, c2pa_manifest=tmp_path / "table.csv.c2pa")
    assert not check.verified and check.area("file").passed and check.area("credentials").state == "Failed"
    assert "table.csv: the release gives this file no Content Credentials" in check.reasons


def test_one_delivered_file_is_checked_with_its_sidecar(tmp_path, dataset, publisher):
    root, key, _ = publisher
    release, _ = released(tmp_path, dataset, publisher)
    picture = dataset / "media" / "picture.png"
    package = tmp_path / "picture.proof.json"
    ok("deliver", release, picture, "--out", package)
    delivered = tmp_path / "delivered"
    delivered.mkdir()
    (delivered / "picture.png").write_bytes(picture.read_bytes())
    (delivered / "picture.png.c2pa").write_bytes((release / "c2pa" / "media" / "picture.png.c2pa").read_bytes())
    trust = ("--trust", tmp_path / "release.key.pub")
    # The sidecar beside the file, by C2PA's naming, is found by default.
    said = ok("verify", package, "--artifact", delivered / "picture.png", *trust, "--c2pa-anchor", root)
    assert "  credentials      Passed" in said and said.rstrip().splitlines()[-1].startswith("VERIFIED")
    done = run("verify", package, "--artifact", delivered / "picture.png", *trust, "--c2pa-anchor", root,
               "--c2pa-manifest", release / "c2pa" / "table.csv.c2pa")
    assert done.returncode == EXIT_CHECK_FAILED and "is not the one the release commits to" in done.stdout
    # A range's bytes are not the file its manifest binds; a file far away is not read here.
    ok("deliver", release, picture, "--range", "0:10", "--out", tmp_path / "range.proof.json")
    (tmp_path / "range.bin").write_bytes(picture.read_bytes()[:10])
    refusals = {
        "a range": (["verify", tmp_path / "range.proof.json", "--artifact", tmp_path / "range.bin", *trust,
                     "--c2pa-anchor", root, "--c2pa-manifest", delivered / "picture.png.c2pa"],
                    "a range of a file is not what its C2PA manifest binds"),
        "no file": (["verify", package, *trust, "--c2pa-anchor", root], "give artifact= a local file"),
        "a manifest without an anchor": (["verify", package, "--artifact", delivered / "picture.png", *trust,
                                          "--c2pa-manifest", delivered / "picture.png.c2pa"],
                                         "give c2pa_anchor= too"),
    }
    for case, (args, reason) in refusals.items():
        done = run(*args)
        assert done.returncode == EXIT_CANNOT_RUN, case
        assert done.stderr.count("\n") == 1 and reason in done.stderr, (case, done.stderr)


def test_a_continuing_release_keeps_the_manifests_of_unchanged_files_that_the_same_certificate_signed(
        tmp_path, dataset, publisher):
    root, key, chain = publisher
    first, _ = released(tmp_path, dataset, publisher)
    (dataset / "table.csv").write_text("station,reading\nA,9\n")
    second, said = released(tmp_path, dataset, publisher, "--previous", first, version="2")
    files = sorted(p.relative_to(dataset).as_posix() for p in dataset.rglob("*") if p.is_file())
    assert f"{len(files)} C2PA manifests in c2pa/ ({len(files) - 1} kept from the previous release)" in said
    for path in files:
        before, after = first / "c2pa" / f"{path}.c2pa", second / "c2pa" / f"{path}.c2pa"
        assert (before.read_bytes() == after.read_bytes()) == (path != "table.csv"), path
        assert sdk_check(dataset / path, after, root)[0] == "Trusted"
    ok("verify-release", dataset, "--release", second, "--trust", tmp_path / "release.key.pub", "--c2pa-anchor", root)
    # A new certificate for the key: every manifest is signed again, by it.
    ok("credentials", "issue", "--root", root, "--root-key", tmp_path / "root.key", "--key",
       tmp_path / "release.key.pub", "--name", "Example releases 2028", "--out", tmp_path / "chain-2.pem")
    third = tmp_path / "survey-3.release"
    said = ok("release", dataset, "--dataset", "survey", "--version", "3", "--key", key, "--c2pa",
              tmp_path / "chain-2.pem", "--previous", second, "--out", third)
    assert "(0 kept from the previous release)" in said
    assert sdk_check(dataset / "blob.bin", third / "c2pa" / "blob.bin.c2pa", root)[3]["signature_info"][
        "common_name"] == "Example releases 2028"


def test_a_token_key_signs_the_manifests_of_a_release(tmp_path, token):
    ok("credentials", "root", "--name", "Token root", "--key-out", tmp_path / "root.key", "--cert-out",
       tmp_path / "root.pem")
    uri = token.uri("release")
    ok("keygen", "--key", uri, "--out", tmp_path / "release.pub")
    ok("credentials", "issue", "--root", tmp_path / "root.pem", "--root-key", tmp_path / "root.key", "--key", uri,
       "--name", "Token releases", "--out", tmp_path / "chain.pem")
    data = tmp_path / "data"
    data.mkdir()
    (data / "a.csv").write_text("a,b\n1,2\n")
    ok("release", data, "--dataset", "d", "--version", "1", "--key", uri, "--c2pa", tmp_path / "chain.pem", "--out",
       tmp_path / "d.release")
    assert sdk_check(data / "a.csv", tmp_path / "d.release" / "c2pa" / "a.csv.c2pa", tmp_path / "root.pem")[0] == \
        "Trusted"
    ok("verify-release", data, "--release", tmp_path / "d.release", "--trust", tmp_path / "release.pub",
       "--c2pa-anchor", tmp_path / "root.pem")


def test_a_release_with_credentials_that_cannot_be_made_says_why_and_writes_nothing(tmp_path, dataset, publisher):
    root, key, chain = publisher
    ok("keygen", "--out", tmp_path / "other.key")
    cases = {
        "a chain for another key": (["--key", tmp_path / "other.key", "--c2pa", chain], "certifies key"),
        "no chain": (["--key", key, "--c2pa", tmp_path / "none.pem"], "none.pem"),
        "a root key as chain": (["--key", key, "--c2pa", tmp_path / "root.key"], "is not a certificate chain"),
    }
    for case, (args, reason) in cases.items():
        done = run("release", dataset, "--dataset", "survey", "--version", "1", *args, "--out", tmp_path / "r")
        assert done.returncode == EXIT_CANNOT_RUN, case
        assert done.stderr.count("\n") == 1 and reason in done.stderr, (case, done.stderr)
        assert not (tmp_path / "r").exists() and not list(tmp_path.glob(".r.partial-*"))
    # Without the SDK installed, the release says how to install it.
    done = without_sdk("release", dataset, "--dataset", "survey", "--version", "1", "--key", key, "--c2pa", chain,
                       "--out", tmp_path / "r")
    assert done.returncode == EXIT_CANNOT_RUN
    assert done.stderr == "kestrum release: Content Credentials need the C2PA SDK: pip install 'kestrum[c2pa]'\n"
    assert not (tmp_path / "r").exists()


def test_an_asset_naming_a_remote_manifest_makes_no_connection_when_released_or_checked(tmp_path, publisher):
    root, key, chain = publisher
    listener = CountingListener()
    try:
        url = f"http://127.0.0.1:{listener.socket.getsockname()[1]}/manifest.c2pa"
        data = tmp_path / "remote"
        picture = next(p for p in media(tmp_path / "media") if p.name == "picture.png")
        signer = credentials.signer_for(kestrum.Key.load(key), chain.read_text())
        builder = c2pa.Builder({"claim_generator_info": [{"name": "test", "version": "1"}], "title": "remote",
                                "assertions": [{"label": "c2pa.actions.v2", "data": {"actions": [
                                    {"action": "c2pa.created", "digitalSourceType": CREATION}]}}]})
        builder.set_no_embed()
        builder.set_remote_url(url)
        data.mkdir()
        with open(picture, "rb") as source, open(data / "remote.png", "wb") as target:
            builder.sign(signer, "png", source, target)
        release = tmp_path / "remote.release"
        ok("release", data, "--dataset", "remote", "--version", "1", "--key", key, "--c2pa", chain, "--out", release)
        ok("verify-release", data, "--release", release, "--trust", tmp_path / "release.key.pub", "--c2pa-anchor", root)
        ok("deliver", release, data / "remote.png", "--out", tmp_path / "p.json")
        ok("verify", tmp_path / "p.json", "--artifact", data / "remote.png", "--trust", tmp_path / "release.key.pub",
           "--c2pa-anchor", root, "--c2pa-manifest", release / "c2pa" / "remote.png.c2pa")
        assert listener.counted() == 0
    finally:
        listener.close()


def test_sidecars_for_a_gigabyte_file_take_bounded_memory(tmp_path, publisher):
    root, key, chain = publisher
    data = tmp_path / "large"
    data.mkdir()
    with open(data / "capture.bin", "wb") as f:
        f.truncate(1 << 30)
        f.seek((1 << 30) - 1)
        f.write(b"\x01")
    release = tmp_path / "large.release"
    done, peak_kib = run_with_peak([*kestrum_command(), "release", data, "--dataset", "large", "--version", "1",
                                    "--key", key, "--c2pa", chain, "--out", release])
    assert done.returncode == 0, done.stderr
    assert peak_kib < 300 * 1024, f"peak {peak_kib} KiB"
    # The SDK finds the manifest Trusted over the whole gigabyte (in a process of its own:
    # it reads the file in pieces of 256 MiB).
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_release_credentials import sdk_check
        from pathlib import Path
        print(sdk_check(Path({str(data / 'capture.bin')!r}), Path({str(release / 'c2pa' / 'capture.bin.c2pa')!r}),
                        Path({str(root)!r}))[:2])
    """)
    checked = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert checked.stdout.strip() == "('Trusted', [])", checked.stderr


def test_a_delivered_folder_holding_the_release_passes_it_over_and_publish_sends_the_manifests(tmp_path, dataset,
                                                                                                 publisher, bucket):
    root, key, chain = publisher
    release, _ = released(tmp_path, dataset, publisher, out=dataset / "survey-1.release")
    check = kestrum.verify_release(dataset, release, trust=tmp_path / "release.key.pub", c2pa_anchor=root)
    assert check.verified and [f.path for f in check.passed_over] == ["survey-1.release"]
    from kestrum import buckets

    published = buckets.publish(release, f"s3://{bucket}/survey", files=dataset, layout="paths")
    files = len(json.loads((release / "files.json").read_text())["source_files"])
    assert published.manifests == files
    import fsspec

    fs = fsspec.filesystem("s3")
    sidecar = fs.cat_file(f"{bucket}/survey/survey-1.release/c2pa/table.csv.c2pa")
    assert sidecar == (release / "c2pa" / "table.csv.c2pa").read_bytes()
    # The bucket's copy of the prefix passes the release folder over too.
    check = kestrum.verify_release(f"s3://{bucket}/survey", f"s3://{bucket}/survey/survey-1.release",
                                   trust=tmp_path / "release.key.pub")
    assert check.verified and [f.path for f in check.passed_over] == ["survey-1.release"]
