"""Whole runs that must not report nonsense as success: bad scenarios stop
with their check or event named and keep what was sound; the default run and
the validation cases raise no alarm; Newton's test is reachable on fine grids;
a run resumed from a checkpoint equals the uninterrupted one bit for bit."""
import dataclasses

import numpy as np
import pytest

import movifront_model as mm
from model_support import build, interrupting_bar
from movifront_model import cli
from movifront_model.config.schema import toml_value
from movifront_model.engine import native as native_engine
from movifront_model.engine import python as python_engine
from movifront_model.output import checkpoint, results
from movifront_model.runner import api

FAST = {"sensitivity.parameters": [], "output.plots": False}

BAD = [
    pytest.param({"path.points": [[0, 827], [1.5, 827], [10, 727]], "time.steps": 300, "grid.n": 101},
                 3, "peclet", "cell Peclet number of Yb", id="path typed in degrees C"),
    pytest.param({"melt.water": -3.0}, 2, None, "melt.water = -3", id="negative water"),
    pytest.param({"path.points": [[0, 1100], [1.5, 1100], [2.5, 900]], "time.steps": 300, "grid.n": 101},
                 3, "peclet", "no remedy is offered: runs with grid.n = ", id="fast cooling"),
    pytest.param({"path.points": [[0, 1100], [0.2, 1100], [0.4, 1250]], "time.steps": 100, "grid.n": 101},
                 4, "crystal-dissolved", "the crystal dissolved at t = ", id="heating dissolves the crystal"),
    pytest.param({"path.points": [[0, 1100], [0.2, 1100], [0.4, 1250]], "time.steps": 200, "grid.n": 61},
                 3, "boundary_rows", "pivot figure of the front rows", id="dissolving faster than the cells carry"),
    pytest.param({"path.points": [[0, 1100], [1, 1100], [10, 1250]]}, 4, "crystal-dissolved",
                 "is less than 10 steps' retreat", id="heating: the crystal goes faster than the steps follow"),
    pytest.param({"path.points": [[0, 1200], [0.5, 1200]]}, 2, None,
                 "undersaturated at the first temperature 1200 K", id="undersaturated start"),
]


@pytest.mark.parametrize("overrides, status, cause, text", BAD)
def test_bad_scenarios_stop_with_their_check_and_keep_the_sound_steps(tmp_path, capsys, overrides, status,
                                                                       cause, text):
    argv = ["run", "--out", str(tmp_path)] + [x for k, v in {**FAST, **overrides}.items()
                                              for x in ("--set", "%s=%s" % (k, _toml(v)))]
    assert cli.main(argv) == status
    err = capsys.readouterr().err
    assert text in err and "Traceback" not in err
    if status == 2:
        assert not (tmp_path / "run.nc").exists()
        return
    ds = results.read(tmp_path / "run.nc")
    assert ds.attrs["status"] == cause and text in ds.attrs["message"]
    done = ds.attrs["steps_done"]
    assert done < ds.attrs["steps"] and ds.sizes["time"] == done + 1
    if status == 3:
        assert ds.attrs["health_failed"] == cause and ds.attrs["health_failed_step"] == done + 1
    # What was kept is sound: finite, nothing negative.
    for name in ("main", "trace", "front_radius", "cell_radius"):
        values = ds[name].values
        assert np.isfinite(values).all() and (values >= 0).all(), name
    assert (tmp_path / "checkpoint.npz").exists()


def _toml(v):
    return toml_value(v)


def test_default_run_raises_no_alarm():
    ds = api.run(mm.load_config(None, {"output.plots": False}))
    a = ds.attrs
    assert a["status"] == "ok" and a["health_warnings"] == ""
    # With room to spare: the figures are far from their bounds.
    assert a["health_peclet_max"] < 0.6
    assert a["health_boundary_rows_max"] < 0.1
    assert max(a["health_budget_drift_max_main"], a["health_budget_drift_max_trace"]) < 0.2e-2
    assert a["health_negative_min"] == 0.0


def first_steps(model, k):
    """The model cut to its first k steps (same grid, times and coefficients)."""
    P = len(model.parameters)
    cut = lambda a: None if a is None else (a[:, :k] if P and a.ndim == 2 and a.shape[0] == P else a[:k])  # noqa: E731
    return dataclasses.replace(model, times=model.times[:k + 1], T=model.T[:k + 1], Cm=model.Cm[:k],
                               Dj=model.Dj[:k], dXdt=model.dXdt[:k], Kd=cut(model.Kd), dKd=cut(model.dKd),
                               dCm=cut(model.dCm), dDj=cut(model.dDj), ddXdt=cut(model.ddXdt),
                               alpha=cut(model.alpha), saved=np.array([0, k]))


