"""The framework stand-in: router-table loading and its command line."""
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import tollmere
from tollmere import cli
from tollmere._limits import BodySizeLimit

TABLE = "vantrel_serving.api.router.ROUTERS"

BIN = Path(sys.executable).parent


@pytest.mark.parametrize("dotted, message", [
    ("ROUTERS", "expected 'module.ATTR'"),
    ("vantrel_serving.api.router.NOPE", "has no attribute 'NOPE'"),
    ("vantrel_serving.api.router.TAGS", "not a mapping"),
    ("vantrel_serving.api.router.__dict__", "is not a prefix with a router"),
])
def test_bad_router_tables_are_refused(dotted, message):
    with pytest.raises(ValueError, match=message):
        tollmere.load_router_table(dotted)


def test_router_table_is_loaded():
    from vantrel_serving.api.router import ROUTERS

    assert tollmere.load_router_table("vantrel_serving.api.router.ROUTERS") is ROUTERS


def test_run_fails_when_the_port_is_taken():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = subprocess.run(
            [str(BIN / "tollmere"), "run", "--host", "127.0.0.1", "--port", str(port), "-m", TABLE],
            capture_output=True, text=True, timeout=60,
        )
    assert done.returncode != 0



@pytest.mark.parametrize("args, env, limit", [
    ([], None, 1 << 30),
    ([], "99", 99),
    (["--max-body-size", "10"], "99", 10),
    # A repeated option takes its last value.
    (["--port", "1", "--port", "2", "--max-body-size", "5", "--max-body-size", "6"], None, 6),
])
def test_run_command_options(monkeypatch, args, env, limit):
    served = []
    monkeypatch.setattr(cli.uvicorn, "run", lambda app, **kw: served.append((app, kw)))
    if env is None:
        monkeypatch.delenv("TOLLMERE_MAX_BODY_SIZE", raising=False)
    else:
        monkeypatch.setenv("TOLLMERE_MAX_BODY_SIZE", env)
    assert cli.main(["run", "--host", "127.0.0.9", "-m", TABLE, *args]) == 0
    (app, options), = served
    assert options["host"] == "127.0.0.9"
    assert options["port"] == (2 if "--port" in args else 8000)
    (limiter,) = [m for m in app.user_middleware if m.cls is BodySizeLimit]
    assert limiter.kwargs == {"max_body_size": limit}
    assert {"/demo/{pk}", "/vant/{pk}", "/vant/s21peak"} <= set(app.openapi()["paths"])


@pytest.mark.parametrize("args, env", [
    (["--max-body-size", "-1"], None),
    ([], "lots"),
    (["-m", "no_such_module_xyz.TABLE"], None),
])
def test_run_command_refuses_bad_options(monkeypatch, args, env):
    monkeypatch.setattr(cli.uvicorn, "run", lambda app, **kw: pytest.fail("must not serve"))
    if env is not None:
        monkeypatch.setenv("TOLLMERE_MAX_BODY_SIZE", env)
    with pytest.raises((SystemExit, ModuleNotFoundError)):
        cli.main(["run", "-m", TABLE, *args])
