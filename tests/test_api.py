"""The library as a pipeline calls it: typed values, one call per task, one family of
errors, progress callbacks, and verdicts that never pass on nothing."""

from __future__ import annotations

import ast
import copy
import json
import os
import pickle
import re
import warnings
from pathlib import Path

import pytest

import kestrum
from kestrum import _core
from test_cli import ok

PACKAGE = Path(kestrum.__file__).parent


@pytest.fixture
def survey(tmp_path):
    folder = tmp_path / "survey"
    (folder / "images").mkdir(parents=True)
    (folder / "a.csv").write_text("x,y\n1,2\n")
    (folder / "images" / "b.png").write_bytes(bytes(range(256)) * 40)
    (folder / "notes.txt").write_text("spring\n")
    return folder


@pytest.fixture
def key(tmp_path):
    return kestrum.Key.generate(tmp_path / "publisher.key")


def test_release_and_check_of_a_folder_in_four_lines(survey, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    key = kestrum.Key.generate("publisher.key")
    made = kestrum.release("survey", key=key, dataset="survey", version="1")
    check = kestrum.verify_release("survey", made, trust="publisher.key.pub")
    assert check.verified and check.files_checked == check.files_listed == 3
    assert check.trust.pinned_key == key.key_id == made.key_id
    # What was made is what opening the folder reads back, the numbers of the making aside.
    opened = kestrum.Release.open("survey-1.release")
    for field in ("path", "dataset", "version", "key_id", "log_root", "checkpoint", "source_root", "continues",
                  "issued_at", "file_count", "byte_count", "statement", "handovers"):
        assert getattr(opened, field) == getattr(made, field), field
    assert [f.path for f in opened.files] == ["a.csv", "images/b.png", "notes.txt"]
    assert opened.files[0].content_root == kestrum.hash_file("survey/a.csv")
    assert made.summary == Path("survey-1.release/summary.txt").read_text()
    assert {a.name: a.state for a in made.report}["signature"] == "Passed"


def test_values_are_immutable_and_compare_by_value(survey, key, tmp_path):
    made = kestrum.release(survey, key=key, dataset="d", version="1", out=tmp_path / "r")
    with pytest.raises(AttributeError):
        made.log_root = "0" * 64  # type: ignore[misc]
    opened = kestrum.Release.open(tmp_path / "r")
    assert opened == kestrum.Release.open(str(tmp_path / "r")) and hash(opened) == hash(kestrum.Release.open(made))
    assert pickle.loads(pickle.dumps(opened)) == opened
    check = kestrum.verify_release(survey, opened, trust=key)
    assert pickle.loads(pickle.dumps(check)) == check
    assert "Check(verified=True" in repr(check)


def test_a_key_never_shows_or_travels(key, tmp_path):
    secret = _core.signing_key_from_file(str(tmp_path / "publisher.key"))
    assert secret not in repr(key) and secret not in str(key) and key.key_id in repr(key)
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(key)
    assert copy.deepcopy(key) is key
    assert kestrum.Key.load(tmp_path / "publisher.key") == key
    assert kestrum.key_id(tmp_path / "publisher.key.pub") == key.key_id == kestrum.key_id(key)


@pytest.mark.parametrize("call, error, says", [
    (lambda t, s, k: kestrum.verify_release(s, t / "nowhere.release", trust=k), kestrum.DocumentError, "bundle"),
    (lambda t, s, k: kestrum.release(s, key=k, dataset="d", version="1", out=t / "survey"), kestrum.OutputError,
     "already exists"),
    (lambda t, s, k: kestrum.Key.load(t / "publisher.key.pub"), kestrum.KeyFileError, "is a public key"),
    (lambda t, s, k: kestrum.key_id(t / "publisher.key"), kestrum.KeyFileError, "is a secret key"),
    (lambda t, s, k: kestrum.release(s, key=k, dataset="d", version="1", out=t / "r", handover=t / "h.json"),
     kestrum.DocumentError, "h.json"),
    (lambda t, s, k: kestrum.deliver(t / "nowhere.release", s / "a.csv", out=t / "p.json"), kestrum.DocumentError,
     "nowhere.release"),
    (lambda t, s, k: kestrum.hash_file(t / "missing.bin"), kestrum.Error, "missing.bin"),
    (lambda t, s, k: kestrum.publish(t / "nowhere.release", "s3://bucket/x"), kestrum.DocumentError,
     "not a release folder"),
])
def test_failures_are_kestrum_errors_of_one_line(tmp_path, survey, key, call, error, says):
    with pytest.raises(error) as raised:
        call(tmp_path, survey, key)
    assert isinstance(raised.value, kestrum.Error)
    assert says in str(raised.value) and "\n" not in str(raised.value)


def test_a_long_hex_value_given_as_a_key_id_is_not_repeated(survey, key, tmp_path):
    made = kestrum.release(survey, key=key, dataset="d", version="1", out=tmp_path / "r")
    seed = os.urandom(33).hex()
    with pytest.raises(kestrum.KeyFileError) as raised:
        kestrum.verify_release(survey, made, trust=seed)
    assert seed not in str(raised.value) and "66 hex digits" in str(raised.value)


def test_a_check_that_checked_nothing_never_verifies(survey, key, tmp_path):
    made = kestrum.release(survey, key=key, dataset="d", version="1", out=tmp_path / "r")
    # Trusting nothing is no check at all.
    with pytest.raises(kestrum.Error, match="trust"):
        kestrum.verify_release(survey, made)
    # A part that selects nothing checks nothing.
    with pytest.raises(kestrum.Error, match="no file of the release matches"):
        kestrum.verify_release(survey, made, trust=key, only=["videos/*"])
    # A package checked without its file proves the release, not the file.
    package = kestrum.deliver(made, survey / "a.csv", out=tmp_path / "p.json")
    alone = kestrum.verify(package.path, trust=key)
    assert not alone.verified and alone.area("file") is not None and alone.area("file").state != "Passed"
    assert kestrum.verify(package.path, survey / "a.csv", trust=key).verified
    # A release that does not verify has no file compared with its listing.
    other = kestrum.Key.generate(tmp_path / "other.key")
    failed = kestrum.verify_release(survey, made, trust=other)
    assert not failed.verified and failed.files_checked == 0 and failed.findings == ()
    assert failed.area("files") is not None and failed.area("files").state == "NotEvaluated"
    with pytest.raises(kestrum.VerificationError, match="did not verify"):
        failed.raise_for_failure()


def test_findings_are_typed_and_raise_for_failure_names_them(survey, key, tmp_path):
    made = kestrum.release(survey, key=key, dataset="d", version="1", out=tmp_path / "r")
    (survey / "a.csv").write_text("changed\n")
    (survey / "extra.txt").write_text("new\n")
    check = kestrum.verify_release(survey, made, trust=key)
    assert not check.verified
    assert {(f.path, f.state) for f in check.findings} == {("a.csv", "changed"), ("extra.txt", "extra")}
    with pytest.raises(kestrum.VerificationError, match="a.csv: changed"):
        check.raise_for_failure()
    assert kestrum.verify_release(survey, made, trust=key, only=["images"]).verified


def test_the_command_prints_what_the_library_returns(survey, key, tmp_path):
    made = kestrum.release(survey, key=key, dataset="d", version="1", out=tmp_path / "r")
    check = kestrum.verify_release(survey, made, trust=key)
    printed = json.loads(ok("verify-release", survey, "--release", made.path, "--trust", key.key_id, "--json"))
    assert printed == json.loads(json.dumps(check.to_json()))


def test_progress_is_told_to_a_callback_and_a_failing_callback_stops_nothing(tmp_path, key):
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(1 << 20) * 64)
    seen: list[kestrum.Progress] = []
    root = kestrum.hash_file(big, threads=1, progress=seen.append)
    assert root == kestrum.hash_bytes(big.read_bytes())
    assert seen and seen[-1].bytes_done == seen[-1].total_bytes == 64 << 20 and seen[-1].files_done == 1
    assert [p.bytes_done for p in seen] == sorted(p.bytes_done for p in seen)

    def broken(progress: kestrum.Progress) -> None:
        raise RuntimeError("a display that fails")

    assert kestrum.hash_file(big, progress=broken) == root
    folder = tmp_path / "f"
    folder.mkdir()
    (folder / "x").write_bytes(b"x" * 1000)
    told: list[kestrum.Progress] = []
    kestrum.release(folder, key=key, dataset="d", version="1", out=tmp_path / "r", progress=told.append)
    assert told[-1].bytes_done == 1000 and told[-1].files_done == 1


