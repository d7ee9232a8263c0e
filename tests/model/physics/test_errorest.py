"""The discretisation error estimate against the similarity solution of a
sphere growing from a supersaturated melt (a hold at one temperature in a
cell wide enough to be the infinite melt of that solution), on each engine."""
import math
import types

import numpy as np
import pytest

import movifront_model as mm
from model_support import ENGINES
from movifront_model import cli, problem
from movifront_model.cli import run as run_command
from movifront_model.config.schema import toml_value
from movifront_model.errors import HealthCheckFailed
from movifront_model.output import results
from movifront_model.problem import similarity
from movifront_model.runner import api, errorest

HOLD = {"path.points": [[0, 1100], [0.1, 1100]], "geometry.cell_radius": 1000.0, "sensitivity.parameters": [],
        "output.plots": False, "health.peclet": "warn", "health.boundary_rows": "warn"}


def exact(cfg, ds):
    """Exact final front and main profile (at the run's nodes in xi) of the hold."""
    lam, D, age, Cm = problem.growth_law(cfg, 1100.0)
    t = float(ds["time"].values[-1]) + age
    X = lam * math.sqrt(D * t)
    R = float(ds["cell_radius"].values[-1])
    u = similarity.similarity_profile(X + ds["xi"].values * (R - X), t, D, cfg["main.initial"], Cm, lam)
    u[0] = Cm
    return X, u


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("n, steps, peclet, companions", [
    (101, 200, "warn", "steps 100 (coarser) and grid.n 51 (coarser)"),
    (201, 400, "warn", "steps 200 (coarser) and grid.n 101 (coarser)"),
    (101, 100, "warn", "steps 50 (coarser) and grid.n 51 (coarser)"),
    # 201 points keep the cell Peclet number below its bound (1.92), every
    # second one does not (3.5): the finer grid stands in.
    (201, 200, "error", "steps 100 (coarser) and grid.n 401 (finer)")])
def test_estimate_is_within_a_factor_2_of_the_true_error(n, steps, peclet, companions, engine):
    cfg = mm.load_config(None, dict(HOLD, **{"grid.n": n, "time.steps": steps, "output.save_every": steps,
                                             "engine": engine, "health.peclet": peclet}))
    ds = api.run(cfg, estimate_error=True)
    assert companions in ds.attrs["error_estimate"]
    X_exact, u_exact = exact(cfg, ds)
    a = ds.attrs
    X = float(ds["front_radius"].values[-1])
    true_front = X_exact - X
    assert 0.5 < (a["error_front_time"] + a["error_front_space"]) / true_front < 2.0
    true_main = np.max(np.abs(u_exact - ds["main"].values[-1])[::2])
    assert 0.5 < a["error_main_total"] / true_main < 2.0
    # The extrapolated front is the better one.
    assert abs(X_exact - a["error_front_extrapolated"]) < 0.3 * abs(true_front)
    assert len(a["error_trace_time"]) == ds.sizes["species"]


def test_companions_halve_the_steps_and_take_every_second_point():
    half, coarse = errorest.companion_configs(mm.load_config(None, {"grid.n": 201, "time.steps": 3000}))
    assert (half["time.steps"], half["grid.n"]) == (1500, 201)
    assert (coarse["time.steps"], coarse["grid.n"]) == (3000, 101)
    fine, rough = problem.make_grid(201), problem.make_grid(101)
    np.testing.assert_array_equal(errorest.on_coarse_nodes(fine, fine, rough), rough)
    half, _ = errorest.companion_configs(mm.load_config(None, {"time.dt": 60.0}))
    assert half["time.dt"] == 120.0


def test_a_companion_that_cannot_run_gives_way_to_the_finer_one_and_the_summary_says_why_none_did():
    cfg = mm.load_config(None, {"grid.n": 41, "time.steps": 40})
    ran, plain = [], object()

    def run(c, fail):
        ran.append((c["time.steps"], c["grid.n"]))
        if fail(c):
            raise HealthCheckFailed("health check peclet at step 1: cell Peclet number of Yb is 2.5", cause="peclet")
        return plain

    assert errorest.companion(cfg, lambda c: run(c, lambda c: c["grid.n"] == 21), errorest.coarse_config,
                              errorest.fine_config) == (plain, errorest.fine_config(cfg), True)
    assert errorest.companion(cfg, lambda c: run(c, lambda c: False), errorest.half_config,
                              errorest.double_config)[2] is False
    assert ran == [(40, 21), (40, 81), (20, 41)]
    out = errorest.estimate(cfg, None, lambda c: run(c, lambda c: True))
    text = out["error_estimate"]
    assert text.startswith("not available: a companion run stopped") and text.count("Peclet number of Yb") == 2
    assert set(out) == {"error_estimate"}
    assert ["discretisation error of the final front: " + text] == run_command.health_lines(
        types.SimpleNamespace(attrs=out))


def test_command_reports_the_estimate(tmp_path, capsys):
    argv = ["run", "--estimate-error", "--out", str(tmp_path)]
    for k, v in dict(HOLD, **{"grid.n": 41, "time.steps": 40}).items():
        argv += ["--set", "%s=%s" % (k, toml_value(v))]
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    assert "discretisation error of the final front (estimated)" in out and "trace Yb:" in out
    assert "from Richardson: steps 20 (coarser) and grid.n 21 (coarser) against this run" in out
    back = results.read(tmp_path / "run.nc")
    assert back.attrs["error_front_space"] != 0.0 and "grid.n 21" in back.attrs["error_estimate"]
