"""Releases too large to hold: `kestrum release` streams its documents as the files are
hashed, and `verify-release` reads a local release as streams beside one walk of the
folder. Both must say exactly what the whole-text forms say: the same document bytes as
the library's in-memory writer, and the same verdict, finding for finding, as the check
that reads the whole listing, whatever was done to the folder."""

import json
import os
import random
import shutil
import time

import pytest

from kestrum import _core, sources

from test_cli import ok

ISSUED_AT = "2026-11-02T10:00:00Z"
# Names whose byte order differs from a naive walk's and from a locale's.
TRICKY = ["a.b", "a/b", "a/b.c", "a0", "a-", "ab/c", "ab.c", "ab0", "A", "B/a", "Z", "z", "été", "€/x", "sp ace",
          'quo"te', "back\\slash", "deep/er/and/deeper/f", "deep/er/and/deeper.f", "deep/er0", "L" * 200 + "/" + "n" * 200]


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """A folder of a few thousand files with tricky names, a key, and its release."""
    root = tmp_path_factory.mktemp("streamed")
    folder = root / "data"
    rng = random.Random(5)
    names = TRICKY + [f"d{i % 31}/f{i * 7919 % 10007}{'.bin' if i % 3 else ''}" for i in range(3000)]
    for name in names:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(rng.randrange(0, 300)))
    key = root / "k.key"
    ok("keygen", "--out", key)
    time.sleep(2.2)  # the files' times older than the racy window: a continued release reuses them
    release = root / "data.release"
    ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key, "--out", release,
       "--issued-at", ISSUED_AT)
    return {"root": root, "folder": folder, "key": key, "release": release}


@pytest.mark.parametrize("sha256", [False, True], ids=["blake3", "with-sha256"])
def test_a_release_writes_the_documents_the_library_makes(published, tmp_path, sha256):
    out = tmp_path / "streamed.release"
    ok("release", published["folder"], "--dataset", "survey", "--version", "1", "--key", published["key"],
       "--out", out, "--issued-at", ISSUED_AT, *(["--sha256"] if sha256 else []))
    walk = sources.walk_folder(str(published["folder"]), num_threads=2, sha256=sha256)
    made = sources.build_release(walk.entries, "survey", "1", _core.signing_key_from_file(str(published["key"])),
                                 issued_at=ISSUED_AT, walk=walk, origin_label="kestrum release of data")
    assert (out / "files.json").read_text() == made.listing
    assert (out / "bundle.json").read_text() == made.bundle
    assert (out / "release.intoto.jsonl").read_text() == made.statement
    # The file state differs only in when the walk ran (and so its signature).
    streamed, whole = json.loads((out / "file-state.json").read_text()), json.loads(made.state)
    assert streamed["files"] == whole["files"] and streamed["listing_root"] == whole["listing_root"]
    assert len(streamed["files"]) == len(TRICKY) + 3000


def _symlink(path, target):
    path.unlink()
    path.symlink_to(target)


def _release_inside(folder, release):
    shutil.copytree(release, folder / "copy.release")


DAMAGES = {
    "untouched": lambda f, r: None,
    "changed": lambda f, r: (f / "a/b").write_bytes(b"other bytes"),
    "missing": lambda f, r: (f / "ab.c").unlink(),
    "missing folder": lambda f, r: shutil.rmtree(f / "deep"),
    "extra": lambda f, r: (f / "a/zz-new").write_bytes(b"new"),
    "extra link": lambda f, r: (f / "link-extra").symlink_to("a.b"),
    "listed file now a link": lambda f, r: _symlink(f / "z", "a.b"),
    "listed folder now a link": lambda f, r: (shutil.rmtree(f / "B"), (f / "B").symlink_to("deep")),
    "fifo in place of a file": lambda f, r: ((f / "A").unlink(), os.mkfifo(f / "A")),
    "extra fifo": lambda f, r: os.mkfifo(f / "pipe"),
    "a release folder inside": _release_inside,
    "unreadable file": lambda f, r: os.chmod(f / "Z", 0),
}


