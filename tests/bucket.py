"""An S3-protocol server on 127.0.0.1 for the tests and benchmarks (moto's backend in a
thread), which records every request it answers and the bytes it served, and the
environment that points the AWS clients at it and nowhere else."""

from __future__ import annotations

import os
import threading
import uuid

from werkzeug.serving import make_server


class S3Server:
    def __init__(self):
        from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app

        class Quiet(MotoRequestHandler):
            def log_request(self, *args, **kwargs):
                pass

        self.requests: list[tuple[str, str, str | None, int]] = []  # method, path, Range, bytes served
        self._lock = threading.Lock()
        app = DomainDispatcherApplication(create_backend_app)

        def counting(environ, start_response):
            method, path, ranged = environ["REQUEST_METHOD"], environ.get("PATH_INFO", ""), environ.get("HTTP_RANGE")
            served = 0
            for chunk in app(environ, start_response):
                served += len(chunk)
                yield chunk
            with self._lock:
                self.requests.append((method, path, ranged, served))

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

    def served(self, path_prefix: str = "") -> int:
        with self._lock:
            return sum(r[3] for r in self.requests if r[0] == "GET" and r[1].startswith(path_prefix))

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
