"""End-to-end demo: hash a generated artifact and derive where it would be stored."""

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

        storage = _core.S3StorageAdaptor("kestrum-demo", "/datasets/v1/")
        key = storage.build_key(artifact.name)
        print(f"object key    {key}")
        print(f"object uri    {storage.build_uri(key)}")
        print(f"put receipt   {storage.put_bytes_json(key, content, 'application/octet-stream')}")


if __name__ == "__main__":
    main()
