"""The run command's figures drawn by a child process (output.painter): the
same files as drawn in the process, and every failure of the child (or of
the grandchild that draws every second figure) raised in the command with
a nonzero exit, never a missing figure."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from matplotlib.image import imread

import movifront_model
from movifront_model import cli
from movifront_model.errors import OutputError
from movifront_model.output import painter, plots, results

SMALL = {"grid.n": 15, "time.steps": 12, "output.save_every": 5}
FIGURES = ["front.png", "profiles.png", "sensitivity.png"]


@pytest.fixture(autouse=True)
def forkable():
    # The command forks only without threads of its own (painter.available);
    # a thread an earlier test left running could hold a lock the child needs.
    if not hasattr(os, "fork"):
        pytest.skip("the painter forks")
    if threading.active_count() > 1:
        pytest.skip("a thread of an earlier test is running: no fork")


def _gone(pid):
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)


def test_painter_draws_the_figures_drawn_in_the_process(tmp_path):
    here, there = tmp_path / "here", tmp_path / "there"
    movifront_model.run(SMALL, out=here, plots=True)
    with painter.Painter() as p:
        pid = p.pid
        movifront_model.run(SMALL, out=there, plots=p)
    _gone(pid)
    assert sorted(f.name for f in there.iterdir()) == sorted(f.name for f in here.iterdir())
    for name in FIGURES:
        assert (here / name).read_bytes() == (there / name).read_bytes(), name


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("cannot pickle")


def _fails(exc):
    def draw(ds, path, canvas):
        raise exc
    return draw


TEST_PROCESS = os.getpid()


def _killed(ds, path, canvas):
    if os.getpid() == TEST_PROCESS:  # drawn in the process after all: fail, never kill the tests
        raise AssertionError("drawn in the test process")
    os.kill(os.getpid(), signal.SIGKILL)


# front.png is the child's own figure, profiles.png its grandchild's.
@pytest.mark.parametrize("figure, draw, error, message", [
    ("front_figure", _fails(OSError(28, "No space left on device")), OSError, "No space left on device"),
    ("profiles_figure", _fails(OSError(28, "No space left on device")), OSError, "No space left on device"),
    ("profiles_figure", _fails(ValueError("bad limits")), ValueError, "bad limits"),
    ("front_figure", _fails(Unpicklable("a lock")), OutputError, r"were not drawn: .*Unpicklable: a lock$"),
    ("front_figure", _killed, OutputError, "their drawing process was killed by SIGKILL"),
    ("profiles_figure", _killed, OutputError, "the process drawing profiles.png was killed by SIGKILL"),
])
def test_a_failed_figure_is_raised_in_the_run(tmp_path, monkeypatch, figure, draw, error, message):
    monkeypatch.setattr(plots, figure, draw)
    with painter.Painter() as p:
        pid = p.pid
        with pytest.raises(error, match=message):
            movifront_model.run(SMALL, out=tmp_path, plots=p)
    _gone(pid)
    assert (tmp_path / "run.nc").exists()  # what the run computed is kept


def test_a_run_nc_that_fails_leaves_whole_figures_and_its_error(tmp_path, monkeypatch):
    def full(ds, path):
        raise OutputError("%s cannot be written: No space left on device" % path)

    monkeypatch.setattr(results, "write", full)
    with painter.Painter() as p:
        pid = p.pid
        with pytest.raises(OutputError, match="No space left"):
            movifront_model.run(SMALL, out=tmp_path, plots=p)
    _gone(pid)
    # The child was given the figures before run.nc was written: it finished them.
    assert sorted(f.name for f in tmp_path.glob("*.png")) == FIGURES
    for name in FIGURES:
        assert imread(str(tmp_path / name)).ndim == 3


def test_a_painter_never_asked_ends_with_the_command(tmp_path):
    p = painter.Painter()
    pid = p.pid
    p.close()
    _gone(pid)
    p.close()  # twice is harmless
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not painter.available(), reason="needs two cores and no other thread")
def test_the_command_reports_a_failed_figure_with_a_nonzero_exit(tmp_path, monkeypatch, capsys):
    pids = []
    start = painter.Painter.__init__

    def recorded(self):
        start(self)
        pids.append(self.pid)

    monkeypatch.setattr(painter.Painter, "__init__", recorded)
    monkeypatch.setattr(plots, "profiles_figure", _killed)
    argv = ["run", "--out", str(tmp_path)] + ["--set=%s=%s" % kv for kv in SMALL.items()]
    assert cli.main(argv) == OutputError.exit_status
    err = capsys.readouterr().err
    assert err.startswith("error: the figures in %s were not drawn: the process drawing profiles.png" % tmp_path)
    # Refused in the run (the folder holds that run's result now): the child ends with the command.
    assert cli.main(argv) == 2
    assert "holds" in capsys.readouterr().err
    assert len(pids) == 2
    for pid in pids:
        _gone(pid)


@pytest.mark.skipif(not painter.available(), reason="needs two cores and no other thread")
def test_sigterm_to_the_whole_job_keeps_exit_143_and_the_figures(tmp_path):
    # A batch system's time limit signals every process of the job: the
    # child outlives it and draws what the stopped run computed.
    out = tmp_path / "out"
    proc = subprocess.Popen([sys.executable, "-m", "movifront_model.cli", "run", "--out", str(out),
                             "--set", "time.steps=60000", "--set", "grid.n=21", "--set", "health.peclet=\"warn\"",
                             "--set", "checkpoint.every=5000"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + 60
    while not (out / "checkpoint.npz").exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 143, err
    assert sorted(f.name for f in out.glob("*.png")) == FIGURES
