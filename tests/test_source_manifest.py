"""Source manifests and their root hash, against an independent computation."""

import json

import pytest

from kestrum import _core
from samples import b3


def entry(uri, content_hash="ab12", length=42, mtime=None):
    return {"source_uri": uri, "content_hash": content_hash, "byte_length": length, "observed_mtime": mtime}


def independent_root(entries):
    key = lambda e: (e["source_uri"].encode(), e["content_hash"].encode(), e["byte_length"],  # noqa: E731
                     (0, b"") if e.get("observed_mtime") is None else (1, e["observed_mtime"].encode()))
    lines = [f"{e['source_uri']}|{e['content_hash']}|{e['byte_length']}|{e.get('observed_mtime') or ''}"
             for e in sorted(entries, key=key)]
    return b3("\n".join(lines).encode()).hex()


def root(entries):
    return _core.compute_source_root_hash_json(json.dumps(entries))


def test_example_line_and_order_independence():
    assert root([entry("a.tif")]) == b3(b"a.tif|ab12|42|").hex()
    entries = [entry("b", length=10), entry("b", length=9), entry("a", "ff"), entry("a", "0f"),
               entry("a", "0f", mtime="2026-01-01"), entry("é"), entry("z", mtime=" ")]
    assert root(entries) == independent_root(entries)
    assert root(list(reversed(entries))) == root(entries)
    assert root([]) == b3(b"").hex()


def manifest(entries, count=None, root_hex=None):
    return json.dumps({"manifest_id": "m", "manifest_created_at": "t", "source_dataset_id": "d",
                       "source_files": entries, "source_file_count": len(entries) if count is None else count,
                       "source_root_hash": independent_root(entries) if root_hex is None else root_hex})


def test_valid_manifests():
    assert _core.validate_source_manifest_json(manifest([])) is None
    assert _core.validate_source_manifest_json(manifest([entry("   "), entry("x", mtime=" ")])) is None


@pytest.mark.parametrize("doc, message", [
    (manifest([entry("a")], count=2), "source_file_count does not match source_files length"),
    (manifest([entry("a|b")], count=2), "source_file_count does not match source_files length"),
    (manifest([entry("ok"), entry("a\nb")]), "source_files[1].source_uri contains unsupported delimiter or control character"),
    (manifest([entry("a\tb")]), "source_files[0].source_uri contains unsupported delimiter or control character"),
    (manifest([entry("a\u0085")]), "source_files[0].source_uri contains unsupported delimiter or control character"),
    (manifest([entry("a", "x|y")]), "source_files[0].content_hash contains unsupported delimiter or control character"),
    (manifest([entry("a", mtime="")]), "source_files[0].observed_mtime must not be empty"),
    (manifest([entry("a", mtime="\x7f")]), "source_files[0].observed_mtime contains unsupported delimiter or control character"),
    (manifest([entry("a")], root_hex=independent_root([entry("a")]).upper()),
     "source_root_hash does not match canonical source_files"),
])
def test_manifest_failures(doc, message):
    with pytest.raises(ValueError) as info:
        _core.validate_source_manifest_json(doc)
    assert str(info.value) == f"validate source manifest: {message}"


def test_root_function_checks_fields_and_parses_strictly():
    with pytest.raises(ValueError) as info:
        root([entry("a|b")])
    assert str(info.value) == ("validate source manifest: source_files[0].source_uri contains unsupported delimiter "
                               "or control character")
    with pytest.raises(TypeError) as info:
        _core.compute_source_root_hash_json('[{"source_uri":"a","content_hash":"h","byte_length":-1}]')
    assert str(info.value) == ("parse source files for source root hash: invalid json: invalid value: integer `-1`, "
                               "expected u64 at line 1 column 54")
    with pytest.raises(TypeError, match="^parse source manifest for validation: invalid json: missing field"):
        _core.validate_source_manifest_json("{}")
