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


@pytest.fixture(scope="session")
def s3(tmp_path_factory):
    """An S3-protocol server on 127.0.0.1, and the AWS settings of this process pointed at
    it alone (the command's processes inherit them)."""
    from bucket import S3Server

    server = S3Server()
    home = tmp_path_factory.mktemp("aws")
    with pytest.MonkeyPatch.context() as patch:
        for name, value in server.environment(str(home)).items():
            patch.setenv(name, value)
        for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL_S3", "HTTP_PROXY", "HTTPS_PROXY",
                     "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
            patch.delenv(name, raising=False)
        yield server
    server.stop()


@pytest.fixture
def bucket(s3):
    """A new, empty bucket on that server, with no cached clients."""
    from bucket import forget_clients

    forget_clients()
    s3.forget()
    return s3.new_bucket()


def pytest_terminal_summary(terminalreporter):
    """How many of the documents' code blocks ran (and which did not, and why)."""
    import sys

    docs = sys.modules.get("test_docs")
    if docs is None or not docs.RAN:
        return
    shell = sum(1 for b in docs.RAN if b.language == "sh")
    files = len({b.document for b in docs.RAN})
    terminalreporter.write_line(f"documentation: {len(docs.RAN)} code blocks run ({shell} shell, "
                                f"{len(docs.RAN) - shell} Python) from {files} documents")
    for block in docs.NOT_RUN:
        terminalreporter.write_line(f"documentation: {block.where} not run: {block.options['no-run']}")


@pytest.fixture
def token(tmp_path, monkeypatch):
    """A new SoftHSM2 token of its own (tests/tokens.py); the sessions this process opened
    on it are closed afterwards."""
    from tokens import Token

    made = Token(tmp_path / "hsm")
    monkeypatch.setenv("SOFTHSM2_CONF", str(made.conf))
    for name in ("KESTRUM_PKCS11_MODULE", "KESTRUM_PKCS11_PIN"):
        monkeypatch.delenv(name, raising=False)
    yield made
    from kestrum import keys

    keys.close_tokens()
