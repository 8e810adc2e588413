"""Hostile inputs at the module's surface: sequences that misreport their length, files
that are too large to return, files that change while they are read, symbolic links
swapped in at a path."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from kestrum import _core


class Overstated(list):
    """A sequence whose length claims far more than it holds."""

    def __len__(self):
        return 2**62


@pytest.mark.parametrize("call", [
    lambda: _core.batch_blake3_hash(Overstated([b"a", b"b"]), None),
    lambda: _core.batch_blake3_hash([Overstated([1, 2])], None),
    lambda: _core.build_checkpoint_manifest_json("cp", "w", "[]", Overstated(["transform://t"]), Overstated([]),
                                                 None),
])
def test_lengths_are_only_hints(call):
    call()  # no PanicException("vector::reserve"), no MemoryError


def test_batch_roots_with_an_overstated_length(make_file):
    paths = Overstated([make_file(b"abc")])
    assert _core.batch_blake3_hash_file_roots(paths, 1024, None) == [_core.blake3_hash(b"abc")]


def test_a_file_larger_than_memory_is_refused_with_its_size(tmp_path):
    package = _core.full_root_proof_package_json(str(_write(tmp_path / "small.bin", b"abc")), 1024)
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    big = tmp_path / "sparse.bin"
    with open(big, "wb") as f:
        f.truncate(memory + (1 << 30))
    with pytest.raises(OSError) as info:
        _core.verify_full_root_proof_package_json(package, str(big))
    assert type(info.value) is OSError
    assert str(info.value) == (f"read file for full-root proof verification: file of {memory + (1 << 30)} bytes is "
                               "too large to read into memory")


@pytest.mark.parametrize("call, context", [
    (lambda p: _core.blake3_hash_file_root(p, 1024, None), "hash file root"),
    (lambda p: _core.batch_blake3_hash_file_roots([p], 1024, None), "hash file root"),
])
def test_a_file_whose_length_and_bytes_disagree_has_no_root(call, context):
    # /proc files report a length of 0 and hold bytes, as a file truncated or extended
    # while it is read does.
    with pytest.raises(OSError) as info:
        call("/proc/self/status")
    assert str(info.value) == f"{context}: file changed size while it was read"


def test_an_allocation_that_fails_deep_in_the_core_is_a_memory_error_and_the_process_goes_on():
    # std::bad_alloc thrown by the C++ runtime's operator new, unwound through the core's
    # frames to the call frame: MemoryError, and the module still works.
    script = textwrap.dedent("""
        import json, resource
        from kestrum import _core
        text = json.dumps({"dataset_id": "d", "dataset_version": "1", "source_files": [
            {"source_uri": f"f{i:07d}", "content_hash": "0" * 64, "byte_length": 1, "observed_mtime": None}
            for i in range(1_000_000)]})
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
        try:
            _core.canonical_document_json("file_listing", text)
            print("read")
        except MemoryError:
            print("MemoryError")
        print(_core.blake3_hash(b"abc").hex())
        """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.split() == ["MemoryError", _core.blake3_hash(b"abc").hex()]


def test_panic_exception_is_on_the_module():
    assert issubclass(_core.PanicException, BaseException)
    assert not issubclass(_core.PanicException, Exception)


def _write(path, data):
    path.write_bytes(data)
    return path


def test_a_link_swapped_in_at_the_path_is_never_followed(tmp_path):
    # Another process swaps the path between a file and a link to a different file while
    # this one hashes it through every function that reads files.
    plain, secret = b"the file itself", b"what the link points to"
    _write(tmp_path / "plain.bin", plain)
    _write(tmp_path / "secret.bin", secret)
    path = tmp_path / "raced.bin"
    _write(path, plain)
    swapper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import os, shutil, time
        d = {str(tmp_path)!r}
        end = time.monotonic() + 3
        while time.monotonic() < end:
            shutil.copyfile(d + "/plain.bin", d + "/plain.tmp"); os.replace(d + "/plain.tmp", d + "/raced.bin")
            os.symlink(d + "/secret.bin", d + "/link.tmp"); os.replace(d + "/link.tmp", d + "/raced.bin")
    """)])
    secret_root = _core.blake3_hash(secret)
    package_for_secret = _core.full_root_proof_package_json(str(tmp_path / "secret.bin"), 1024, None, "a")
    calls = [
        lambda: _core.blake3_hash_file_root(str(path), 1024, None) == secret_root,
        lambda: _core.blake3_content_root(str(path), 1024, None) == secret_root,
        lambda: json.loads(_core.content_descriptor_json(str(path), 1024, None, "a", None, None))[
            "content_root_hash"] == secret_root.hex(),
        lambda: _core.verify_full_root_proof_package_json(package_for_secret, str(path)) == secret,
    ]
    escaped = done = refused = 0
    try:
        while swapper.poll() is None:
            for call in calls:
                try:
                    escaped += call()
                    done += 1
                except (ValueError, OSError, RuntimeError):
                    refused += 1
    finally:
        swapper.wait()
    assert escaped == 0
    assert done > 0 and refused > 0
