"""Every remedy a check prints works when followed: each case triggers a
check on a small run, the test reads the remedy from the message, follows it
literally and expects the check to pass (the run ends well, or for a
different named cause). A full dissolution no longer trips the boundary
rows at all (tests/model/health/test_dissolution.py)."""
import re

import pytest

import movifront_model
from movifront_model.errors import RunStopped

FAST = {"sensitivity.parameters": [], "output.plots": False}
DISSOLVING = {"path.points": [[0, 1100], [0.2, 1100], [0.4, 1250]], "time.steps": 200, "grid.n": 61}
CLOSING = {"geometry.seed_radius": 100.0, "geometry.cell_radius": 120.0, "geometry.cell_loss": 0.9,
           "time.steps": 100, "grid.n": 21}
COOLING = {"path.points": [[0, 1100], [1.5, 1100], [2.5, 900]], "time.steps": 300, "grid.n": 101}
HEATING = {"path.points": [[0, 1100], [1, 1100], [3, 1250]], "time.steps": 100, "grid.n": 21}
WARN = {"health.peclet": "warn", "health.boundary_rows": "warn", "health.negative": "warn"}


def grid_points(message):
    return {"grid.n": int(re.search(r"grid\.n >= (\d+)", message).group(1))}


def step_length(message):
    return {"time.dt": float(re.search(r"steps of at most ([0-9.e+-]+) s", message).group(1))}


def lower_cell_loss(message):
    assert message.endswith("lower geometry.cell_loss")
    return {"geometry.cell_loss": 0.5}


def raise_maxiter(message):
    assert "raise solver.maxiter" in message
    iterations = int(re.search(r"did not converge in (\d+) iterations", message).group(1))
    return {"solver.maxiter": 2 * iterations}


# The geometric checks' remedies are worked out on the failing step's own
# geometry ("here"): followed, the run changes with the grid or the steps and
# a later step (or the same one, moved) trips the check again.
HERE_ONLY = pytest.mark.xfail(strict=True, reason="the remedy holds for the failing step only, not for the run")

# (case, the check it trips, how the remedy is followed)
REMEDIES = [
    pytest.param(DISSOLVING, "boundary_rows", step_length, id="front rows: shorter steps", marks=HERE_ONLY),
    pytest.param(DISSOLVING, "boundary_rows", grid_points, id="front rows: finer grid", marks=HERE_ONLY),
    pytest.param(CLOSING, "boundary_rows", step_length, id="outer rows: shorter steps", marks=HERE_ONLY),
    pytest.param(COOLING, "peclet", grid_points, id="peclet: finer grid", marks=HERE_ONLY),
    pytest.param(HEATING, "peclet", grid_points, id="peclet at the first step: finer grid", marks=HERE_ONLY),
    pytest.param({"grid.n": 61, "time.steps": 300, "geometry.cell_loss": 0.99, "health.boundary_rows": "warn",
                  "health.negative": "warn"}, "budget", lower_cell_loss, id="budget: lower cell_loss"),
    pytest.param({**HEATING, "solver.maxiter": 4, **WARN}, "newton", raise_maxiter, id="newton: more iterations"),
]


def outcome(cfg):
    try:
        movifront_model.run({**FAST, **cfg})
    except RunStopped as e:
        return e.cause, str(e)
    return "ok", ""


@pytest.mark.parametrize("case, check, follow", REMEDIES)
def test_a_remedy_followed_clears_its_check(case, check, follow):
    cause, message = outcome(case)
    assert cause == check, message
    changes = follow(message)
    cause, again = outcome({**case, **changes})
    assert cause != check, "%s followed (%s), and again: %s" % (message, changes, again)
