"""A crystal that dissolves completely ends the run as an event (exit 4,
"the crystal dissolved at t = ..."), with the steps before it kept, before
the trace species' front rows lose their sign; the same on both engines."""
import math

import numpy as np
import pytest

import movifront_model
from movifront_model.engine import native, python, seam
from movifront_model.errors import BlowUp, ConfigError, PhysicsEvent

HEAT = {"path.points": [[0, 1100], [2, 1100], [6, 1300]], "sensitivity.parameters": [], "output.plots": False}


@pytest.mark.parametrize("changes", [
    {}, {"time.steps": 6000}, {"time.dt": 100.0}, {"grid.n": 101}, {"grid.n": 401},
], ids=["default", "more steps", "time.dt", "coarse grid", "fine grid"])
def test_heating_dissolves_the_crystal_as_an_event_on_both_engines(changes):
    stops = []
    for engine in ("native", "python"):
        with pytest.raises(PhysicsEvent, match=r"^the crystal dissolved at t = \d+ s \(3\.5\d* d\)") as info:
            movifront_model.run({**HEAT, **changes, "engine": engine})
        stops.append(info.value)
    a, b = stops
    assert a.exit_status == 4 and a.cause == b.cause == "crystal-dissolved" and str(a) == str(b)
    ds = a.dataset
    assert ds.attrs["status"] == "crystal-dissolved" and ds.sizes["time"] == ds.attrs["steps_done"] + 1
    assert np.array_equal(ds.front_radius.values, b.dataset.front_radius.values)
    assert (ds.front_radius.values > 0).all() and np.isfinite(ds.trace.values).all()
    assert (ds.trace.values >= 0).all()


def test_a_seed_not_above_the_minimum_radius_is_refused():
    with pytest.raises(ConfigError, match=r"^health\.min_radius = 2 um: .*geometry\.seed_radius = 2 um"):
        movifront_model.run({"health.min_radius": 2.0})


def test_radii_that_are_no_numbers_stop_as_a_blow_up(monkeypatch):
    # The native engine's report of a step whose radii are NaN ...
    stop = seam.Stop(**{name: None for name in seam.Stop._fields})._replace(
        cause="shell_closed", step=1, Xs=math.nan, R=250.0)
    model = movifront_model.problem.build(movifront_model.load_config(None, {"grid.n": 11, "time.steps": 3}), None)
    stop = stop._replace(t=float(model.times[1]))
    out = {name: np.zeros((len(model.times),)) for name in ("Xs", "R", "V", "W", "iterations")}
    out.update({name: np.zeros((0, len(model.times))) for name in ("dXs", "dR", "dV", "dW")})
    out.update(U=np.zeros((len(model.saved), 11)), dU=np.zeros((0, len(model.saved), 11)),
               TR=np.zeros((len(model.saved), 11, 0)), dTR=np.zeros((0, len(model.saved), 11, 0)))
    error = native._stop(stop, model, out, model.saved, 0)
    assert isinstance(error, BlowUp) and error.exit_status == 3 and error.cause == "blow-up"
    # ... and the Python engine's.
    real = python.newton_step

    def nan_front(*args, **kw):
        step = real(*args, **kw)
        step.Xs = math.nan
        return step

    monkeypatch.setattr(python, "newton_step", nan_front)
    with pytest.raises(BlowUp, match="blew up: its radii are no numbers") as info:
        python.run_model(model)
    assert str(info.value) == str(error) and info.value.raw.steps_done == 0
