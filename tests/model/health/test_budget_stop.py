"""A content drift no discretisation error explains stops the run, even
where the budget check only warns, with the remedy that helps."""
import math

import numpy as np
import pytest

import movifront_model
from movifront_model import HealthCheckFailed
from movifront_model.health import HealthSettings, Monitor

SMALL = {"grid.n": 61, "time.steps": 300, "sensitivity.parameters": []}


@pytest.mark.parametrize("overrides, message", [
    # The trace rows at the closing wall only warn: the drift is what stops the run.
    ({"geometry.cell_loss": 0.99, "health.boundary_rows": "warn", "health.negative": "warn"}, r"geometry\.cell_loss = 0\.99 leaves almost no melt .*; lower geometry\.cell_loss$"),
    ({"health.budget_max": 1e-6, "health.budget_stop": 2e-6},
     r"\(bound 2e-06\): too large for a discretisation error: check the inputs"),
], ids=["cell-loss-near-1", "past-the-stop-bound"])
def test_a_large_drift_stops_a_run_that_only_warns(overrides, message):
    with pytest.raises(HealthCheckFailed, match=message) as stop:
        movifront_model.run({**SMALL, **overrides})
    assert stop.value.finding.check == "budget" and stop.value.dataset.attrs["status"] == "budget"


def test_a_small_drift_only_warns():
    ds = movifront_model.run({**SMALL, "health.budget_max": 1e-6})
    assert ds.attrs["status"] == "ok" and "budget" in ds.attrs["health_warnings"]


def test_a_content_that_is_no_number_fails_the_check():
    xi = np.linspace(0.0, 1.0, 5)
    mon = Monitor(HealthSettings(actions={"finite": "off", "negative": "off", "boundary_rows": "off",
                                          "peclet": "off", "budget": "warn"}), ("A",), xi)
    mon.start(1.0, 2.0, np.ones(5), np.ones((5, 1)))
    with pytest.raises(HealthCheckFailed, match="drifted by nan .*it is no number"):
        mon._k, mon._t, mon._T = 1, 1.0, 1000.0
        mon._budget(1.0, 2.0, np.ones(5), np.full((5, 1), math.nan))
