"""An S3-protocol server on 127.0.0.1 for the tests and benchmarks (moto's backend in a
thread), which records every request it answers and the bytes it served and received,
can be told to misbehave as stores do (`faults`), and the environment that points the AWS
clients at it and nowhere else."""

from __future__ import annotations

import contextlib
import os
import random
import threading
import time
import uuid
from urllib.parse import unquote

# What a store does wrong: refuse a request for now (503 SlowDown) or fail it (500
# InternalError) before doing anything, do it and then answer 500, cut the connection in
# the middle of a body, end a body early (its length announced whole), change a byte of
# a body, or answer slowly.
FAULT_KINDS = ("slow_down", "internal_error", "applied_then_500", "reset", "truncate", "corrupt", "slow")


class Faults:
    """A share (`rate`) of the requests (of those to paths starting with `only`), picked
    at random from `seed`, each given one of `kinds`; what was done is counted by kind."""

    def __init__(self, rate: float = 0.1, kinds: tuple[str, ...] = FAULT_KINDS, seed: int = 0, delay: float = 0.2,
                 only: str = ""):
        self.rate, self.kinds, self.delay, self.only = rate, kinds, delay, only
        self.random = random.Random(seed)
        self.done: dict[str, int] = {}
        self.lock = threading.Lock()

    def pick(self, method: str, path: str) -> str | None:
        if not path.startswith(self.only):
            return None
        with self.lock:
            if self.random.random() >= self.rate:
                return None
            kinds = [k for k in self.kinds
                     if (k != "applied_then_500" or method in ("PUT", "POST", "DELETE"))
                     and (k not in ("reset", "truncate", "corrupt") or method == "GET")]
            if not kinds:
                return None
            kind = self.random.choice(kinds)
            self.done[kind] = self.done.get(kind, 0) + 1
            return kind


def _error(code: str, status: str) -> tuple[str, list[tuple[str, str]], bytes]:
    body = (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code><Message>injected</Message>'
            f"<RequestId>x</RequestId></Error>").encode()
    return status, [("Content-Type", "application/xml"), ("Content-Length", str(len(body)))], body

from werkzeug.serving import make_server


class S3Server:
    def __init__(self):
        from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app

        class Quiet(MotoRequestHandler):
            def log_request(self, *args, **kwargs):
                pass

            def log_error(self, *args, **kwargs):
                pass  # the connections the faults cut

        # method, path, Range, bytes served, bytes received (a body's decoded length)
        self.requests: list[tuple[str, str, str | None, int, int]] = []
        self._lock = threading.Lock()
        self.faults: Faults | None = None
        app = DomainDispatcherApplication(create_backend_app)

        def answered(environ):
            """The backend's whole answer: status, headers, body."""
            said = {}

            def keep(status, headers, exc_info=None):
                said["status"], said["headers"] = status, headers
                return lambda data: None

            body = b"".join(app(environ, keep))
            return said["status"], said["headers"], body

        def counting(environ, start_response):
            method, path, ranged = environ["REQUEST_METHOD"], unquote(environ.get("PATH_INFO", "")), \
                environ.get("HTTP_RANGE")
            received = int(environ.get("HTTP_X_AMZ_DECODED_CONTENT_LENGTH") or environ.get("CONTENT_LENGTH") or 0)
            faults = self.faults
            kind = faults.pick(method, path) if faults else None
            if kind in ("slow_down", "internal_error"):
                # Refused before anything is done; the body is drained (exactly its length:
                # the stream is the connection's).
                if environ.get("wsgi.input_terminated"):
                    environ["wsgi.input"].read()
                elif int(environ.get("CONTENT_LENGTH") or 0):
                    environ["wsgi.input"].read(int(environ["CONTENT_LENGTH"]))
                status, headers, body = _error("SlowDown", "503 Slow Down") if kind == "slow_down" \
                    else _error("InternalError", "500 Internal Server Error")
                start_response(status, headers if method != "HEAD" else [h for h in headers if h[0] != "Content-Length"])
                self._record(method, path, ranged, 0, 0)
                if method != "HEAD":  # an answer to a HEAD has no body
                    yield body
                return
            if kind == "slow":
                time.sleep(faults.delay)
            status, headers, body = answered(environ)
            if kind == "applied_then_500":
                status, headers, body = _error("InternalError", "500 Internal Server Error")
                if method == "HEAD":
                    headers, body = [h for h in headers if h[0] != "Content-Length"], b""
            elif kind in ("reset", "truncate", "corrupt") and (not status.startswith("2") or len(body) < 2):
                kind = None  # nothing to spoil
            self._record(method, path, ranged, len(body) if kind is None else len(body) // 2, received)
            start_response(status, headers)
            if kind == "reset":
                yield body[: len(body) // 2]
                raise ConnectionResetError("injected")
            if kind == "truncate":
                yield body[: len(body) // 2]
                return
            if kind == "corrupt":
                middle = len(body) // 2
                body = body[:middle] + bytes([body[middle] ^ 0x20]) + body[middle + 1:]
            yield body

        self._server = make_server("127.0.0.1", 0, counting, threaded=True, request_handler=Quiet)
        self.port = self._server.server_address[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def environment(self, home: str) -> dict[str, str]:
        """AWS settings that reach this server only: its endpoint, test credentials and
        region, no instance metadata service, no shared config files, no proxy."""
        return {"AWS_ENDPOINT_URL": self.endpoint, "AWS_ACCESS_KEY_ID": "testing",
                "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1", "AWS_REGION": "us-east-1",
                "AWS_EC2_METADATA_DISABLED": "true", "AWS_CONFIG_FILE": os.path.join(home, "aws-config"),
                "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "aws-credentials"),
                "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}

    def client(self):
        import boto3

        return boto3.client("s3", endpoint_url=self.endpoint, aws_access_key_id="testing",
                            aws_secret_access_key="testing", region_name="us-east-1")

    def new_bucket(self) -> str:
        name = f"kestrum-{uuid.uuid4().hex[:12]}"
        self.client().create_bucket(Bucket=name)
        return name

    def _record(self, method: str, path: str, ranged: str | None, served: int, received: int) -> None:
        with self._lock:
            self.requests.append((method, path, ranged, served, received))

    def served(self, path_prefix: str = "") -> int:
        with self._lock:
            return sum(r[3] for r in self.requests if r[0] == "GET" and r[1].startswith(path_prefix))

    def received(self, path_prefix: str = "") -> int:
        """The bytes of the bodies sent to keys under `path_prefix` (/BUCKET/KEY...)."""
        with self._lock:
            return sum(r[4] for r in self.requests if r[0] == "PUT" and r[1].startswith(path_prefix))

    @contextlib.contextmanager
    def misbehaving(self, **faults):
        """The server with Faults(**faults) on every request, for the block."""
        self.faults = Faults(**faults)
        try:
            yield self.faults
        finally:
            self.faults = None

    def forget(self) -> None:
        with self._lock:
            self.requests.clear()

    def stop(self) -> None:
        self._server.shutdown()
        self._thread.join()


def forget_clients() -> None:
    """Drops s3fs's cached file systems and listings (objects changed behind them)."""
    import s3fs

    s3fs.S3FileSystem.clear_instance_cache()