@pytest.mark.big
@pytest.mark.parametrize("eng", [python_engine, native_engine], ids=["python", "native"])
@pytest.mark.parametrize("n", [2001, 20001])
def test_default_tolerance_converges_on_fine_grids(n, eng):
    # The first 300 steps of the default run, whose updates reach the
    # round-off floor (growing as n^2) before 1e-12 max|u|.
    model = first_steps(build({"grid.n": n, "sensitivity.parameters": []}), 300)
    raw = eng.run_model(model)
    assert raw.steps_done == 300 and raw.iterations[1:].max() <= 6
    assert 8.7 < raw.Xs[-1] < 8.8


@pytest.mark.parametrize("stop", ["checkpoint", "interrupt"])
def test_resumed_run_equals_the_uninterrupted_one(tmp_path, stop):
    cfg = {"grid.n": 41, "time.steps": 60, "output.save_every": 7, "output.plots": False,
           "checkpoint.every": 25, "sensitivity.parameters": ["path.offset", "main.D0"]}
    whole = api.run(cfg)
    out = tmp_path / "run"
    if stop == "checkpoint":
        # A run killed after its checkpoint at step 50 (every 25 steps).
        def progress(k, steps, t, Xs):
            if k == 55:
                raise RuntimeError("power cut")
        with pytest.raises(RuntimeError, match="power cut"):
            api.run(cfg, out=out, progress=progress)
        assert checkpoint.load(out).steps_done == 50
    else:
        def progress(k, steps, t, Xs):
            if k == 33:
                raise KeyboardInterrupt
        with pytest.raises(mm.Interrupted) as e:
            api.run(cfg, out=out, progress=progress)
        assert e.value.exit_status == 130 and e.value.dataset.attrs["steps_done"] == 33
        assert checkpoint.load(out).steps_done == 33
    resumed = api.run(resume=out)
    for name in list(whole.data_vars) + list(whole.coords):
        np.testing.assert_array_equal(resumed[name].values, whole[name].values, err_msg=name)
    for key, value in whole.attrs.items():
        if key.startswith("health_"):
            assert resumed.attrs[key] == value, key
    assert not (out / "checkpoint.npz").exists()


def test_a_property_set_that_breaks_between_its_checked_temperatures_is_refused(tmp_path):
    # Finite at the path's points and the few temperatures between that the
    # property check samples, NaN for one species in a band no sample hits.
    own = tmp_path / "gap.py"
    own.write_text(
        "import numpy as np\n"
        "SPECIES = ('A', 'B')\n"
        "def TraceDiff(T, x):\n"
        "    return np.array([1e-12, np.nan if 1049.1 < T < 1049.9 else 2e-12])\n"
        "def DTraceDiff(T, x):\n"
        "    return np.zeros(2)\n"
        "def Kdd(T):\n"
        "    return np.array([0.5, 2.0])\n"
        "def DKdd(T):\n"
        "    return np.zeros(2)\n")
    with pytest.raises(mm.PropertySetError, match=r"TraceDiff\(1049\.\d+, 3\.0\) returned nan for species B; expected finite values > 0$"):
        api.run(dict(FAST, properties=str(own), **{"time.steps": 400}), out=tmp_path / "out")


def test_command_resumes_an_interrupted_run(tmp_path, capsys, monkeypatch):
    small = ["--set", "grid.n=41", "--set", "time.steps=30", "--no-plots"]

    monkeypatch.setattr("movifront_model.cli.run.ProgressBar", interrupting_bar(12))
    assert cli.main(["run"] + small + ["--out", str(tmp_path / "a")]) == 130
    assert "movifront-model run --resume %s continues it" % (tmp_path / "a") in capsys.readouterr().err
    monkeypatch.undo()
    assert cli.main(["run", "--resume", str(tmp_path / "a"), "--set", "grid.n=81"]) == 2
    assert "grid.n = 81 differs from the checkpoint's 41" in capsys.readouterr().err
    assert cli.main(["run", "--resume", str(tmp_path / "a"), "--no-plots", "--set", "health.budget=off"]) == 0
    assert cli.main(["run"] + small + ["--out", str(tmp_path / "b")]) == 0
    a, b = results.read(tmp_path / "a" / "run.nc"), results.read(tmp_path / "b" / "run.nc")
    np.testing.assert_array_equal(a["trace"].values, b["trace"].values)
    np.testing.assert_array_equal(a["d_front_radius"].values, b["d_front_radius"].values)
    assert cli.main(["run", "--resume", str(tmp_path / "b")]) == 2
    assert "no readable checkpoint" in capsys.readouterr().err
