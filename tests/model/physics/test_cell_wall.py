"""The other phases melt back on reheating: their volume is never negative,
the wall sits on R^3 + X = R0^3 at every step time and the cell never grows
beyond its start; the wall's tangents match central differences of runs on
a path that cools and reheats above its start."""
import numpy as np
import pytest

from model_support import ENGINES, REFERENCE, run_on
from movifront_model import load_config, problem
from movifront_model.problem.path import make_path
from movifront_model.problem.wall import other_phases

REHEAT = {"path.points": [[0, 1100], [2, 1100], [4, 1050], [6, 1120]], "grid.n": 41, "time.steps": 120,
          "solver.tol": 1e-13, "sensitivity.parameters": []}


@pytest.mark.parametrize("points", [[[0, 1100], [2, 1100], [4, 1050], [6, 1120]], [[0, 1100], [3, 1150]]],
                         ids=["cool, then reheat above the start", "heat only"])
def test_the_wall_follows_the_volume_law_and_stays_within_the_start(points):
    cfg = load_config(REHEAT, {"path.points": points})
    model = problem.build(cfg, REFERENCE)
    raw = run_on("native", model)
    X = cfg["geometry.cell_loss"] * other_phases(make_path(cfg), make_path(cfg)(model.times), model.R0)
    assert (X >= 0.0).all()
    np.testing.assert_allclose(raw.R, np.cbrt(model.R0 ** 3 - X), rtol=1e-12)
    assert raw.R.max() <= model.R0 * (1 + 1e-13) and raw.R[-1] == pytest.approx(model.R0, rel=1e-13)


@pytest.mark.parametrize("engine", ENGINES)
def test_the_wall_tangent_matches_central_differences_through_cooling_and_reheating(engine):
    key, eps = "geometry.cell_loss", 3e-4 * 0.3
    cfg = load_config(REHEAT, {"sensitivity.parameters": [key]})
    res = run_on(engine, problem.build(cfg, REFERENCE))
    plus, minus = (run_on(engine, problem.build(load_config(REHEAT, {key: cfg[key] + s * eps}), REFERENCE))
                   for s in (1, -1))
    lowest = int(np.argmin(res.R))
    for name in ("R", "Xs"):
        fd = (getattr(plus, name) - getattr(minus, name)) / (2 * eps)
        tangent = getattr(res, "d" + name)[0]
        assert fd[lowest] != 0.0
        np.testing.assert_allclose(tangent, fd, rtol=1e-5, atol=1e-7 * np.max(abs(fd)), err_msg=name)
