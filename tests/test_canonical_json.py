"""Canonical JSON text, checked against Python's json module on arbitrary text."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import VECTORS, load_vectors
from kestrum import _core

# Any Unicode text Python can encode as UTF-8 (no lone surrogates).
texts = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=40)


@settings(max_examples=200, deadline=None)
@given(key=texts, content_type=texts)
def test_strings_are_escaped_exactly_like_compact_json(key, content_type):
    receipt = _core.S3StorageAdaptor("b", None).put_bytes_json(key, b"", content_type)
    expected_key = json.dumps(key, ensure_ascii=False)
    expected_type = json.dumps(content_type, ensure_ascii=False)
    assert receipt.startswith('{"key":' + expected_key + ",")
    assert receipt.endswith(',"content_type":' + expected_type + "}")
    assert json.loads(receipt)["key"] == key


@settings(max_examples=100, deadline=None)
@given(values=st.lists(st.tuples(texts, texts, st.integers(0, 2**64 - 1), st.one_of(st.none(), texts)), max_size=5))
def test_records_read_back_and_write_canonically(values):
    entries = [{"source_uri": u.replace("|", "").replace("\x7f", ""), "content_hash": h, "byte_length": n,
                "observed_mtime": m} for u, h, n, m in values]
    text = json.dumps(entries, indent=1)
    try:
        root = _core.compute_source_root_hash_json(text)
    except ValueError:
        return  # a field the root cannot carry; refusal is covered elsewhere
    # The same entries in another layout and key order give the same root.
    reordered = json.dumps([dict(reversed(list(e.items()))) for e in entries])
    assert _core.compute_source_root_hash_json(reordered) == root


def test_shared_string_cases():
    # The file the C++ suite checks the writer against.
    adaptor = _core.S3StorageAdaptor("b", None)
    for case in load_vectors("canonical_strings.json")["cases"]:
        receipt = adaptor.put_bytes_json("k", b"", case["value"])
        assert receipt.endswith(',"content_type":' + case["canonical"] + "}"), case


def corpus():
    for line in (VECTORS / "json_corpus.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            verdict, literal, *message = line.split("\t")
            yield verdict, json.loads(literal), message


def test_shared_reader_corpus():
    # The C++ suite checks every verdict and description of the strict reader; here the
    # corpus itself is checked against Python's json module, and every refused text is
    # refused by a host function that reads JSON too.
    cases = list(corpus())
    assert len(cases) > 50
    for verdict, text, message in cases:
        if verdict == "fail":
            with pytest.raises(ValueError):
                json.loads(text)
        else:
            json.loads(text)  # "pass", and "strict": refused here although json accepts it
        if verdict != "pass":
            with pytest.raises(TypeError) as info:
                _core.validate_source_manifest_json(text)
            assert str(info.value).startswith("parse source manifest for validation: invalid json: "), text
