"""The framework stand-in: router-table loading and its command line."""
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import tollmere
from tollmere import cli
from tollmere._limits import BodyReadTimeout, BodySizeLimit

TABLE = "vantrel_serving.api.router.ROUTERS"

BIN = Path(sys.executable).parent


@pytest.fixture(autouse=True)
def _processes_told_in_the_environment(monkeypatch):
    # The command tells the application its process count there; restored after each test.
    monkeypatch.delenv("TOLLMERE_WORKERS", raising=False)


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
    errors = []
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        for processes in ([], ["--workers", "2"]):
            done = subprocess.run(
                [str(BIN / "tollmere"), "run", "--host", "127.0.0.1", "--port", str(port), "-m", TABLE,
                 *processes],
                capture_output=True, text=True, timeout=60,
            )
            assert done.returncode != 0
            errors.append([line for line in done.stderr.splitlines() if line.startswith("ERROR:")])
    # Told in the same words with one process or several.
    assert errors[0] == errors[1]
    assert len(errors[0]) == 1 and "address already in use" in errors[0][0] and str(port) in errors[0][0]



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


BODY_SETTINGS = ("TOLLMERE_MAX_BODY_SIZE", "TOLLMERE_BODY_TIMEOUT", "TOLLMERE_BODY_MIN_RATE",
                 "TOLLMERE_HEAD_TIMEOUT", "TOLLMERE_WORKERS")


def only_settings(monkeypatch, env):
    """The framework's settings in the environment are those of ``env``."""
    for name in BODY_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)


@pytest.mark.parametrize("args, env, timeout, min_rate", [
    ([], {}, 60, 1024),
    ([], {"TOLLMERE_BODY_TIMEOUT": "2.5", "TOLLMERE_BODY_MIN_RATE": "0"}, 2.5, 0),
    # An option wins over the environment, even over an unusable value there.
    (["--body-timeout", "7", "--body-min-rate", "1e6"],
     {"TOLLMERE_BODY_TIMEOUT": "soon", "TOLLMERE_BODY_MIN_RATE": "0"}, 7, 1e6),
    (["--body-timeout", "1", "--body-timeout", "0.25"], {"TOLLMERE_BODY_TIMEOUT": "9"}, 0.25, 1024),
])
def test_run_command_body_time_out(monkeypatch, args, env, timeout, min_rate):
    served = []
    monkeypatch.setattr(cli.uvicorn, "run", lambda app, **kw: served.append(app))
    only_settings(monkeypatch, env)
    assert cli.main(["run", "-m", TABLE, *args]) == 0
    (timer,) = [m for m in served[0].user_middleware if m.cls is BodyReadTimeout]
    assert timer.kwargs == {"timeout": timeout, "min_rate": min_rate}


@pytest.mark.parametrize("args, env, head_timeout", [
    ([], {}, 60),
    ([], {"TOLLMERE_HEAD_TIMEOUT": "4"}, 4),
    (["--head-timeout", "0.5"], {"TOLLMERE_HEAD_TIMEOUT": "4"}, 0.5),
])
def test_run_command_head_time_out(monkeypatch, args, env, head_timeout):
    served = []
    monkeypatch.setattr(cli.uvicorn, "run", lambda app, **kw: served.append(kw["http"]))
    only_settings(monkeypatch, env)
    assert cli.main(["run", "-m", TABLE, *args]) == 0
    assert served[0].head_timeout == head_timeout


@pytest.mark.parametrize("args, env, line", [
    ([], {"TOLLMERE_HEAD_TIMEOUT": "-1"},
     "tollmere: error: TOLLMERE_HEAD_TIMEOUT: not a number of seconds above 0: '-1'"),
    ([], {"TOLLMERE_BODY_TIMEOUT": "0"},
     "tollmere: error: TOLLMERE_BODY_TIMEOUT: not a number of seconds above 0: '0'"),
    ([], {"TOLLMERE_BODY_TIMEOUT": "nan"}, "tollmere: error: TOLLMERE_BODY_TIMEOUT: not a number of seconds above 0: 'nan'"),
    ([], {"TOLLMERE_BODY_MIN_RATE": "-5"},
     "tollmere: error: TOLLMERE_BODY_MIN_RATE: not a number of bytes per second (0 or more): '-5'"),
    ([], {"TOLLMERE_BODY_MIN_RATE": "inf"},
     "tollmere: error: TOLLMERE_BODY_MIN_RATE: not a number of bytes per second (0 or more): 'inf'"),
    ([], {"TOLLMERE_MAX_BODY_SIZE": "1 GiB"}, "tollmere: error: TOLLMERE_MAX_BODY_SIZE: not a byte count: '1 GiB'"),
    ([], {"TOLLMERE_WORKERS": "0"},
     "tollmere: error: TOLLMERE_WORKERS: not a whole number of processes (1 or more): '0'"),
    ([], {"TOLLMERE_WORKERS": "2.5"},
     "tollmere: error: TOLLMERE_WORKERS: not a whole number of processes (1 or more): '2.5'"),
    # A mistaken option comes after the usage, as for every option.
    (["--body-timeout", "1 min"], {},
     "tollmere run: error: argument --body-timeout: not a number of seconds above 0: '1 min'"),
    (["--body-min-rate", "fast"], {},
     "tollmere run: error: argument --body-min-rate: not a number of bytes per second (0 or more): 'fast'"),
    (["--workers", "-1"], {"TOLLMERE_WORKERS": "2"},
     "tollmere run: error: argument --workers: not a whole number of processes (1 or more): '-1'"),
])
def test_unusable_body_settings_stop_the_start_in_one_line(monkeypatch, capsys, args, env, line):
    monkeypatch.setattr(cli.uvicorn, "run", lambda app, **kw: pytest.fail("must not serve"))
    only_settings(monkeypatch, env)
    with pytest.raises(SystemExit) as stopped:
        cli.main(["run", "-m", TABLE, *args])
    assert stopped.value.code == 2
    lines = capsys.readouterr().err.splitlines()
    assert lines[-1] == line
    assert args or len(lines) == 1


