"""The module and its call frame: registration, signatures, argument matching."""

import hashlib
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

from kestrum import _core

# Classes first, then functions, in registration order. Names not yet built are absent,
# but those present keep this relative order.
REGISTRATION_ORDER = [
    "S3StorageAdaptor", "SolanaProofLogAdaptor", "PublicRpcSolanaProofLogAdaptor",
    "build_dataset_bootstrap_bundle_json", "build_dataset_incremental_bundle_json",
    "build_dataset_delivery_proof_package_json", "blake3_hash", "blake3_hash_mt", "blake3_content_root",
    "content_descriptor_json", "full_root_proof_package_json", "verify_full_root_proof_package_json",
    "build_checkpoint_manifest_json", "build_delivery_proof_package_json", "verify_delivery_proof_package_json",
    "verify_delivery_proof_package_report_json", "blake3_hash_file_root", "batch_blake3_hash",
    "batch_blake3_hash_file_roots", "key_id_from_signing_key_hex", "build_capture_envelope_json",
    "build_transform_envelope_json", "build_publish_envelope_json", "verify_publish_envelope_json",
    "compute_source_root_hash_json", "validate_source_manifest_json",
    # Functions added later come after the first 23.
    "bao_outboard_file", "bao_range_proof_package_json", "bao_range_reads_json",
    "bao_range_proof_package_from_reads_json", "verify_bao_range_proof_package_json",
    "release_folder_files_json", "hash_files_beneath_json", "file_listing_json", "release_file_package_json",
    "verify_package_report_json", "delivered_artifact_needs_json", "verify_package_report_measured_json",
    "canonical_document_json", "write_new_file", "rename_new",
    "verify_release_folder_json", "entries_to_check_json", "check_files_beneath_json", "check_found_files_json",
    "write_release_file_packages", "release_state_json", "reusable_objects_json", "object_walk_json",
    "key_handover_json", "key_line_json",
    "release_statement_json", "verify_statement_folder_json",
    "release_documents_json", "release_folder_json", "check_release_json", "signing_key_from_file",
    "signing_key_from_text", "key_id_from_key_file", "write_new_key", "key_file_info_json",
    "generate_token_key", "close_token_keys", "write_public_key_file", "signatures_made",
    "write_new_root_json", "issue_certificate_json", "sign_cose_structure", "sync_file_system",
    "verify_release_folder_files_json", "bundle_without_files_json", "continue_release_folder_json",
    "write_release_file_packages_from_files",
    # Classes added later come after the functions, so the first names keep their order.
    "Progress", "Blake3Hasher", "ContentDescriptorStream", "ReleaseWriter",
    # The exception raised for a broken internal invariant, after everything else.
    "PanicException",
]

SIGNATURES = {
    "bao_outboard_file": "(path, outboard_path, num_threads=None)",
    "bao_range_proof_package_json": "(content_descriptor_json, path, start, end, outboard_path=None, num_threads=None)",
    "verify_bao_range_proof_package_json": "(range_proof_package_json, range_bytes)",
    "bao_range_reads_json": "(byte_length, start, end)",
    "bao_range_proof_package_from_reads_json": "(content_descriptor_json, start, end, input, outboard_parents)",
    "blake3_hash": "(data)",
    "blake3_hash_mt": "(data, num_threads)",
    "blake3_hash_file_root": "(path, chunk_size, num_threads)",
    "batch_blake3_hash": "(chunks, num_threads)",
    "batch_blake3_hash_file_roots": "(paths, chunk_size, num_threads)",
    "blake3_content_root": "(path, chunk_size, num_threads)",
    "content_descriptor_json": "(path, chunk_size, num_threads, artifact_id, media_type, created_at)",
    "full_root_proof_package_json": "(path, chunk_size, num_threads=None, artifact_id=None, media_type=None, "
                                    "created_at=None)",
    "verify_full_root_proof_package_json": "(range_proof_package_json, path)",
    "key_id_from_signing_key_hex": "(signing_key_hex)",
    "build_checkpoint_manifest_json": "(checkpoint_id, checkpoint_time_window, published_artifacts_json, "
                                      "lineage_refs, checkpoint_signature_bundle, prior_checkpoint_ref)",
    "build_capture_envelope_json": "(session_input_json, messages_json, signer_id, signing_key_hex, signed_at)",
    "build_transform_envelope_json": "(transform_input_json, signer_id, signing_key_hex, signed_at)",
    "build_publish_envelope_json": "(publish_input_json, signer_id, signing_key_hex, signed_at)",
    "verify_publish_envelope_json": "(publish_envelope_json, mode, trust_policy_json)",
    "build_delivery_proof_package_json": "(range_proof_package_json, checkpoint_manifest_json, lineage_envelopes, "
                                         "signature_bundle)",
    "verify_delivery_proof_package_json": "(delivery_proof_package_json, artifact_path=None, "
                                          "trusted_checkpoint_log_root_hex=None)",
    "verify_delivery_proof_package_report_json": "(delivery_proof_package_json, artifact_path=None, "
                                                 "trusted_checkpoint_log_root_hex=None)",
    "build_dataset_bootstrap_bundle_json": "(input_json)",
    "build_dataset_incremental_bundle_json": "(input_json)",
    "build_dataset_delivery_proof_package_json": "(bundle_json, range_proof_package_json)",
    "compute_source_root_hash_json": "(source_files_json)",
    "validate_source_manifest_json": "(manifest_json)",
    "release_folder_files_json": "(folder, num_threads=None, previous_bundle_json=None, previous_listing_json=None, "
                                 "previous_state_json=None, sha256=False)",
    "release_statement_json": "(bundle_json, listing_json, entries_json, signing_key_hex)",
    "release_documents_json": "(request_json, entries_json, signing_key_hex, walk_json=None, prior_bundle_json=None)",
    "release_folder_json": "(folder, out_folder, request_json, signing_key_hex, num_threads=None, "
                           "previous_bundle_json=None, previous_listing_json=None, previous_state_json=None, "
                           "sha256=False)",
}


