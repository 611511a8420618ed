"""Start command of the analysis service.

Finds the ``uv`` runner and has it start the framework's ``tollmere run`` on
the router table, filling in host, port and table unless given:

    python -m vantrel_serving.run [tollmere run options...]
"""
import os
import shutil
import subprocess
import sys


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
    child = subprocess.Popen(cmd, cwd=run_folder)
    try:
        status = child.wait()
    except KeyboardInterrupt:
        # The terminal's interrupt reached the server too, which is shutting
        # down; wait for it instead of leaving it half stopped.
        status = child.wait()
    # The server's status becomes the launcher's, so a server that could not
    # start is not reported as a success (a signal death as 128 + signal).
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
