"""The files of a release: a folder walked and hashed through descriptors (the files hashed
are the files found inside the folder, whatever is swapped in meanwhile), files opened
beneath a folder, the listing's path rules, and files read from URLs."""

import functools
import http.server
import json
import os
import subprocess
import threading
import time

import blake3
import pytest

from kestrum import _core, sources

INSIDE = b"inside the folder\n"
OUTSIDE = b"OUTSIDE THE FOLDER\n"


def entries(folder, threads=None):
    return json.loads(_core.release_folder_files_json(str(folder), threads))


@pytest.mark.parametrize("threads", [None, 1, 2, 8])
def test_a_folder_is_walked_whole_and_in_byte_order(tmp_path, threads):
    root = tmp_path / "survey"
    names = ["a", "a.txt", "a/b", "a/b.c/d", "b-", "b/c", "é", "z/" + "y" * 200, "big", "empty"]
    for name in names:
        path = root / name
        path.mkdir(parents=True, exist_ok=True) if name in ("a", "b") else None
    contents = {}
    for i, name in enumerate(n for n in names if n not in ("a", "b")):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        data = os.urandom(40 << 20) if name == "big" else b"" if name == "empty" else os.urandom(i * 999)
        path.write_bytes(data)
        contents[name] = data
    (root / "a" / "link").symlink_to(root / "big")
    os.mkfifo(root / "pipe")
    found = entries(root, threads)
    assert [e["source_uri"] for e in found["source_files"]] == sorted(contents, key=str.encode)
    for entry in found["source_files"]:
        data = contents[entry["source_uri"]]
        assert entry["content_hash"] == blake3.blake3(data).hexdigest()
        assert entry["byte_length"] == len(data)
        seconds = (root / entry["source_uri"]).stat().st_mtime_ns // 10**9
        assert entry["observed_mtime"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))
    assert found["skipped"] == [{"path": f"{root}/a/link", "kind": "symbolic link"},
                                {"path": f"{root}/pipe", "kind": "special file"}]


