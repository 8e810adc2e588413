"""The `kestrum` command against what an attacker or an unlucky user hands it: hostile
packages, listings, bundles and arguments, driven through the installed script. Every
case ends with exit 1 (a check failed) or 2 (could not run) and one line on stderr, no
traceback, in bounded memory; and a pass of mutated packages in-process never verifies
one that claims something the original did not."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from peak_memory import run_with_peak
from samples import release_file_package_v1
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, kestrum_command

sys.path.insert(0, str(Path(__file__).parent / "fuzz"))
import fuzz_verify  # noqa: E402

KEY = "3c" * 32
# Peak memory any hostile case may take (the interpreter alone takes about 30 MB; a
# 100 MB document is read once as bytes and once as text). AddressSanitizer's shadow
# memory and quarantine take more.
MEMORY_LIMIT_KIB = (2048 if os.environ.get("KESTRUM_SANITIZERS") else 400) * 1024


def run_measured(args, timeout=120):
    """Runs the command; its exit code, stdout, stderr and peak resident memory (KiB)."""
    env = {k: v for k, v in os.environ.items() if k != "KESTRUM_SIGNING_KEY"}
    done, peak = run_with_peak([*kestrum_command(), *args], timeout=timeout, env=env, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace"), peak


@pytest.fixture(scope="module")
def delivered(tmp_path_factory):
    """A release, the package of one file and of a range of another."""
    work = tmp_path_factory.mktemp("hostile")
    folder = work / "survey"
    (folder / "part").mkdir(parents=True)
    (folder / "part" / "a.bin").write_bytes(os.urandom(5000))
    (folder / "big.bin").write_bytes(os.urandom((1 << 20) + 5))
    key = work / "k.key"
    key.write_text(KEY + "\n")
    key.chmod(0o600)
    release = work / "r"
    for args in (["release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", release],
                 ["deliver", release, folder / "part" / "a.bin", "--out", work / "full.json"],
                 ["deliver", release, folder / "big.bin", "--out", work / "range.json", "--range", "10:5000"]):
        code, _, err, _ = run_measured(args)
        assert code == 0, err
    (work / "range.bin").write_bytes((folder / "big.bin").read_bytes()[10:5000])
    root = json.loads((release / "bundle.json").read_text())["checkpoint_manifest"]["checkpoint_log_root_hash"]
    return {"work": work, "folder": folder, "release": release, "key": key, "root": root,
            "full": json.loads((work / "full.json").read_text()), "range": json.loads((work / "range.json").read_text()),
            "v1": json.loads(release_file_package_v1(release, "part/a.bin")),
            "artifact": folder / "part" / "a.bin", "range_bytes": work / "range.bin"}


def with_duplicate(package: dict, key: str, value) -> str:
    """The package with `key` given twice: a forged value first, the real one last (a
    reader keeping the last value sees the real package)."""
    text = json.dumps(package)
    return "{" + json.dumps(key) + ":" + json.dumps(value) + "," + text[1:]


def edited_listing(package: dict, change) -> dict:
    """The package with its listing (whole, or the listing's bytes of its entry) changed."""
    if "file_listing" in package:
        listing = json.loads(package["file_listing"])
        change(listing["source_files"][0])
        return dict(package, file_listing=json.dumps(listing, separators=(",", ":")) + "\n")
    entry = json.loads(package["listing_range"])
    change(entry)
    return dict(package, listing_range=json.dumps(entry, separators=(",", ":")))


HOSTILE_PACKAGES = {
    # name: (which package, how it is made hostile, the artifact to pass, expected exit, stderr part)
    "duplicate source_uri": ("full", lambda p: with_duplicate(p, "source_uri", "big.bin"), "artifact",
                             EXIT_CANNOT_RUN, "duplicate field `source_uri`"),
    "duplicate listing range": ("full", lambda p: with_duplicate(p, "listing_range", "{}"), "artifact",
                                EXIT_CANNOT_RUN, "duplicate field `listing_range`"),
    "duplicate whole listing": ("v1", lambda p: with_duplicate(p, "file_listing", "{}"), "artifact",
                                EXIT_CANNOT_RUN, "duplicate field `file_listing`"),
    "no delivery package": ("full", lambda p: {k: v for k, v in p.items() if k != "delivery_proof_package"},
                            "artifact", EXIT_CANNOT_RUN, "missing field `delivery_proof_package`"),
    "no delivery package in a whole-listing package": (
        "v1", lambda p: {k: v for k, v in p.items() if k != "delivery_proof_package"}, "artifact", EXIT_CANNOT_RUN,
        "missing field `delivery_proof_package`"),
    "proof that is not base64": (
        "full", lambda p: dict(p, delivery_proof_package=dict(p["delivery_proof_package"],
                                                              content_proof_base64="not base64!")),
        "artifact", EXIT_CANNOT_RUN, "content_proof_base64"),
    "listing entry without content_hash": ("full", lambda p: edited_listing(p, lambda e: e.pop("content_hash")),
                                           "artifact", EXIT_CHECK_FAILED, None),
    "whole listing's entry without content_hash": (
        "v1", lambda p: edited_listing(p, lambda e: e.pop("content_hash")), "artifact", EXIT_CHECK_FAILED, None),
    "listing path leaving the folder": (
        "full", lambda p: edited_listing(p, lambda e: e.update(source_uri="../../etc/passwd")), "artifact",
        EXIT_CHECK_FAILED, None),
    "whole listing's path leaving the folder": (
        "v1", lambda p: edited_listing(p, lambda e: e.update(source_uri="../../etc/passwd")), "artifact",
        EXIT_CHECK_FAILED, None),
    "range descriptor not an object": ("range", lambda p: dict(p, range_proof=dict(p["range_proof"],
                                                                                   content_descriptor=[1, 2])),
                                       "range_bytes", EXIT_CANNOT_RUN, "invalid type"),
    "range artifact that never ends": ("range", lambda p: p, "/dev/zero", EXIT_CANNOT_RUN,
                                       "path must point to a regular file"),
    "artifact that is a FIFO": ("full", lambda p: p, "fifo", EXIT_CANNOT_RUN, "path must point to a regular file"),
    "unknown package type": ("full", lambda p: dict(p, package_type="kestrum_release_file_v9"), "artifact",
                             EXIT_CANNOT_RUN, "unknown package_type"),
    "package type not a text": ("full", lambda p: dict(p, package_type=7), "artifact", EXIT_CANNOT_RUN,
                                "unknown package_type"),
    "not an object": ("full", lambda p: "[1, 2, 3]", "artifact", EXIT_CANNOT_RUN, "invalid"),
    "nested a million deep": ("full", lambda p: "[" * 1_000_000 + "]" * 1_000_000, "artifact", EXIT_CANNOT_RUN,
                              "invalid type"),
    "nested a million deep where nothing is read": (
        "full", lambda p: '{"x":' + "[" * 1_000_000 + "]" * 1_000_000 + "}", "artifact", EXIT_CANNOT_RUN, "invalid"),
    "a million deep inside the package type's neighbour": (
        "full", lambda p: '{"package_type":"kestrum_release_file_v1","x":' + "[" * 1_000_000 + "]" * 1_000_000 + "}",
        "artifact", EXIT_CANNOT_RUN, "invalid"),
    "100 MB of empty arrays": ("full", lambda p: "[" + "[]," * 33_000_000 + "[]]", "artifact", EXIT_CANNOT_RUN,
                               "invalid"),
    "not UTF-8": ("full", lambda p: b"\xff\xfe{}", "artifact", EXIT_CANNOT_RUN, "is not UTF-8 text"),
    "empty": ("full", lambda p: "", "artifact", EXIT_CANNOT_RUN, "EOF while parsing"),
    "trailing garbage": ("full", lambda p: json.dumps(p) + "x", "artifact", EXIT_CANNOT_RUN, "trailing characters"),
    "file of another release entry": ("full", lambda p: dict(p, source_uri="big.bin"), "artifact",
                                      EXIT_CHECK_FAILED, None),
    "a subject with a line break": ("full", lambda p: dict(p, source_uri="a\nVERIFIED"), "artifact",
                                    EXIT_CHECK_FAILED, None),
}


@pytest.mark.parametrize("name", HOSTILE_PACKAGES)
def test_hostile_packages_end_in_one_line_or_a_table(delivered, name, tmp_path):
    which, make, artifact, expected, part = HOSTILE_PACKAGES[name]
    content = make(json.loads(json.dumps(delivered[which])))
    package = tmp_path / "package.json"
    package.write_bytes(content if isinstance(content, bytes) else
                        (content if isinstance(content, str) else json.dumps(content)).encode())
    if artifact == "fifo":
        artifact_path = tmp_path / "fifo"
        os.mkfifo(artifact_path)
    else:
        artifact_path = delivered[artifact] if artifact in delivered else artifact
    code, out, err, memory = run_measured(["verify", package, "--artifact", artifact_path, "--root", delivered["root"]])
    assert code == expected, (out, err)
    assert "Traceback" not in out + err and memory < MEMORY_LIMIT_KIB, memory
    if code == EXIT_CANNOT_RUN:
        assert out == "" and err.count("\n") == 1 and err.startswith("kestrum verify: "), err
        assert part in err, err
    else:
        assert err == "" and out.splitlines()[-1] == "NOT VERIFIED", out
        # Every line of the table is its own: a name cannot forge a verdict line.
        assert [line for line in out.splitlines()
                if line.strip().startswith(("VERIFIED", "NOT VERIFIED"))] == ["NOT VERIFIED"]


def test_a_document_that_is_not_a_file_is_refused_without_waiting(delivered, tmp_path):
    os.mkfifo(tmp_path / "fifo")
    for package in (tmp_path / "fifo", tmp_path, "/dev/zero"):
        code, out, err, _ = run_measured(["verify", package], timeout=30)
        assert code == EXIT_CANNOT_RUN and err.count("\n") == 1 and "not a regular file" in err, err


@pytest.mark.parametrize("args, part", [
    (["deliver", "{release}", "{artifact}", "--out", "{tmp}/p.json", "--range", "0:18446744073709551616"],
     "is not a non-empty range"),
    (["deliver", "{release}", "{artifact}", "--out", "{tmp}/p.json", "--range", "-1:5"], "expected one argument"),
    (["deliver", "{release}", "{artifact}", "--out", "{tmp}/p.json", "--range=-1:5"], "is not a non-empty range"),
    (["deliver", "{release}", "{artifact}", "--out", "{tmp}/p.json", "--range", "0:99999999"], "ends past the 5000 bytes"),
    (["hash", "--threads", "-1", "{artifact}"], "the thread count must be a whole number from 1 to 65535"),
    (["hash", "--threads", "0", "{artifact}"], "the thread count must be a whole number"),
    (["hash", "--threads", "99999999999999999999", "{artifact}"], "the thread count must be a whole number"),
    (["describe", "{artifact}", "--chunk-size", "-1"], "the chunk size must be a whole number"),
    (["describe", "{artifact}", "--chunk-size", "0"], "the chunk size must be a whole number"),
    (["check-anchor", "{release}", "{release}/bundle.json", "--rpc", "http://127.0.0.1:1/", "--timeout", "-5"],
     "the timeout must be a number of seconds above 0"),
    (["check-anchor", "{release}", "{release}/bundle.json", "--rpc", "http://127.0.0.1:1/", "--timeout", "nan"],
     "the timeout must be a number of seconds above 0"),
    (["verify", "{tmp}/p.json", "--root", "xyz"], "cannot read package"),
    (["verify", "{full}", "--artifact", "{artifact}", "--root", "xyz"], "hex"),
    (["nonsense"], "invalid choice: 'nonsense'"),
    ([], "the following arguments are required: COMMAND"),
    (["release"], "the following arguments are required: DIR, --dataset, --version"),
    (["release", "{folder}", "--dataset", "d", "--version", "2", "--key", "{key}", "--issued-at", "yesterday",
      "--out", "{tmp}/r2"], "issued_at must be valid RFC3339"),
    (["release", "{folder}", "--dataset", "", "--version", "2", "--key", "{key}", "--out", "{tmp}/r3"],
     "must not be empty"),
    (["release", "{folder}", "--dataset", "d", "--version", "2", "--key", "{key}", "--previous", "{tmp}",
      "--out", "{tmp}/r4"], "cannot read previous bundle"),
    (["release", "{folder}", "--dataset", "d", "--version", "2", "--key", "{key}", "--previous", "{garbage}",
      "--out", "{tmp}/r5"], "previous bundle"),
    (["release", "{tmp}/missing", "--dataset", "d", "--version", "2", "--key", "{key}", "--out", "{tmp}/r6"],
     "No such file or directory"),
    (["release", "{folder}", "--dataset", "d", "--version", "2", "--key", "{key}", "--out", "{tmp}/no/such/r7"],
     "is not a folder"),
    (["keygen", "--out", "{tmp}/no/such/k.key"], "is not a folder"),
    (["keygen", "--out", "{key}"], "already exists; refusing to overwrite it"),
    (["anchor", "{garbage}", "--rpc", "http://127.0.0.1:1/"], "publish envelope"),
    (["check-anchor", "{release}", "{garbage}", "--rpc", "http://127.0.0.1:1/"], "commitment"),
    (["check-anchor", "{release}", "{release}/summary.txt", "--rpc", "http://127.0.0.1:1/"], "commitment"),
])
def test_hostile_arguments_end_in_one_line(delivered, tmp_path, args, part):
    garbage = tmp_path / "garbage"
    (garbage).mkdir()
    (garbage / "bundle.json").write_text('{"a": 1, "a": 2}')
    values = {"release": delivered["release"], "artifact": delivered["artifact"], "tmp": tmp_path,
              "full": delivered["work"] / "full.json", "folder": delivered["folder"], "key": delivered["key"],
              "garbage": garbage}
    code, out, err, memory = run_measured([a.format(**values) for a in args])
    assert code == EXIT_CANNOT_RUN, (out, err)
    assert err.count("\n") == 1 and "Traceback" not in err and "usage:" not in err, err
    assert part in err, err
    assert memory < MEMORY_LIMIT_KIB


@pytest.mark.parametrize("listing, part", [
    ('{"dataset_id":"d","dataset_version":"1","source_files":[],"source_files":[]}', "duplicate field `source_files`"),
    ('{"dataset_id":"d","dataset_version":"1","source_files":[{"source_uri":"../a.bin","content_hash":"00",'
     '"byte_length":1,"observed_mtime":null}]}', "has a '..' name"),
    ('{"dataset_id":"d","dataset_version":"1","source_files":[{"source_uri":"a.bin"}]}', "missing field"),
    ("[]", "invalid"),
    ("ANOTHER", "is not the one the release's checkpoint commits to"),
])
def test_hostile_listings_stop_deliver_before_any_work(delivered, tmp_path, listing, part):
    release = tmp_path / "release"
    release.mkdir()
    (release / "bundle.json").write_bytes((delivered["release"] / "bundle.json").read_bytes())
    if listing == "ANOTHER":  # a well-formed listing, one byte off the committed one
        listing = (delivered["release"] / "files.json").read_text().replace('"d"', '"e"', 1)
    (release / "files.json").write_text(listing)
    code, out, err, _ = run_measured(["deliver", release, delivered["artifact"], "--out", tmp_path / "p.json"])
    assert code == EXIT_CANNOT_RUN and err.count("\n") == 1 and part in err, err
    assert "file listing" in err and not (tmp_path / "p.json").exists()


def test_mutated_packages_never_verify_what_the_original_did_not_claim():
    """A short pass of the in-process fuzzer (`make fuzz` runs it longer)."""
    runs, findings = fuzz_verify.run(seconds=60, seed=20261213, max_runs=1500)
    assert runs >= 300  # 1,500 take a few seconds; the minute bounds a sanitizer build
    assert findings == []
