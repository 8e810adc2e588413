"""Peak memory of a command, measured in a small process of its own.

A child forked from the test process starts out sharing the test process's pages, and
Linux counts them into the child's peak until it execs: a test process that has grown to
a gigabyte would make every command it starts look that large. So the command is
started by a fresh, small Python process, which reports the command's own peak."""

import subprocess
import sys
import tempfile

_LAUNCHER = """
import os, signal, sys, time
report, timeout, command = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
pid = os.fork()
if pid == 0:
    os.execv(command[0], command)
deadline = time.monotonic() + timeout
while True:
    done, status, usage = os.wait4(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)  # a command that hangs is killed, never left behind
    time.sleep(0.01)
with open(report, "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_with_peak(args, timeout: float = 300, **popen_arguments):
    """Runs `args` (the first is an executable's full path) like subprocess.run with
    capture_output; returns the completed process and the command's peak resident
    memory in KiB. A command still running after `timeout` seconds is killed."""
    with tempfile.NamedTemporaryFile("r", suffix=".peak") as report:
        done = subprocess.run([sys.executable, "-c", _LAUNCHER, report.name, str(timeout), *map(str, args)],
                              capture_output=True, **popen_arguments)
        text = report.read()
    return done, int(text) if text else 0