def test_module_attributes_follow_registration_order():
    public = [name for name in vars(_core) if not name.startswith("__")]
    assert public == [name for name in REGISTRATION_ORDER if name in public]
    functions = [name for name in public if callable(getattr(_core, name)) and not isinstance(getattr(_core, name), type)]
    assert len(functions) == 70
    assert issubclass(_core.PanicException, BaseException) and not issubclass(_core.PanicException, Exception)
    assert set(SIGNATURES) <= set(public)
    assert "kestrum" in _core.__doc__


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_the_text_signature_is_kept_and_a_doc_string_follows_it(name, signature):
    function = getattr(_core, name)
    assert function.__doc__ and not function.__doc__.startswith(name)
    assert function.__text_signature__ == signature
    assert str(inspect.signature(function)) == signature


def test_class_signatures():
    assert str(inspect.signature(_core.S3StorageAdaptor)) == "(bucket, base_prefix)"
    assert str(inspect.signature(_core.S3StorageAdaptor.put_bytes_json)) == "(self, /, key, bytes, content_type)"
    assert str(inspect.signature(_core.SolanaProofLogAdaptor)) == "(cluster, program_id_value)"
    assert str(inspect.signature(_core.Progress)) == "()"
    assert str(inspect.signature(_core.Blake3Hasher)) == "(num_threads=None)"
    assert str(inspect.signature(_core.Blake3Hasher.update)) == "(self, /, data)"
    assert str(inspect.signature(_core.ContentDescriptorStream)) == (
        "(chunk_size, num_threads=None, artifact_id=None, media_type=None, created_at=None)")
    assert str(inspect.signature(_core.Progress.__exit__)) == "(self, /, exc_type, exc_value, traceback)"
    assert str(inspect.signature(_core.PublicRpcSolanaProofLogAdaptor)) == (
        "(rpc_url, cluster=None, keypair_path=None, timeout=90.0)")
    assert str(inspect.signature(_core.PublicRpcSolanaProofLogAdaptor.finish_publish_proof)) == (
        "(self, /, publish_envelope_json, committed_at, signature)")
    assert str(inspect.signature(_core.SolanaProofLogAdaptor.commit_publish_proof)) == (
        "(self, /, publish_envelope_json, attestor_signing_seed_hex, committed_at, committed_unix_seconds, "
        "prev_entry_hash_hex=None, attestor_key_ref=None)")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: _core.blake3_hash(), "blake3_hash() missing 1 required positional argument: 'data'"),
        (lambda: _core.blake3_hash_file_root(), "blake3_hash_file_root() missing 3 required positional arguments: "
                                                "'path', 'chunk_size', and 'num_threads'"),
        (lambda: _core.blake3_hash_file_root("p"), "blake3_hash_file_root() missing 2 required positional arguments: "
                                                   "'chunk_size' and 'num_threads'"),
        (lambda: _core.blake3_hash_file_root("p", num_threads=None),
         "blake3_hash_file_root() missing 1 required positional argument: 'chunk_size'"),
        (lambda: _core.blake3_hash(b"", b""), "blake3_hash() takes 1 positional arguments but 2 were given"),
        (lambda: _core.blake3_hash_mt(b"", 1, 2), "blake3_hash_mt() takes 2 positional arguments but 3 were given"),
        (lambda: _core.blake3_hash(b"", bogus=1), "blake3_hash() got an unexpected keyword argument 'bogus'"),
        (lambda: _core.blake3_hash(b"", data=b""), "blake3_hash() got multiple values for argument 'data'"),
        (lambda: _core.full_root_proof_package_json("p"),
         "full_root_proof_package_json() missing 1 required positional argument: 'chunk_size'"),
        (lambda: _core.full_root_proof_package_json("p", 1, None, None, None, None, None),
         "full_root_proof_package_json() takes from 2 to 6 positional arguments but 7 were given"),
        (lambda: _core.S3StorageAdaptor("b"),
         "S3StorageAdaptor.__new__() missing 1 required positional argument: 'base_prefix'"),
        (lambda: _core.S3StorageAdaptor("b", None).build_key(),
         "S3StorageAdaptor.build_key() missing 1 required positional argument: 'object_name'"),
    ],
)
def test_argument_matching_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == text


