"""`verify`: a customer checks a delivered file (or the bytes of a range of it) against
its package. The core reads the package strictly and decides; this prints its report."""

from __future__ import annotations

import json

from kestrum import _core
from kestrum.cli import documents
from kestrum.cli.common import EXIT_CHECK_FAILED, EXIT_OK, CannotRun, default_threads, one_line, threads_count
from kestrum.cli.terminal import display, file_sizes, out, progress_bar


def command_verify(args) -> int:
    text = documents.read_text(args.package, "package")
    artifacts = [args.artifact] if args.artifact else []
    try:
        with progress_bar(file_sizes(artifacts), len(artifacts)):
            report = json.loads(_core.verify_package_report_json(text, args.artifact, args.root,
                                                                 default_threads(args.threads)))
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise CannotRun(one_line(str(error))) from None
    states = {row["name"]: row["state"] for row in report["states"]}
    if args.json:
        out(json.dumps({"subject": report["subject"], "states": states, "reasons": report["reasons"],
                        "verified": report["verified"]}, ensure_ascii=False) + "\n")
    else:
        lines = [display(report["subject"])]
        lines += [f"  {name[:-6]:<16} {value}" for name, value in states.items()]
        lines += [f"  - {one_line(reason)}" for reason in report["reasons"]]
        lines.append("VERIFIED" if report["verified"] else "NOT VERIFIED")
        out("\n".join(lines) + "\n")
    # Without a trusted root the checkpoint is only self-consistent: not a pass.
    return EXIT_OK if report["verified"] else EXIT_CHECK_FAILED


def register(command) -> None:
    p = command("verify", "check a delivered file against its package",
                "kestrum verify part-0001.proof.json --artifact part-0001.parquet --root <log root>")
    p.add_argument("package", metavar="PACKAGE")
    p.add_argument("--artifact", metavar="FILE", help="the delivered file (or the delivered range's bytes)")
    p.add_argument("--root", metavar="HEX", help="a checkpoint log root you trust (from the publisher, an anchor)")
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                   help="hashing threads (default: one per core)")
    p.set_defaults(run=command_verify)
