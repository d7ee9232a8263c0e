"""A resume continues only the run its checkpoint holds: the same property
set and path file, the same saved steps; a damaged checkpoint is one line.
SIGTERM stops a command as Ctrl-C does."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import movifront_model
from movifront_model import ConfigError, Interrupted
from movifront_model.cli import main

SET = '''import numpy as np
SPECIES = ("Sr", "Yb")
def TraceDiff(T, x): return np.array([2e-12, 1e-12]) * np.exp(-1e4 * (1.0 / T - 1.0 / 1100.0))
def DTraceDiff(T, x): return TraceDiff(T, x) * 1e4 / T ** 2
def Kdd(T): return np.array([0.5, 2.0])
def DKdd(T): return np.zeros(2)
'''


@pytest.fixture
def stopped(tmp_path):
    """A run interrupted after 60 of 100 steps, its checkpoint in out/, and its property file and path file."""
    props, path = tmp_path / "props.py", tmp_path / "T.csv"
    props.write_text(SET)
    path.write_text("time_days,T_K\n0,1100\n1,1090\n")
    cfg = {"properties": str(props), "path.file": str(path), "grid.n": 41, "time.steps": 100,
           "checkpoint.every": 20, "output.plots": False}

    def stop(k, steps, t, Xs):
        if k == 60:
            raise KeyboardInterrupt

    with pytest.raises(Interrupted):
        movifront_model.run(cfg, out=tmp_path / "out", progress=stop)
    return tmp_path


@pytest.mark.parametrize("change, message", [
    (lambda d: (d / "props.py").write_text(SET + "# edited\n"), "the property set changed since the checkpoint"),
    (lambda d: (d / "T.csv").write_text("time_days,T_K\n0,1100\n1,1080\n"), "the path file changed since the checkpoint"),
    (lambda d: (d / "out" / "checkpoint.npz").write_bytes(b"PK\x03\x04 not an archive"),
     "no readable checkpoint there (BadZipFile"),
    (lambda d: np.savez(d / "out" / "checkpoint.npz", format=np.array(1)), "is damaged (KeyError"),
], ids=["property-set", "path-file", "not-a-zip", "hand-made"])
def test_a_resume_of_changed_inputs_is_refused(stopped, change, message):
    change(stopped)
    with pytest.raises(ConfigError, match=r"^--resume .*%s" % message.replace("(", r"\(")):
        movifront_model.run(resume=stopped / "out")


def test_save_every_cannot_change_on_resume(stopped, capsys):
    assert main(["run", "--resume", str(stopped / "out"), "--set", "output.save_every=7"]) == 2
    assert "not output.save_every" in capsys.readouterr().err


def test_the_same_inputs_resume(stopped):
    ds = movifront_model.run(resume=stopped / "out")
    assert ds.attrs["status"] == "ok" and ds.attrs["steps_done"] == 100
    assert not any(name.endswith(".npz") for name in os.listdir(stopped / "out"))


def test_sigterm_stops_a_run_with_its_results_and_exit_143(tmp_path):
    out = tmp_path / "out"
    proc = subprocess.Popen([sys.executable, "-m", "movifront_model.cli", "run", "--no-plots", "--out", str(out),
                             "--set", "time.steps=1000000", "--set", "grid.n=21", "--set", "health.peclet=\"warn\"",
                             "--set", "checkpoint.every=100000"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (out / "checkpoint.npz").exists() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 143, err
    assert "terminated: SIGTERM" in err
    assert (out / "run.nc").exists() and (out / "checkpoint.npz").exists()
