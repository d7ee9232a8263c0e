"""The forward sensitivities carried through a whole run are the derivatives
of the run: they match central differences of two runs with the parameter
moved either way (the initial profile, the seed and every step moving with it).
Every run is made on each engine and with each time scheme (BDF2 carries the
tangents of the two states it combines)."""
import numpy as np
import pytest

from model_support import ENGINES, REFERENCE, run_on
from movifront_model import load_config, problem

# Hold, then cooling with a shrinking cell: every coefficient of the step and
# both boundaries move, and the trace laws follow the temperature.
BASE = {"grid.n": 41, "time.steps": 60, "solver.tol": 1e-13}
# Steps balance the differences' truncation against rounding carried through the runs.
PARAMETERS = [("path.offset", 1e-2), ("main.D0", 3e-4 * 1.3e-3), ("main.Cref", 1e-3),
              ("geometry.cell_loss", 3e-4 * 0.3)]


def run(cfg, engine):
    return run_on(engine, problem.build(cfg, REFERENCE))


@pytest.fixture(scope="module", params=[(e, s) for s in ("euler", "bdf2") for e in ENGINES],
                ids=lambda p: "-".join(p))
def carried(request):
    """(engine, config, Model, Records) of the run carrying every parameter of the table."""
    engine, scheme = request.param
    cfg = load_config(BASE, {"sensitivity.parameters": [p for p, _ in PARAMETERS], "time.scheme": scheme})
    model = problem.build(cfg, REFERENCE)
    return engine, cfg, model, run_on(engine, model)


@pytest.mark.parametrize("index", range(len(PARAMETERS)), ids=[p for p, _ in PARAMETERS])
def test_sensitivity_matches_central_difference_of_two_runs(carried, index):
    engine, cfg, model, res = carried
    key, eps = PARAMETERS[index]
    base = dict(BASE, **{"sensitivity.parameters": [], "time.scheme": cfg["time.scheme"]})
    plus = run(load_config(base, {key: cfg[key] + eps}), engine)
    minus = run(load_config(base, {key: cfg[key] - eps}), engine)

    def fd(name, at=-1):
        return (getattr(plus, name)[at] - getattr(minus, name)[at]) / (2 * eps)

    # The start: the initial profile and the seed's composition.
    np.testing.assert_allclose(res.du[index, 0], fd("u", 0), rtol=0, atol=1e-6 * max(1e-9, np.max(abs(fd("u", 0)))))
    np.testing.assert_allclose(res.drim[index, 0], fd("rim", 0), rtol=1e-6, atol=1e-12)

    assert res.dXs[index, -1] != 0.0
    assert res.dXs[index, -1] == pytest.approx(fd("Xs"), rel=1e-5)
    assert res.dR[index, -1] == pytest.approx(fd("R"), rel=1e-5, abs=1e-12)
    np.testing.assert_allclose(res.du[index, -1], fd("u"), rtol=0, atol=1e-5 * np.max(abs(fd("u"))))
    trace = fd("trace")
    for k in range(trace.shape[1]):
        np.testing.assert_allclose(res.dtrace[index, -1][:, k], trace[:, k], rtol=0,
                                   atol=1e-5 * np.max(abs(trace[:, k])), err_msg="species %d" % k)
    rim = fd("rim")
    np.testing.assert_allclose(res.drim[index, -1], rim, rtol=1e-5, atol=1e-12)


def test_sensitivities_leave_the_run_and_each_other_unchanged(carried):
    engine, cfg, _, res = carried
    plain = run(cfg.replace({"sensitivity.parameters": []}), engine)
    assert plain.dXs.shape == (0, len(plain.times)) and plain.du.shape[0] == 0
    np.testing.assert_array_equal(res.Xs, plain.Xs)
    np.testing.assert_array_equal(res.u, plain.u)
    # The trace step with its derivative may differ from the plain one in the last bits.
    np.testing.assert_allclose(res.trace, plain.trace, rtol=1e-9)
    # Each parameter's tangent is carried on its own: alone it is the same to the last bit.
    alone = run(cfg.replace({"sensitivity.parameters": ["main.Cref"]}), engine)
    np.testing.assert_array_equal(alone.dXs[0], res.dXs[2])
    np.testing.assert_array_equal(alone.dtrace[0], res.dtrace[2])
    np.testing.assert_array_equal(alone.trace, res.trace)


def test_every_parameter_of_the_scenario_is_checked_here():
    # A parameter added to the scenario's table gets its difference check
    # above or in the table of every parameter (test_parameters.py).
    from test_parameters import NAMES
    checked = [p for p, _ in PARAMETERS] + NAMES
    assert [p for p in problem.PARAMETERS if p not in checked] == []
