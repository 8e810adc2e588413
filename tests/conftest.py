import json
import pathlib

import pytest

VECTORS = pathlib.Path(__file__).parent / "vectors"


def load_vectors(name):
    return json.loads((VECTORS / name).read_text())


@pytest.fixture
def make_file(tmp_path):
    """Writes bytes to a new file under tmp_path and returns its path as str."""

    def make(content: bytes, name: str = "artifact.bin") -> str:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        return str(path)

    return make