def _both(folder, release, options):
    bundle, listing = release / "bundle.json", release / "files.json"
    outcomes = []
    for call in (lambda: _core.verify_release_folder_files_json(str(folder), str(bundle), str(listing), options, 3),
                 lambda: _core.verify_release_folder_json(str(folder), bundle.read_text(), listing.read_text(),
                                                          options, 3)):
        try:
            outcomes.append(json.loads(call()))
        except ValueError as error:
            outcomes.append(str(error))
    return outcomes


def _options(release, **changes):
    root = json.loads((release / "bundle.json").read_text())["checkpoint_manifest"]["checkpoint_log_root_hash"]
    options = {"trusted_root": root, "only": [], "allow_extra": False, "exclude": []}
    options.update(changes)
    return json.dumps(options)


@pytest.mark.parametrize("damage", DAMAGES)
def test_the_streamed_check_says_what_the_whole_text_check_says(published, tmp_path, damage):
    folder = tmp_path / "delivered"
    shutil.copytree(published["folder"], folder, symlinks=True)
    DAMAGES[damage](folder, published["release"])
    try:
        for changes in ({}, {"allow_extra": True}, {"only": ["a", "d1*"]}, {"only": ["deep/"], "exclude": ["a"]}):
            streamed, whole = _both(folder, published["release"], _options(published["release"], **changes))
            assert streamed == whole, changes
        if damage == "untouched":
            assert streamed["verified"]
            assert streamed["files_checked"] == streamed["files_passed"] > 0
    finally:
        for path in folder.rglob("*"):
            if not path.is_symlink():
                path.chmod(0o755)


def test_an_empty_release_checks_nothing_and_says_so_on_both_paths(tmp_path):
    folder = tmp_path / "empty"
    folder.mkdir()
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    release = tmp_path / "empty.release"
    ok("release", folder, "--dataset", "e", "--version", "1", "--key", key, "--out", release)
    streamed, whole = _both(folder, release, _options(release))
    assert streamed == whole
    (folder / "stray").write_bytes(b"x")
    streamed, whole = _both(folder, release, _options(release))
    assert streamed == whole and not streamed["verified"]


@pytest.mark.parametrize("case", ["no pattern matches", "another root", "no trust"])
def test_refusals_and_failed_releases_read_the_same(published, case):
    release = published["release"]
    options = {"no pattern matches": _options(release, only=["nothing-*"]),
               "another root": _options(release, trusted_root="00" * 32),
               "no trust": json.dumps({"only": []})}[case]
    streamed, whole = _both(published["folder"], release, options)
    assert streamed == whole
    if case == "another root":
        assert not streamed["verified"] and streamed["files_checked"] == 0


def test_a_listing_in_another_order_is_checked_whole(published, tmp_path):
    """A listing whose paths are not in byte order (the library writes entries in the
    order it is given them) is still checked, by the whole-text check."""
    walk = sources.walk_folder(str(published["folder"]), num_threads=2)
    made = sources.build_release(list(reversed(walk.entries)), "survey", "1",
                                 _core.signing_key_from_file(str(published["key"])), issued_at=ISSUED_AT,
                                 origin_label="kestrum release of data")
    release = tmp_path / "reversed.release"
    release.mkdir()
    (release / "bundle.json").write_text(made.bundle)
    (release / "files.json").write_text(made.listing)
    folder = tmp_path / "delivered"
    shutil.copytree(published["folder"], folder)
    (folder / "a0").unlink()
    streamed, whole = _both(folder, release, _options(release))
    assert streamed == whole and not streamed["verified"]
    assert [f["path"] for f in streamed["files"]] == ["a0"]


def test_deliver_all_cuts_the_packages_the_whole_listing_gives(published, tmp_path):
    release = published["release"]
    out = tmp_path / "packages"
    ok("deliver", release, "--all", "--out-dir", out)
    whole = tmp_path / "whole"
    whole.mkdir()
    listing = (release / "files.json").read_text()
    uris = [e["source_uri"] for e in json.loads(listing)["source_files"]]
    assert _core.write_release_file_packages((release / "bundle.json").read_text(), listing, uris, str(whole)) == \
        len(uris)
    made = sorted(p.relative_to(out) for p in out.rglob("*.proof.json"))
    assert made == sorted(p.relative_to(whole) for p in whole.rglob("*.proof.json"))
    assert len(made) == len(uris)
    assert all((out / p).read_bytes() == (whole / p).read_bytes() for p in made)


