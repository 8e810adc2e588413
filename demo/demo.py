"""End-to-end demo: hash a generated artifact and derive where it would be stored."""

import json
import os
import pathlib
import tempfile

from kestrum import _core


def main():
    with tempfile.TemporaryDirectory() as tmp:
        artifact = pathlib.Path(tmp) / "release" / "dataset-v1.bin"
        artifact.parent.mkdir()
        content = os.urandom(12 * 1024 * 1024 + 321)
        artifact.write_bytes(content)

        root = _core.blake3_hash_file_root(str(artifact), 1 << 20, None)
        assert root == _core.blake3_hash(content) == _core.blake3_hash_mt(content, 2)
        chunk_size = 1 << 20
        print(f"artifact      {artifact.name} ({len(content)} bytes)")
        print(f"content root  {root.hex()}  (blake3_root_v1, {-(-len(content) // chunk_size)} chunks of {chunk_size})")

        descriptor = json.loads(_core.content_descriptor_json(str(artifact), chunk_size, None, None,
                                                              "application/octet-stream", "2026-12-13T00:00:00Z"))
        print(f"sha-256       {descriptor['c2pa_hard_bindings'][0]['hash']}  (C2PA hard binding)")
        package = _core.full_root_proof_package_json(str(artifact), chunk_size)
        verified = _core.verify_full_root_proof_package_json(package, str(artifact))
        print(f"proof package {len(package)} bytes of JSON; verified {len(verified)} bytes against it")
        signing_key = os.urandom(32).hex()
        print(f"signer key id {_core.key_id_from_signing_key_hex(signing_key)}")

        storage = _core.S3StorageAdaptor("kestrum-demo", "/datasets/v1/")
        key = storage.build_key(artifact.name)
        print(f"object key    {key}")
        print(f"object uri    {storage.build_uri(key)}")
        print(f"put receipt   {storage.put_bytes_json(key, content, 'application/octet-stream')}")


if __name__ == "__main__":
    main()
