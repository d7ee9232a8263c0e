"""The example command line: what it writes, what it refuses."""
import io
import sys

import numpy as np
import pytest

from model_support import EXAMPLES, example_props  # noqa: F401

if str(EXAMPLES) not in sys.path:
    sys.path.append(str(EXAMPLES))

import run_model  # noqa: E402


@pytest.mark.parametrize("timing, steps", [(["--steps", "12"], 12), (["--dt", "86400"], 10)])
def test_writes_the_time_series(example_props, tmp_path, capsys, timing, steps):
    out = tmp_path / "res"
    assert run_model.main(["--n", "21", "--out", str(out), "--no-plots", "--save-every", "5"] + timing) == 0
    with np.load(out / "run.npz") as z:
        ntr = len(example_props.SPECIES)
        assert z["t"].shape == z["Xs"].shape == z["R"].shape == z["dXs"].shape == (steps + 1,)
        assert z["t"][0] == 0.0 and z["t"][-1] == 10 * 86400.0
        saved = list(z["saved"])
        assert saved[0] == 0 and saved[-1] == steps and len(saved) == len(set(range(0, steps + 1, 5)) | {steps})
        assert z["u"].shape == z["du"].shape == (len(saved), 21)
        assert z["trace"].shape == z["dtrace"].shape == (len(saved), 21, ntr)
        assert z["rim"].shape == (steps + 1, ntr)
        assert z["budget_main"].shape == (len(saved),) and z["budget_trace"].shape == (len(saved), ntr)
        assert list(z["species"]) == list(example_props.SPECIES) and str(z["parameter"]) == "T"
        assert z["Xs"][-1] > z["Xs"][0] and z["R"][-1] < z["R"][0]
        assert np.all(z["iterations"] >= 1)
    assert not list(out.glob("*.png"))
    assert "Newton iterations per step" in capsys.readouterr().out


def test_without_sensitivity_stores_none(example_props, tmp_path):
    assert run_model.main(["--n", "11", "--steps", "4", "--param", "none", "--out", str(tmp_path), "--no-plots"]) == 0
    with np.load(tmp_path / "run.npz") as z:
        assert "dXs" not in z and "dtrace" not in z and str(z["parameter"]) == ""


def test_benchmark_reports_the_front_error(capsys):
    assert run_model.main(["--benchmark", "0.5", "--n", "51", "--steps", "50"]) == 0
    out = capsys.readouterr().out
    assert "lambda = 1.077742" in out and "relative error" in out


@pytest.mark.parametrize("argv, message", [
    (["--n", "2"], "--n must be at least 3"),
    (["--steps", "5", "--dt", "10"], "not allowed with argument"),
    (["--path", "0:1100,bad"], "bad temperature path point 'bad'"),
    (["--path", "1:1100"], "must span a positive time"),
    (["--param", "Czirc"], "invalid choice"),
    (["--seed-radius", "300"], "need 0 < --seed-radius < --cell-radius"),
])
def test_refuses_bad_arguments(capsys, argv, message):
    with pytest.raises(SystemExit) as exc:
        run_model.main(argv)
    assert exc.value.code == 2
    assert message in capsys.readouterr().err


def test_progress_shows_only_on_long_runs():
    quiet, shown = io.StringIO(), io.StringIO()
    run_model.Progress(quiet, delay=3600.0)(5, 10, 86400.0, 3.0)
    p = run_model.Progress(shown, delay=0.0)
    p(5, 10, 86400.0, 3.0)
    assert quiet.getvalue() == ""
    assert "[ 50%] step 5/10  t = 1.000 d  Xs = 3.000 um" in shown.getvalue()


def test_a_crystal_dissolving_away_stops_the_run_with_a_message(example_props, tmp_path, capsys):
    # Reheated far above saturation, the crystal shrinks to nothing in one step.
    argv = ["--path", "0:1100,1:1100,3:1250", "--n", "21", "--steps", "100", "--out", str(tmp_path), "--no-plots"]
    assert run_model.main(argv) == 1
    err = capsys.readouterr().err
    assert "main-species step did not converge" in err and "the run stopped" in err
    assert not (tmp_path / "run.npz").exists()