def _continued(published, out, previous):
    ok("release", published["folder"], "--dataset", "survey", "--version", "2", "--key", published["key"],
       "--previous", previous, "--out", out, "--issued-at", "2026-11-03T10:00:00Z")
    return json.loads((out / "file-state.json").read_text())


def test_a_release_continued_from_streams_is_the_one_continued_from_texts(published, tmp_path):
    """Every file unchanged is reused from the previous release read as streams, and the
    documents are those the in-memory reuse writes."""
    previous = published["release"]
    streamed = tmp_path / "streamed"
    _continued(published, streamed, previous)
    whole = tmp_path / "whole"
    whole.mkdir()
    request = sources.release_request("survey", "2", "2026-11-03T10:00:00Z", None, "kestrum release of data", None)
    texts = [(previous / name).read_text() for name in ("bundle.json", "files.json", "file-state.json")]
    report = json.loads(_core.release_folder_json(str(published["folder"]), str(whole), request,
                                                  _core.signing_key_from_file(str(published["key"])), 2, *texts))
    assert report["reused_files"] == report["files"] == len(TRICKY) + 3000
    for name in ("files.json", "bundle.json", "release.intoto.jsonl"):
        assert (streamed / name).read_bytes() == (whole / name).read_bytes(), name
    assert "unchanged, reused" in (streamed / "summary.txt").read_text()


@pytest.mark.parametrize("tamper", ["state entry", "state signature", "listing entry"])
def test_a_tampered_previous_release_is_refused_as_the_whole_text_refuses_it(published, tmp_path, tamper):
    previous = tmp_path / "previous"
    shutil.copytree(published["release"], previous)
    name, old, new = {"state entry": ("file-state.json", '"size":', '"size":1'),
                      "state signature": ("file-state.json", '"signature":"', '"signature":"00'),
                      "listing entry": ("files.json", '"byte_length":', '"byte_length":1')}[tamper]
    text = (previous / name).read_text()
    (previous / name).write_text(text.replace(old, new, 1))
    from test_cli import run

    done = run("release", published["folder"], "--dataset", "survey", "--version", "2", "--key", published["key"],
               "--previous", previous, "--out", tmp_path / "next", "--issued-at", "2026-11-03T10:00:00Z")
    assert done.returncode != 0 and not (tmp_path / "next").exists()
    request = sources.release_request("survey", "2", "2026-11-03T10:00:00Z", None, "kestrum release of data", None)
    texts = [(previous / n).read_text() for n in ("bundle.json", "files.json", "file-state.json")]
    (tmp_path / "whole").mkdir()
    with pytest.raises(ValueError) as whole:
        _core.release_folder_json(str(published["folder"]), str(tmp_path / "whole"), request,
                                  _core.signing_key_from_file(str(published["key"])), 2, *texts)
    assert str(whole.value).splitlines()[0] in done.stderr


def test_memory_stays_flat_when_one_early_file_is_hashed_and_the_rest_reused(tmp_path):
    """Files reused unhashed pass a changed one by in the walk; their entries must not
    pile up waiting for its outcome (they did: 580 bytes each, the whole release)."""
    from peak_memory import run_with_peak
    from test_cli import kestrum_command

    folder = tmp_path / "many"
    for d in range(200):
        (folder / f"d{d:03d}").mkdir(parents=True)
        for i in range(1000):
            (folder / f"d{d:03d}" / f"f{i:04d}").touch()
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    time.sleep(2.2)
    ok("release", folder, "--dataset", "m", "--version", "1", "--key", key, "--out", tmp_path / "v1")
    (folder / "d000" / "f0000").write_bytes(b"changed")  # the first file in path order
    done, peak_kib = run_with_peak([*kestrum_command(), "release", folder, "--dataset", "m", "--version", "2",
                                    "--key", key, "--previous", tmp_path / "v1", "--out", tmp_path / "v2"])
    assert done.returncode == 0, done.stderr
    assert "199999 files unchanged, reused" in (tmp_path / "v2" / "summary.txt").read_text()
    # 200,000 entries held would be over 110 MiB more than the release's own working set.
    assert peak_kib < 100 * 1024, peak_kib
