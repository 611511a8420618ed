"""Start command of the analysis service.

Finds the ``uv`` runner and has it start the framework's ``tollmere run`` on
the router table, filling in host, port and table unless given:

    python -m vantrel_serving.run [tollmere run options...]

The server's life is the launcher's: the stop signals the launcher gets
(SIGTERM, SIGINT, SIGHUP) are passed on to the runner, which passes them on
to the server, and the launcher waits for it to end; on Linux the runner is
also sent SIGTERM when the launcher itself is killed outright.
"""
import os
import shutil
import signal
import subprocess
import sys

# The signals that stop a server, passed on as they come.
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGINT", "SIGHUP") if hasattr(signal, name))
_PR_SET_PDEATHSIG = 1  # Linux's prctl option


def find_uv():
    candidates = [
        # A runner packaged beside the program (a frozen build).
        os.path.join(os.path.dirname(sys.executable), "uv.dist", "uv"),
        os.path.join(sys.prefix, "uv.dist", "uv"),
        shutil.which("uv"),
    ]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate):
            return candidate
    raise RuntimeError("uv executable not found! Packaged failed.")


def main():
    uv = find_uv()
    argv = sys.argv
    cmd = [uv, "run", "tollmere", "run"]
    cmd.extend(argv[1:])
    if "--host" not in argv:
        cmd.extend(["--host", "0.0.0.0"])
    if "--port" not in argv:
        cmd.extend(["--port", "9001"])
    if "-m" not in argv and "--module" not in argv:
        cmd.extend(["-m", "vantrel_serving.api.router.ROUTERS"])
    run_folder = os.getcwd()
    print("Starting vantrel server with: " + " ".join(cmd))
    print("Run folder: " + run_folder)
    sys.stdout.flush()
    status = _run_passing_on_stop_signals(cmd, run_folder)
    # The server's status becomes the launcher's, so a server that could not
    # start is not reported as a success (a signal death as 128 + signal).
    return status if status >= 0 else 128 - status


def _end_with(launcher, prctl):
    """In the runner's process before it starts: Linux sends it SIGTERM (which
    it passes on to the server) when the launcher ends, even killed."""

    def preexec():
        prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != launcher:
            os._exit(128 + signal.SIGTERM)  # the launcher ended before the call above

    return preexec


def _child_options():
    if os.name != "posix":
        return {}
    # A group of its own: a terminal's Ctrl-C or a signal to the launcher's
    # group reaches the runner once, passed on here, not a second time directly.
    options = {"process_group": 0}
    if sys.platform.startswith("linux"):
        import ctypes

        options["preexec_fn"] = _end_with(os.getpid(), ctypes.CDLL(None, use_errno=True).prctl)
    return options


def _run_passing_on_stop_signals(cmd, run_folder):
    """Runs ``cmd`` to its end and returns its status; a stop signal the
    launcher gets meanwhile is passed on to it."""
    child = None
    early = []  # signals that came before the child was there to take them

    def pass_on(signum, frame):
        if child is None:
            early.append(signum)
        else:
            child.send_signal(signum)  # nothing once it has ended

    previous = {signum: signal.signal(signum, pass_on) for signum in STOP_SIGNALS}
    try:
        child = subprocess.Popen(cmd, cwd=run_folder, **_child_options())
        for signum in early:
            child.send_signal(signum)
        return child.wait()
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


if __name__ == "__main__":
    sys.exit(main())