def test_keywords_and_positions_mix():
    data = b"abc"
    expected = _core.blake3_hash(data)
    assert _core.blake3_hash(data=data) == expected
    assert _core.blake3_hash_mt(num_threads=2, data=data) == expected
    assert _core.blake3_hash_mt(data, num_threads=0) == expected


def test_conversion_error_keeps_the_cause():
    class Index:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("bad index") from inner

    with pytest.raises(TypeError) as info:
        _core.blake3_hash_mt(b"", Index())
    assert str(info.value) == "argument 'num_threads': bad index"
    assert isinstance(info.value.__cause__, KeyError)


def test_index_objects_and_booleans_convert_to_integers():
    class Index:
        def __index__(self):
            return 3

    assert _core.blake3_hash_mt(b"abc", Index()) == _core.blake3_hash(b"abc")
    assert _core.blake3_hash_mt(b"abc", True) == _core.blake3_hash(b"abc")


def test_flags_are_true_or_false_only(tmp_path):
    (tmp_path / "f").write_bytes(b"abc")
    with_sha = json.loads(_core.hash_files_beneath_json(str(tmp_path), ["f"], None, True))[0]
    assert with_sha["sha256"] == hashlib.sha256(b"abc").hexdigest()
    assert "sha256" not in json.loads(_core.hash_files_beneath_json(str(tmp_path), ["f"], None, False))[0]
    assert "sha256" not in json.loads(_core.hash_files_beneath_json(str(tmp_path), ["f"]))[0]
    for value in (1, None, "yes"):
        with pytest.raises(TypeError) as info:
            _core.hash_files_beneath_json(str(tmp_path), ["f"], None, value)
        assert str(info.value) == "argument 'sha256': must be True or False"


def test_module_object_is_built_once_per_process():
    import importlib

    first = sys.modules.pop("kestrum._core")
    try:
        again = importlib.import_module("kestrum._core")
        assert again is first
    finally:
        sys.modules["kestrum._core"] = first


def test_sub_interpreters_are_refused():
    code = textwrap.dedent(
        """
        import kestrum._core
        try:
            import _interpreters as si  # 3.13 and later: failures come back as a value
        except ImportError:
            import _xxsubinterpreters as si  # 3.11, 3.12: failures are raised
        interp = si.create()
        try:
            failure = si.run_string(interp, "import kestrum._core")
        except si.RunFailedError as e:
            print(e)
        else:
            print(failure.formatted)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    # 3.11 runs the module's own refusal; from 3.12 on the interpreter refuses first.
    assert "ImportError" in out and ("sub-interpreters" in out or "does not support loading in subinterpreters" in out)


def test_type_stubs_cover_the_module():
    import ast
    import pathlib

    import kestrum

    stub = pathlib.Path(kestrum.__file__).with_name("_core.pyi")
    declared = {node.name for node in ast.parse(stub.read_text()).body
                if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert declared == {name for name in vars(_core) if not name.startswith("__")}