def test_what_is_skipped_is_told(tmp_path, key):
    folder = tmp_path / "f"
    folder.mkdir()
    (folder / "x").write_text("x")
    (folder / "link").symlink_to(folder / "x")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kestrum.release(folder, key=key, dataset="d", version="1", out=tmp_path / "r1")
    assert any(issubclass(w.category, kestrum.KestrumWarning) and "skipping symbolic link" in str(w.message)
               for w in caught)
    told: list[str] = []
    kestrum.release(folder, key=key, dataset="d", version="1", out=tmp_path / "r2", warn=told.append)
    assert told == [f"skipping symbolic link {folder / 'link'}"]


def test_a_line_continues_and_changes_hands(survey, key, tmp_path):
    first = kestrum.release(survey, key=key, dataset="d", version="1", out=tmp_path / "r1")
    (survey / "notes.txt").write_text("summer\n")
    second = kestrum.release(survey, key=key, dataset="d", version="2", out=tmp_path / "r2", previous=first)
    assert second.continues == first.checkpoint and second.reused_files is not None
    successor = kestrum.Key.generate(tmp_path / "successor.key")
    handed = kestrum.handover(second, key=key, to=tmp_path / "successor.key.pub", effective_from="3",
                              out=tmp_path / "h.json")
    assert (handed.from_key, handed.to_key, handed.dataset) == (key.key_id, successor.key_id, "d")
    third = kestrum.release(survey, key=successor, dataset="d", version="3", out=tmp_path / "r3", previous=second,
                            handover=handed.path)
    check = kestrum.verify_release(survey, third, trust=key)
    assert check.verified and check.trust.signed_by == successor.key_id and check.trust.handovers


