"""The retry policy: what passes is asked again, a bounded number of times in all, even
where one call that retries encloses another."""

import pytest

from kestrum import retries
from kestrum.objects import ObjectError


@pytest.fixture(autouse=True)
def no_waiting(monkeypatch):
    monkeypatch.setattr(retries.time, "sleep", lambda seconds: None)
    retries.RETRIED.take()
    yield
    retries.RETRIED.take()


class Request:
    """A request that fails with `error` its first `failures` times."""

    def __init__(self, error, failures=10**6):
        self.error, self.failures, self.calls = error, failures, 0

    def __call__(self):
        self.calls += 1
        if self.calls <= self.failures:
            raise self.error
        return "answer"


@pytest.mark.parametrize("error, calls", [
    (ConnectionResetError("connection reset by peer"), retries.ATTEMPTS),
    (retries.Passing("a body cut short"), retries.ATTEMPTS),
    (FileNotFoundError("no such object"), 1),
    (PermissionError("access denied"), 1),
], ids=["connection reset", "own check", "missing", "refused"])
def test_what_passes_is_asked_again_and_what_stays_is_not(error, calls):
    request = Request(error)
    with pytest.raises(type(error)):
        retries.attempt(request)
    assert request.calls == calls
    assert sum(retries.RETRIED.take().values()) == calls - 1


def test_a_request_that_recovers_is_answered_and_said_once():
    request = Request(ConnectionResetError("reset"), failures=2)
    assert retries.attempt(request) == "answer" and request.calls == 3
    said = []
    retries.RETRIED.report(said.append)
    retries.RETRIED.report(said.append)
    assert len(said) == 1 and "2 requests" in said[0]


@pytest.mark.parametrize("translate", [False, True], ids=["raised as it is", "translated while handled"])
def test_an_enclosing_attempt_does_not_ask_again_what_was_asked_enough(translate):
    # The store's words say what passes, in the error translated from it too.
    request = Request(ConnectionResetError("Not enough data to satisfy content length header"))

    def whole():  # re-reads a whole object around requests retried on their own
        try:
            return retries.attempt(request)
        except ConnectionResetError as error:
            if translate:
                raise ObjectError(f"s3://b/k: {error}") from None
            raise

    with pytest.raises((ConnectionResetError, ObjectError)):
        retries.attempt(whole)
    assert request.calls == retries.ATTEMPTS