def test_a_tree_a_thousand_levels_deep_is_walked_without_recursion(tmp_path):
    deep = tmp_path / "deep"
    deep.mkdir()
    fd = os.open(deep, os.O_RDONLY)
    for _ in range(1500):  # os.makedirs would recurse as deep
        os.mkdir("d", dir_fd=fd)
        inner = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    bottom = os.open("bottom.bin", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(bottom, b"at the bottom")
    os.close(bottom)
    os.close(fd)
    (deep / "d" / "side.bin").write_bytes(b"on the side")
    try:
        found = entries(deep, 2)["source_files"]
        assert [e["source_uri"] for e in found] == ["d/" * 1500 + "bottom.bin", "d/side.bin"]
        # The listing for a cluster is built without recursion too.
        files = sources.release_files(str(deep))
        assert [f.source_uri for f in files] == ["d/" * 1500 + "bottom.bin", "d/side.bin"]
        assert sources.hash_entries(files) == found
    finally:
        # Python's own tree removal recurses; rm does not.
        subprocess.run(["rm", "-rf", str(deep)], check=True)


def test_a_directory_swapped_for_a_link_never_brings_an_outside_file_in(tmp_path):
    """While a directory of the folder is swapped for a link to a folder outside it (and
    back) as fast as possible, every walk either fails, or lists only files that are
    inside; the bytes hashed under an inside name are never the outside ones."""
    root, outside = tmp_path / "release", tmp_path / "outside"
    for folder, content in [(root / "part", INSIDE), (outside, OUTSIDE)]:
        folder.mkdir(parents=True)
        for i in range(40):
            (folder / f"f{i:02d}.bin").write_bytes(content)
    (root / "part" / "deeper").mkdir()
    (root / "part" / "deeper" / "g.bin").write_bytes(INSIDE)
    (outside / "deeper").mkdir()
    (outside / "deeper" / "g.bin").write_bytes(OUTSIDE)
    inside_root = blake3.blake3(INSIDE).hexdigest()
    stop = threading.Event()
    swaps = [0]

    def swap():
        part, aside, link = root / "part", root / "part.aside", root / "part.link"
        while not stop.is_set():
            os.symlink(outside, link)
            os.rename(part, aside)
            os.rename(link, part)  # now a link to outside
            os.rename(part, link)
            os.rename(aside, part)  # inside again
            os.unlink(link)
            swaps[0] += 1

    swapper = threading.Thread(target=swap)
    swapper.start()
    outcomes = {"listed": 0, "refused": 0}
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            for threads in (1, 2):
                try:
                    found = entries(root, threads)["source_files"]
                except OSError as error:
                    assert "release folder: " in str(error)
                    outcomes["refused"] += 1
                    continue
                outcomes["listed"] += 1
                # Every file listed is one of the folder's own (under whichever name its
                # directory had at the moment), never a file the link leads to.
                assert all(e["content_hash"] == inside_root for e in found), found
    finally:
        stop.set()
        swapper.join()
    assert swaps[0] > 100 and outcomes["listed"] > 0, (swaps, outcomes)


@pytest.mark.parametrize("relative, problem", [
    ("../outside.bin", "a release cannot list a path that has a '..' name"),
    ("part/../../outside.bin", "a release cannot list a path that has a '..' name"),
    ("part//f00.bin", "a release cannot list a path that has an empty name"),
    ("./part/f00.bin", "a release cannot list a path that has a '.' name"),
    ("/etc/passwd", "a release cannot list a path that is absolute"),
    ("through-link/f00.bin", "leads through a symbolic link"),
    ("link.bin", "is a symbolic link"),
    ("part", "is not a regular file"),
    ("missing.bin", "No such file or directory (os error 2)"),
])
def test_files_opened_beneath_a_folder_never_leave_it(tmp_path, relative, problem):
    root, outside = tmp_path / "release", tmp_path / "outside"
    (root / "part").mkdir(parents=True)
    outside.mkdir()
    (root / "part" / "f00.bin").write_bytes(INSIDE)
    (outside / "f00.bin").write_bytes(OUTSIDE)
    (tmp_path / "outside.bin").write_bytes(OUTSIDE)
    (root / "through-link").symlink_to(outside)
    (root / "link.bin").symlink_to(outside / "f00.bin")
    inside = json.loads(_core.hash_files_beneath_json(str(root), ["part/f00.bin"]))
    assert inside[0]["content_hash"] == blake3.blake3(INSIDE).hexdigest()
    with pytest.raises(OSError) as info:
        _core.hash_files_beneath_json(str(root), ["part/f00.bin", relative], 2)
    assert str(info.value).startswith(f"release folder: {root}/{relative}: ")
    assert str(info.value).endswith(problem)


@pytest.mark.parametrize("name, shown, problem", [
    (b"a|b", "a|b", "contains '|', which a source manifest cannot hold"),
    (b"line\nbreak", "line\\nbreak", "contains a control character"),
    (b"bad\xffutf8", "bad\\xffutf8", "is not valid UTF-8"),
    (b"del\x7f", "del\\x7f", "contains a control character"),
])
def test_a_name_a_listing_cannot_hold_stops_the_release_by_name(tmp_path, name, shown, problem):
    root = tmp_path / "r"
    root.mkdir()
    (root / "ok.bin").write_bytes(b"ok")
    with open(os.path.join(os.fsencode(root), name), "wb") as f:
        f.write(b"x")
    for threads in (1, 4):
        with pytest.raises(OSError) as info:
            entries(root, threads)
        assert str(info.value) == f"release folder: {root}/{shown}: a release cannot list a path that {problem}"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_an_unreadable_file_is_named(tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    (root / "secret.bin").write_bytes(b"x")
    (root / "secret.bin").chmod(0)
    with pytest.raises(OSError, match="secret.bin: Permission denied"):
        entries(root)


def test_paths_a_listing_cannot_hold_are_refused_when_it_is_written():
    good = {"source_uri": "a/b.bin", "content_hash": "0" * 64, "byte_length": 1, "observed_mtime": None}
    listing = _core.file_listing_json("d", "1", json.dumps([good]))
    assert listing.endswith("\n") and json.loads(listing)["source_files"] == [good]
    for path, problem in [("/etc/passwd", "is absolute"), ("../x", "has a '..' name"), ("a/./b", "has a '.' name"),
                          ("a//b", "has an empty name"), ("a/", "has an empty name"), ("", "is empty"),
                          ("a\x00b", "contains a control character"), ("a\x1bb", "contains a control character")]:
        with pytest.raises(ValueError) as info:
            _core.file_listing_json("d", "1", json.dumps([dict(good, source_uri=path)]))
        assert str(info.value).endswith(problem), (path, str(info.value))
    with pytest.raises(ValueError, match="is listed twice"):
        _core.file_listing_json("d", "1", json.dumps([good, good]))


class NoRangeHandler(http.server.SimpleHTTPRequestHandler):
    """A plain file server: no Range support (SimpleHTTPRequestHandler has none), with
    Last-Modified; counts the GET requests it answers."""

    gets = 0

    def do_GET(self):
        NoRangeHandler.gets += 1
        super().do_GET()

    def log_message(self, *args):
        pass


def test_a_large_file_streams_from_a_server_without_range_support(tmp_path):
    data = os.urandom((14 << 20) + 123)
    (tmp_path / "big.bin").write_bytes(data)
    os.utime(tmp_path / "big.bin", (1_700_000_000, 1_700_000_000))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             functools.partial(NoRangeHandler, directory=str(tmp_path)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        NoRangeHandler.gets = 0
        url = f"http://127.0.0.1:{server.server_address[1]}/big.bin"
        entry = sources.source_entry(url, "big.bin")
        assert entry == {"source_uri": "big.bin", "content_hash": blake3.blake3(data).hexdigest(),
                         "byte_length": len(data), "observed_mtime": "2023-11-14T22:13:20Z"}
        assert NoRangeHandler.gets == 1  # one streamed GET, front to back
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("sha256", [False, True])
def test_a_folder_released_in_one_pass_writes_what_the_documents_of_its_walk_are(tmp_path, sha256):
    """The command's one-pass release (walk, documents and writing in the core) and the
    library's (the walk's entries, then their documents) give the same signed bytes, also
    for a release that continues the first and reuses its roots."""
    key = "11" * 32
    root = tmp_path / "survey"
    for i in range(40):
        (root / f"d{i % 3}").mkdir(parents=True, exist_ok=True)
        (root / f"d{i % 3}" / f"f{i}.bin").write_bytes(os.urandom(i * 100))
    time.sleep(2.2)  # a file changed within two seconds of a walk is never reused after it
    request = sources.release_request("survey", "1", "2026-12-14T00:00:00Z", None, "kestrum release of survey")
    first = tmp_path / "first"
    first.mkdir()
    report = json.loads(_core.release_folder_json(str(root), str(first), request, key, 2, sha256=sha256))
    walk = sources.walk_folder(str(root), num_threads=2, sha256=sha256)
    made = sources.build_release(walk.entries, "survey", "1", key, issued_at="2026-12-14T00:00:00Z",
                                 origin_label="kestrum release of survey", walk=walk)
    assert (first / "files.json").read_text() == made.listing
    assert (first / "bundle.json").read_text() == made.bundle
    assert (first / "release.intoto.jsonl").read_text() == made.statement
    bundle = json.loads(made.bundle)
    assert report["files"] == 40 and report["bytes"] == sum(i * 100 for i in range(40))
    assert report["checkpoint_log_root_hash"] == bundle["checkpoint_manifest"]["checkpoint_log_root_hash"]
    assert report["verification_report"] == bundle["verification_report"] and report["statement"]

    # Continued: every root is reused from the first release's file state.
    (root / "d0" / "f0.bin").write_bytes(b"changed")
    texts = [(first / name).read_text() for name in ("bundle.json", "files.json", "file-state.json")]
    second = tmp_path / "second"
    second.mkdir()
    request = sources.release_request("survey", "2", "2026-12-15T00:00:00Z")
    report = json.loads(_core.release_folder_json(str(root), str(second), request, key, 1, *texts, sha256=sha256))
    assert report["reused_files"] == 39 and report["hashed_bytes"] == len(b"changed")
    assert report["prior_checkpoint_ref"] == json.loads(texts[0])["checkpoint_manifest_ref"]
    walk = sources.walk_folder(str(root), sha256=sha256)
    made = sources.build_release(walk.entries, "survey", "2", key, issued_at="2026-12-15T00:00:00Z",
                                 prior_bundle=texts[0], walk=walk)
    assert (second / "bundle.json").read_text() == made.bundle


def test_a_folder_release_that_cannot_be_made_writes_nothing_it_could_not_finish(tmp_path):
    root = tmp_path / "survey"
    root.mkdir()
    (root / "a.bin").write_bytes(b"a")
    out = tmp_path / "out"
    out.mkdir()
    request = sources.release_request("survey", "1", "2026-12-14T00:00:00Z")
    with pytest.raises(ValueError):
        _core.release_folder_json(str(root), str(out), request, "not a key")
    assert not any(out.iterdir())
    (out / "files.json").write_text("already here")  # the core never replaces a file
    with pytest.raises(OSError, match="files.json"):
        _core.release_folder_json(str(root), str(out), request, "11" * 32)
    with pytest.raises(ValueError, match="a previous release is its bundle, listing and file state together"):
        _core.release_folder_json(str(root), str(out), request, "11" * 32, None, None, "{}")
