"""Checkpoint manifests: log roots against an independent computation, binding hash."""

import json

import pytest

from kestrum import _core
from samples import ARTIFACT_KEYS, artifact, b3, canonical

MANIFEST_KEYS = ["checkpoint_id", "checkpoint_time_window", "checkpoint_log_root_hash", "prior_checkpoint_ref",
                 "checkpoint_signature_bundle", "published_artifacts", "lineage_refs"]


def independent_root(manifest):
    """The log root by the rules as written, with the PyPI blake3 package."""
    bound = dict(manifest, checkpoint_log_root_hash="", checkpoint_signature_bundle=[])
    binding = b3(canonical(bound, MANIFEST_KEYS)).hex()
    level = [b3(b"leaf" + a["artifact_id"].encode() + binding.encode()) for a in manifest["published_artifacts"]]
    if not level:
        return b3(b"checkpoint-log-empty").hex()
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [b3(b"node" + level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0].hex()


def build(artifacts, lineage=("transform://t",), bundle=("sig",), prior=None, checkpoint_id="cp-1"):
    return json.loads(_core.build_checkpoint_manifest_json(checkpoint_id, "2026-12", json.dumps(artifacts),
                                                           list(lineage), list(bundle), prior))


@pytest.mark.parametrize("count", [0, 1, 2, 3, 5, 8])
def test_log_root_matches_independent_computation(count):
    artifacts = [artifact(f"a{i}", root=f"{i:02x}" * 32) for i in range(count)]
    manifest = build(artifacts)
    assert list(manifest) == MANIFEST_KEYS
    assert manifest["checkpoint_log_root_hash"] == independent_root(manifest)


def test_special_shapes():
    assert build([])["checkpoint_log_root_hash"] == b3(b"checkpoint-log-empty").hex()
    one = build([artifact("solo")])
    bound = dict(one, checkpoint_log_root_hash="", checkpoint_signature_bundle=[])
    binding = b3(canonical(bound, MANIFEST_KEYS)).hex()
    assert one["checkpoint_log_root_hash"] == b3(b"leaf" + b"solo" + binding.encode()).hex()
    # Duplicate ids give equal leaves, both kept.
    twins = build([artifact("x"), artifact("x")])
    leaf = b3(b"leaf" + b"x" + b3(canonical(dict(twins, checkpoint_log_root_hash="", checkpoint_signature_bundle=[]),
                                            MANIFEST_KEYS)).hex().encode())
    assert twins["checkpoint_log_root_hash"] == b3(b"node" + leaf + leaf).hex()


def test_binding_covers_every_artifact_field_and_order_but_not_root_or_signatures():
    base = [artifact("a"), artifact("b")]
    root = build(base)["checkpoint_log_root_hash"]
    assert build(base, bundle=["s1", "s2", "s3"])["checkpoint_log_root_hash"] == root
    assert build(base, bundle=[])["checkpoint_log_root_hash"] == root
    assert build(list(reversed(base)))["checkpoint_log_root_hash"] != root
    assert build([artifact("a"), artifact("b", media_type="text/plain")])["checkpoint_log_root_hash"] != root
    assert build(base, prior="checkpoint://ds/6/cp-0")["checkpoint_log_root_hash"] != root
    assert build(base, lineage=["transform://other"])["checkpoint_log_root_hash"] != root


def test_unicode_ids_and_prior_ref():
    manifest = build([artifact("é/ü\u0001")], prior=None)
    assert manifest["prior_checkpoint_ref"] is None
    assert manifest["checkpoint_log_root_hash"] == independent_root(manifest)
    text = _core.build_checkpoint_manifest_json("cp", "w", "[]", [], [], None)
    assert '"prior_checkpoint_ref":null' in text


def test_published_artifacts_reading():
    loose = json.dumps([{"media_type": "m", "content_root_hash": "r", "artifact_id": "a", "extra": [1]}])
    manifest = build(json.loads(loose))
    assert manifest["published_artifacts"] == [{"artifact_id": "a", "content_root_hash": "r",
                                                "content_descriptor_ref": None, "content_descriptor_hash": None,
                                                "media_type": "m"}]
    assert list(manifest["published_artifacts"][0]) == ARTIFACT_KEYS
    cases = [
        ("{}", "invalid type: map, expected a sequence at line 1 column 0"),
        ('[{"artifact_id":"a"}]', "missing field `content_root_hash` at line 1 column 20"),
        ("[", "EOF while parsing a list at line 1 column 1"),
    ]
    for text, message in cases:
        with pytest.raises(TypeError) as info:
            _core.build_checkpoint_manifest_json("cp", "w", text, [], [], None)
        assert str(info.value) == f"parse published artifacts for checkpoint manifest: invalid json: {message}"


def test_argument_rules():
    with pytest.raises(TypeError) as info:
        _core.build_checkpoint_manifest_json("cp", "w", "[]", [], [])
    assert str(info.value) == ("build_checkpoint_manifest_json() missing 1 required positional argument: "
                               "'prior_checkpoint_ref'")
    with pytest.raises(TypeError) as info:
        _core.build_checkpoint_manifest_json("cp", "w", "[]", "ref", [], None)
    assert str(info.value) == "argument 'lineage_refs': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as info:
        _core.build_checkpoint_manifest_json("cp", "w", "[]", [], [1], None)
    assert str(info.value) == "argument 'checkpoint_signature_bundle': 'int' object cannot be converted to 'PyString'"