def test_deliveries_are_checked_by_the_customer(survey, key, tmp_path):
    made = kestrum.release(survey, key=key, dataset="d", version="1", out=tmp_path / "r")
    image = survey / "images" / "b.png"
    part = kestrum.deliver(made, image, range=(100, 5000), out=tmp_path / "part.json")
    assert part.name == "images/b.png" and part.range == (100, 5000) and part.proof_bytes
    (tmp_path / "range.bin").write_bytes(image.read_bytes()[100:5000])
    assert kestrum.verify(part.path, tmp_path / "range.bin", root=made.log_root).verified
    many = kestrum.deliver_all(made, tmp_path / "proofs", only=["images"])
    assert many.count == 1 and (tmp_path / "proofs" / "images" / "b.png.proof.json").is_file()
    by_name = kestrum.deliver(made, name="notes.txt", out=tmp_path / "n.json")
    assert kestrum.verify(by_name.path, survey / "notes.txt", trust=key).verified


def test_every_public_name_is_documented():
    for name in kestrum.__all__:
        value = getattr(kestrum, name)
        if name == "__version__":
            assert re.fullmatch(r"\d+\.\d+\.\d+", value)
            continue
        assert (getattr(value, "__doc__", None) or "").strip(), f"kestrum.{name} has no docstring"
    assert set(dir(kestrum)) >= set(kestrum.__all__)


