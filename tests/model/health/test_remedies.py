"""Every remedy a check prints works when followed: each case triggers a
check on a small run, the test reads the remedy from the message, follows it
literally and expects the check to pass (the run ends well, or for a
different named cause). The geometric checks' remedies are checked on
whole runs before they are offered (runner.remedies). A full dissolution no
longer trips the boundary rows at all (tests/model/health/test_dissolution.py)."""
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


def offered(message):
    """The changes a geometric check's message offers (runner.remedies: checked on whole runs)."""
    found = re.search(r"a run with (.*) passes this check$", message)
    assert found, message
    changes = []
    for part in found.group(1).split(" or with "):
        change = {}
        for pair in part.split(", "):
            key, value = pair.split(" = ")
            change[key] = float(value.split()[0]) if key == "time.dt" else int(value)
        changes.append(change)
    return changes


def lower_cell_loss(message):
    assert message.endswith("lower geometry.cell_loss")
    return {"geometry.cell_loss": 0.5}


def raise_maxiter(message):
    assert "raise solver.maxiter" in message
    iterations = int(re.search(r"did not converge in (\d+) iterations", message).group(1))
    return {"solver.maxiter": 2 * iterations}


# (case, the check it trips, how its remedy is followed: offered() for each
# change a geometric check offers)
REMEDIES = [
    pytest.param(DISSOLVING, "boundary_rows", offered, id="front rows"),
    pytest.param(CLOSING, "boundary_rows", offered, id="outer rows"),
    pytest.param({"grid.n": 61, "time.steps": 300, "geometry.cell_loss": 0.99}, "boundary_rows", offered,
                 id="outer rows of a closing cell"),
    pytest.param(HEATING, "peclet", offered, id="peclet at the first step"),
    pytest.param({"grid.n": 61, "time.steps": 300, "geometry.cell_loss": 0.99, "health.boundary_rows": "warn",
                  "health.negative": "warn"}, "budget", lower_cell_loss, id="budget: lower cell_loss"),
    pytest.param({**HEATING, "solver.maxiter": 4, **WARN}, "newton", raise_maxiter, id="newton: more iterations"),
    pytest.param({"grid.n": 61, "time.steps": 300, "health.budget": "error", "health.budget_max": 5e-3}, "budget",
                 offered, id="budget: more steps and points"),
    pytest.param({"grid.n": 61, "time.dt": 3000.0, "health.budget": "error", "health.budget_max": 5e-3}, "budget",
                 offered, id="budget: shorter steps and more points"),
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
    for change in changes if isinstance(changes, list) else [changes]:
        cause, again = outcome({**case, **change})
        assert cause != check, "%s followed (%s), and again: %s" % (message, change, again)


def test_a_check_no_change_clears_offers_none_and_says_what_was_tried():
    # Fast cooling: the Peclet number grows as the melt cools, past what each finer grid tried holds.
    cause, message = outcome(COOLING)
    assert cause == "peclet"
    assert re.search(r"; no remedy is offered: runs with grid\.n = \d+ still fail it$", message), message
    assert "keeps it below" not in message


def test_a_run_that_must_not_rerun_points_to_its_checked_remedy(monkeypatch):
    # A sweep's failed run: no reruns, and no unchecked offer in its message.
    from movifront_model.runner import api
    from movifront_model.runner.remedies import UNCHECKED

    def rerun(cfg):
        raise AssertionError("a rerun was made")

    monkeypatch.setattr(api, "_rerun", rerun)
    with pytest.raises(RunStopped) as stopped:
        movifront_model.run({**FAST, **HEATING}, check_remedies=False)
    assert stopped.value.cause == "peclet"
    assert str(stopped.value).endswith(UNCHECKED) and "grid.n" not in str(stopped.value).split("; ")[-1]
