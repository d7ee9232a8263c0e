"""Resorption: while the front retreats it gives back what the crystal
recorded at the radii it dissolves, so every species' content (crystal plus
melt) is conserved through growth, dissolution and regrowth up to the
discretisation error, and the crystal keeps only the zones that survive.
Every run is made on each engine."""
import math
import types

import numpy as np
import pytest

from model_support import ENGINES, REFERENCE, build, run_on
import movifront_model
from movifront_model import load_config, problem, properties
from movifront_model.output import results

# Hold at 1100 K (the crystal grows), heat by 50 K (it dissolves back to
# three quarters of its radius, more than half its volume), cool to 1050 K (it grows again over the resorption
# surface). No other phases: the wall stays put and the budgets see the front.
PATH = [[0, 1100], [2, 1100], [3, 1150], [8, 1050]]
BASE = {"path.points": PATH, "geometry.cell_loss": 0.0, "sensitivity.parameters": []}
# Steps grow as the square of the cells; the last is the default resolution.
RESOLUTIONS = ((51, 188), (101, 750), (201, 3000))


@pytest.fixture(scope="module", params=ENGINES)
def refined(request):
    return [run_on(request.param, build({**BASE, "grid.n": n, "time.steps": steps}))
            for n, steps in RESOLUTIONS]


def drift(res):
    main, trace = results.budgets(res)
    return np.concatenate([[abs(main[-1] / main[0] - 1)], np.abs(trace[-1] / trace[0] - 1)])


def test_the_path_grows_dissolves_and_regrows_species_either_side_of_one(refined):
    res = refined[-1]
    peak = int(np.argmax(res.Xs[res.times <= 3 * 86400.0]))
    low = peak + int(np.argmin(res.Xs[peak:]))
    assert res.Xs[low] < 0.8 * res.Xs[peak] and res.Xs[-1] > 1.5 * res.Xs[low]
    K = REFERENCE.Kdd(res.T[low])
    assert K.min() < 0.2 and K.max() > 5.0
    zones = results.crystal_zoning(res)
    assert zones.surfaces == pytest.approx([res.Xs[low]])
    assert zones.radius == res.Xs[-1] and zones.inner[0] == 0.0


def test_every_species_content_is_conserved_through_resorption(refined):
    d = np.array([drift(res) for res in refined])     # resolution x (main, species...)
    assert np.all(d[-1] <= 1e-3), d[-1]
    # At least linearly (it is second order, about a factor 4 per halving).
    assert np.all(d[:-1] / d[1:] >= 2.0), d


def test_the_issue_run_gives_back_no_more_than_the_crystal_held():
    # The default config along a path that heats by 50 K between growth and
    # regrowth: Yb (K near 9) took 58 times the system's content into the
    # melt when the front released K times the melt at the front.
    ds = movifront_model.run({"path.points": [[0, 1100], [2, 1100], [3, 1150], [8, 1050]]})
    assert ds.attrs["status"] == "ok"
    budget = ds["budget_trace"].values
    melt = np.array([problem.grid.shell_weights(r) @ c for r, c in zip(ds["radius"].values, ds["trace"].values)])
    assert np.all(melt <= budget[0] * (1 + 1e-3))
    # What is left of the drift here is the cell wall's (the other phases'
    # volume follows the path above its start temperature as well).
    assert np.max(np.abs(budget[-1] / budget[0] - 1)) < 2e-3


def unit_partition():
    """The reference set with every partition coefficient 1."""
    ref = REFERENCE.module
    module = types.SimpleNamespace(SPECIES=ref.SPECIES, TraceDiff=ref.TraceDiff, DTraceDiff=ref.DTraceDiff,
                                   Kdd=lambda T: np.ones(len(ref.SPECIES)),
                                   DKdd=lambda T: np.zeros(len(ref.SPECIES)))
    return properties.PropertySet("unit-partition", module)


@pytest.mark.parametrize("engine", ENGINES)
def test_a_uniform_species_of_unit_partition_stays_uniform_through_resorption(engine):
    initial = [1.0, 2.0, 0.5, 3.0, 1.5, 4.0]
    model = problem.build(load_config(None, {**BASE, "grid.n": 41, "time.steps": 150, "output.save_every": 5,
                                             "trace.initial": initial}), unit_partition())
    res = run_on(engine, model)
    assert np.any(np.diff(res.Xs) < 0) and res.steps_done == 150
    np.testing.assert_allclose(res.trace, np.broadcast_to(initial, res.trace.shape), rtol=1e-11)
    # Grown or given back, the shell the front swept held the melt's value.
    np.testing.assert_allclose(res.rim, np.broadcast_to(initial, res.rim.shape), rtol=1e-11)


# The tangents through resorption: what a dissolving step gives back moves
# with the zones it dissolves (their compositions and radii) and with its
# own front. Coarse, so that every parameter's runs are cheap; small steps,
# for the first dissolving steps give back thin shells of steep zoning, whose
# differences are far from linear.
CARRIED = {**BASE, "grid.n": 41, "time.steps": 240, "solver.tol": 1e-13, "geometry.cell_loss": 0.3,
           "path.points": [[0, 1100], [2, 1100], [3, 1130], [8, 1050]]}
PARAMETERS = [("path.offset", 3e-3), ("main.D0", 1e-4 * 1.3e-3), ("main.Czirc", 1e-3),
              ("species.Yb.D0", 3e-5 * 1e-5), ("geometry.cell_loss", 3e-4 * 0.3)]


@pytest.fixture(scope="module", params=ENGINES)
def carried(request):
    cfg = load_config(CARRIED, {"sensitivity.parameters": [p for p, _ in PARAMETERS]})
    res = run_on(request.param, problem.build(cfg, REFERENCE))
    assert np.any(np.diff(res.Xs) < 0)
    return request.param, cfg, res


@pytest.mark.parametrize("index", range(len(PARAMETERS)), ids=[p for p, _ in PARAMETERS])
def test_tangents_through_resorption_match_central_differences(carried, index):
    engine, cfg, res = carried
    key, eps = PARAMETERS[index]
    base = dict(CARRIED, **{"sensitivity.parameters": []})
    value = cfg[key] if cfg.get(key) is not None else REFERENCE.module.PARAMETERS[key[len("species."):]]
    plus, minus = (run_on(engine, problem.build(load_config(base, {key: value + s * eps}), REFERENCE))
                   for s in (1, -1))
    assert np.array_equal(np.diff(plus.Xs) < 0, np.diff(res.Xs) < 0)   # the same steps dissolve

    def fd(name):
        return (getattr(plus, name) - getattr(minus, name)) / (2 * eps)

    front = fd("Xs")
    np.testing.assert_allclose(res.dXs[index], front, rtol=0, atol=1e-5 * np.max(abs(front)))
    # The zoning over the whole run, the dissolving steps' given-back means among it.
    rim = fd("rim")
    scale = np.maximum(np.max(abs(rim), axis=0), 1e-300)   # a species the parameter does not move: zero
    np.testing.assert_allclose(res.drim[index] / scale, rim / scale, rtol=0, atol=1e-5)
    trace = fd("trace")[-1]
    scale = np.maximum(np.max(abs(trace), axis=0), 1e-300)
    np.testing.assert_allclose(res.dtrace[index, -1] / scale, trace / scale, rtol=0, atol=1e-5)
    assert math.isfinite(res.dXs[index, -1])