def stub_signatures() -> dict[str, list[str]]:
    """The parameters of each function and method the type stubs of _core declare."""
    tree = ast.parse((PACKAGE / "_core.pyi").read_text())
    found: dict[str, list[str]] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = [a.arg for a in node.args.args]
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and member.name != "__new__":
                    found[f"{node.name}.{member.name}"] = [a.arg for a in member.args.args][1:]
    return found


def runtime_signatures() -> dict[str, list[str]]:
    """The parameters of each function and method of _core, from their text signatures."""

    def parameters(signature: str) -> list[str]:
        return [p.split("=")[0].strip() for p in signature.strip("()").split(",") if p.strip() not in ("", "$self")]

    found: dict[str, list[str]] = {}
    for name in dir(_core):
        value = getattr(_core, name)
        members = vars(value).items() if isinstance(value, type) else [("", value)]
        for member, attribute in members:
            signature = getattr(attribute, "__text_signature__", None)
            if signature and member != "__new__":
                found[f"{name}.{member}" if member else name] = parameters(signature)
    return found


def test_the_core_is_documented_and_its_stubs_match_it():
    runtime = runtime_signatures()
    assert runtime and _core.__doc__.strip()
    for name in runtime:
        owner, _, member = name.rpartition(".")
        value = getattr(getattr(_core, owner), member) if owner else getattr(_core, name)
        assert value.__doc__ and value.__doc__.strip(), f"_core.{name} has no docstring"
    stubs = stub_signatures()
    assert {n: p for n, p in runtime.items() if n in stubs} == {n: stubs[n] for n in runtime if n in stubs}
    assert set(runtime) <= set(stubs), set(runtime) - set(stubs)


def library_imports() -> dict[str, set[str]]:
    """The kestrum modules each library module imports (at any depth of its code)."""
    graph: dict[str, set[str]] = {}
    for path in PACKAGE.rglob("*.py"):
        module = ".".join(("kestrum", *path.relative_to(PACKAGE).with_suffix("").parts)).removesuffix(".__init__")
        found: set[str] = set()
        tree = ast.parse(path.read_text())
        # Imports only the type checker reads form no cycle.
        typing_only = {id(n) for block in ast.walk(tree) if isinstance(block, ast.If)
                       and isinstance(block.test, ast.Name) and block.test.id == "TYPE_CHECKING"
                       for statement in block.body for n in ast.walk(statement)}
        for node in ast.walk(tree):
            if id(node) in typing_only:
                continue
            if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("kestrum"):
                found.add(node.module)
                found.update(f"{node.module}.{a.name}" for a in node.names
                             if (PACKAGE / f"{a.name}.py").exists() and node.module == "kestrum")
            elif isinstance(node, ast.Import):
                found.update(a.name for a in node.names if a.name.startswith("kestrum"))
        graph[module] = found - {module}
    return graph


def test_the_library_never_imports_the_command_and_has_no_cycles():
    graph = library_imports()
    # `python -m kestrum` is the command itself.
    library = {m: deps for m, deps in graph.items() if not m.startswith(("kestrum.cli", "kestrum.__main__"))}
    for module, deps in library.items():
        assert not any(d.startswith("kestrum.cli") for d in deps), f"{module} imports the command"

    def cycle_from(start: str) -> list[str] | None:
        path: list[str] = []

        def visit(module: str) -> list[str] | None:
            if module in path:
                return path[path.index(module):] + [module]
            path.append(module)
            for dep in sorted(graph.get(module, ())):
                if dep in graph and dep not in ("kestrum", "kestrum._core") and (found := visit(dep)):
                    return found
            path.pop()
            return None

        return visit(start)

    for module in graph:
        assert cycle_from(module) is None, f"import cycle: {' -> '.join(cycle_from(module) or [])}"