@pytest.mark.parametrize("args, env, processes", [
    ([], {}, 1),
    ([], {"TOLLMERE_WORKERS": "3"}, 3),
    (["--workers", "1"], {"TOLLMERE_WORKERS": "3"}, 1),
    (["--workers", "2", "--workers", "4"], {"TOLLMERE_WORKERS": "many"}, 4),
])
def test_run_command_processes(monkeypatch, args, env, processes):
    """One process serves the application it built; several get the same
    options to build their own, and each learns their count."""
    served = []
    monkeypatch.setattr(cli.uvicorn, "run", lambda app, **kw: served.append(("one", kw["workers"])))
    monkeypatch.setattr(cli._processes, "serve", lambda n, module, options, **kw: served.append(
        (n, module, options, kw)) or 0)
    only_settings(monkeypatch, env)
    assert cli.main(["run", "--port", "9", "-m", TABLE, "--body-timeout", "3", "--head-timeout", "4", *args]) == 0
    assert os.environ["TOLLMERE_WORKERS"] == str(processes)
    if processes == 1:
        assert served == [("one", 1)]
    else:
        assert served == [(processes, TABLE, {"max_body_size": 1 << 30, "body_timeout": 3, "body_min_rate": 1024},
                           {"host": "127.0.0.1", "port": 9, "log_level": "info", "head_timeout": 4})]


@pytest.mark.parametrize("pieces, max_size, rolled", [
    ([b"abc", bytearray(b"de"), memoryview(b"fgh")], 0, False),
    ([b"x" * 40, b"y" * 40], 64, True),  # past the spool's size: on disk, contents whole
    ([b"only"], 64, False),
])
def test_piece_spool_reads_back_what_was_written(pieces, max_size, rolled):
    from tollmere._forms import PieceSpool

    whole = b"".join(bytes(p) for p in pieces)
    with PieceSpool(max_size=max_size) as spool:
        for piece in pieces:
            assert spool.write(piece) == len(piece)
        assert spool.tell() == len(whole)
        assert spool._rolled is rolled
        spool.seek(0)
        assert spool.read(2) == whole[:2]
        assert spool.read() == whole[2:]
        spool.write(b"!")  # after reading, writes go on where the file stands
        spool.seek(0)
        assert spool.read() == whole + b"!"


def test_piece_spool_gathers_small_pieces():
    # A body sent two bytes at a time must not cost an object per two bytes.
    from tollmere._forms import PieceSpool

    with PieceSpool() as spool:
        spool.write(b"h" * (1 << 16))
        for _ in range(10_000):
            spool.write(b"ab")
        spool.write(memoryview(b"z" * (1 << 16)))
        spool.write(b"!")
        assert len(spool._pieces) == 4
        spool.seek(0)
        assert spool.read() == b"h" * (1 << 16) + b"ab" * 10_000 + b"z" * (1 << 16) + b"!"
        with pytest.raises(TypeError):
            spool.write(5)  # not a buffer, as a file refuses it


def test_piece_spool_closes_unread():
    from tollmere._forms import PieceSpool

    spool = PieceSpool()
    spool.write(b"abc")
    spool.close()
    assert spool.closed
    with pytest.raises(ValueError):
        spool.write(b"d")


def test_piece_spool_keeps_a_snapshot_of_a_lent_buffer():
    from tollmere._forms import PieceSpool

    lent = bytearray(b"abc")
    with PieceSpool() as spool:
        spool.write(lent)
        lent[:] = b"zzz"
        spool.seek(0)
        assert spool.read() == b"abc"
