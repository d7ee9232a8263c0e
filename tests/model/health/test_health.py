"""Run health figures against the trace kernel they guard, and the monitor's
verdicts on small hand-made steps."""
import math

import numpy as np
import pytest

import movifront
from movifront_model.engine import newton
from movifront_model.health import figures
from movifront_model.health.monitor import DEFAULT_ACTIONS, HealthSettings, Monitor, points_for
from movifront_model.output import results
from movifront_model.errors import HealthCheckFailed
from trace_support import Fixed

CONSTANTS = {"XH2O": 0.0, "Dscale": 1.0}


def trace_step(monkeypatch, xi, V, W, ujm, Xs, R, dt, D, K):
    monkeypatch.setattr(movifront, "mp", Fixed(D=np.array(D, dtype=float), kt=np.array(K, dtype=float)))
    return np.asarray(movifront.functionFTr(xi, V, W, ujm, Xs, R, dt, 1000.0, CONSTANTS))


def D_for_peclet(xi, Xs, R, V, W, target):
    """The diffusivity whose largest cell Peclet number is target (bisection in log D)."""
    lo, hi = -30.0, 30.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        pe = figures.peclet(xi, Xs, R, V, W, np.array([math.exp(mid)]))[0]
        lo, hi = (mid, hi) if pe > target else (lo, mid)
    return math.exp(hi)


# Grids whose widest cell lies inside, so spikes on both sides of the worst
# face are read by the step: a grid moving inward, and one moving outward
# next to a small crystal (where the curvature term D/r adds to the velocity).
ENDS = np.linspace(0, 1, 12) ** 2 * (3 - 2 * np.linspace(0, 1, 12))
GEOMETRIES = [
    pytest.param(ENDS, 2.0, 30.0, -3.0, -3.0, id="inward"),
    pytest.param(ENDS, 0.3, 10.0, 4.0, 0.5, id="outward, small crystal"),
]


@pytest.mark.parametrize("xi, Xs, R, V, W", GEOMETRIES)
@pytest.mark.parametrize("target, monotone", [(1.98, True), (2.02, False)])
def test_peclet_bound_is_where_the_trace_step_stops_being_monotone(monkeypatch, xi, Xs, R, V, W, target, monotone):
    # With a short step the solution is about ujm + dt L ujm: a spike at one
    # node shows the sign of its neighbours' coefficients. Below the bound
    # every spike stays non-negative; beyond it one neighbour goes negative.
    D = D_for_peclet(xi, Xs, R, V, W, target)
    n = len(xi)
    lowest = math.inf
    for i in range(1, n - 1):
        ujm = np.zeros((n, 1))
        ujm[i] = 1.0
        out = trace_step(monkeypatch, xi, V, W, ujm, Xs, R, 1e-4 * (R - Xs) ** 2 / D, [D], [1.0])
        lowest = min(lowest, out[1:-1].min())
    assert (lowest >= 0.0) == monotone, lowest


@pytest.mark.parametrize("row", ["front", "outer"])
@pytest.mark.parametrize("figure", [0.9, 1.1])
def test_boundary_figure_is_where_the_boundary_value_changes_sign(monkeypatch, row, figure):
    xi = np.linspace(0, 1, 6) ** 2
    Xs, R, D = 1.0, 6.0, 0.7
    ujm = np.ones((6, 1))
    if row == "front":
        K, W = 0.4, 0.0
        V = figure * D / ((1 - K) * (R - Xs) * (xi[1] - xi[0]))
    else:
        K, V = 1.0, 0.0
        W = -figure * D / ((R - Xs) * (xi[-1] - xi[-2]))
    s, q = figures.boundary_figures(xi, Xs, R, V, W, np.array([D]), np.array([K]))
    assert (s if row == "front" else q)[0] == pytest.approx(figure, rel=1e-12)
    out = trace_step(monkeypatch, xi, V, W, ujm, Xs, R, 1e-6, [D], [K])
    end, inner = (out[0, 0], out[1, 0]) if row == "front" else (out[-1, 0], out[-2, 0])
    # The row reads end * (1 - figure) = inner.
    assert end * (1 - figure) == pytest.approx(inner, rel=1e-9)
    assert (end > 0) == (figure < 1)
    if figure > 1:
        assert figures.boundary_rows(xi, Xs, R, V, W, 1e-6, np.array([D]), np.array([K]))[0] == math.inf


def lowest_spike_response(monkeypatch, xi, V, W, Xs, R, dt, D, K):
    n, lowest = len(xi), math.inf
    for i in range(1, n - 1):
        ujm = np.zeros((n, 1))
        ujm[i] = 1.0
        lowest = min(lowest, trace_step(monkeypatch, xi, V, W, ujm, Xs, R, dt, [D], [K]).min())
    return lowest


@pytest.mark.parametrize("row, dt", [("front", 5.0), ("front", 0.05), ("outer", 5.0)])
def test_pivot_figure_is_finite_exactly_while_the_step_keeps_values_positive(monkeypatch, row, dt):
    # A front that dissolves (V < 0) a crystal richer than the melt (K > 1), or
    # a wall moving in: the end row feeds the first cells. Long steps let the
    # elimination's pivots change sign well before the end row's own s = 1.
    xi = ENDS[:10] / ENDS[9]
    Xs, R, D, K = 2.0, 12.0, 0.8, 5.0
    seen = set()
    for c in np.geomspace(0.01, 3.0, 25):
        V, W = (-c, 0.0) if row == "front" else (0.0, -c)
        if figures.peclet(xi, Xs, R, V, W, np.array([D]))[0] >= 2.0:
            break
        value, k, where = figures.boundary_rows(xi, Xs, R, V, W, dt, np.array([D]), np.array([K]))
        monotone = lowest_spike_response(monkeypatch, xi, V, W, Xs, R, dt, D, K) >= 0.0
        assert where == row and monotone == (value < math.inf), (c, value)
        seen.add(monotone)
    assert seen == {True, False}


def test_peclet_over_many_species_takes_the_extremes():
    xi = np.linspace(0, 1, 20) ** 2
    D = np.array([3.0, 0.02, 0.5, 40.0, 0.7])
    value, k, face = figures.peclet(xi, 1.0, 9.0, 0.3, -0.8, D)
    each = [figures.peclet(xi, 1.0, 9.0, 0.3, -0.8, D[[j]])[0] for j in range(len(D))]
    assert value == max(each) and k == int(np.argmax(each))


@pytest.mark.parametrize("n, ratio, exponent, want", [(201, 1.0, 1.0, 201), (201, 3.1, 1.0, 621),
                                                      (101, 4.0, 2.0, 201), (11, 0.5, 1.0, 6)])
def test_points_for_a_cell_width_ratio(n, ratio, exponent, want):
    assert points_for(n, ratio, exponent) == want


# ---------------------------------------------------------------------------
# The monitor on hand-made steps
# ---------------------------------------------------------------------------

XI = np.linspace(0, 1, 11) ** 2
SPECIES = ("A", "B")


def monitor(**actions):
    acts = dict(DEFAULT_ACTIONS, **actions)
    mon = Monitor(HealthSettings(actions=acts), SPECIES, XI, Czirc=10.0,
                  grid=lambda n: np.linspace(0, 1, n) ** 2)
    mon.start(1.0, 5.0, np.ones(11), np.ones((11, 2)))
    return mon


def step(mon, u=None, trace=None, V=0.0, W=0.0, D=(1.0, 2.0), K=(1.0, 1.0), full=True, Xs=1.0, R=5.0):
    u = np.ones(11) if u is None else u
    trace = np.ones((11, 2)) if trace is None else trace
    mon.check_step(7, 2.0 * 86400, 950.0, Xs, R, V, W, 10.0, u, trace, np.array(D), np.array(K), full=full)


def spoiled(where, value):
    u, trace = np.ones(11), np.ones((11, 2))
    (u if where == "main" else trace[:, 1])[4] = value
    return u, trace


@pytest.mark.parametrize("where, value, check, named", [
    ("main", math.nan, "finite", "main species"), ("trace", math.inf, "finite", "trace species B"),
    ("trace", -math.inf, "finite", "trace species B"), ("trace", -1e-3, "negative", "B falls to -0.001"),
    ("main", -0.5, "negative", "main species falls to -0.5")])
def test_bad_values_stop_with_the_check_named(where, value, check, named):
    u, trace = spoiled(where, value)
    with pytest.raises(HealthCheckFailed) as e:
        step(monitor(), u, trace)
    assert e.value.cause == check
    assert named in str(e.value) and "step 7 (t = 2 d, T = 950 K)" in str(e.value)


def test_round_off_negatives_pass_and_are_recorded():
    mon = monitor()
    step(mon, *spoiled("trace", -1e-12))
    assert mon.figures["negative_min"] == pytest.approx(-1e-12)


@pytest.mark.parametrize("V, W, D, K, check, remedy", [
    (3.0, 0.0, (0.1, 0.05), (1.0, 1.0), "peclet", "cell Peclet number of B is"),
    (3.0, 0.0, (0.1, 0.05), (0.5, 0.2), "boundary_rows", "front rows is inf for B"),
    (0.0, -0.1, (0.1, 0.05), (1.0, 1.0), "boundary_rows", "outer rows is inf for A"),
])
def test_geometry_checks_name_species_and_remedy(V, W, D, K, check, remedy):
    with pytest.raises(HealthCheckFailed) as e:
        step(monitor(), V=V, W=W, D=D, K=K)
    assert e.value.cause == check
    assert remedy in str(e.value)
    n = int(str(e.value).split("grid.n >= ")[1].split()[0])
    # The remedy is a real one: the figure on that grid is below its bound.
    xi = np.linspace(0, 1, n) ** 2
    figure = (figures.peclet(xi, 1.0, 5.0, V, W, np.array(D))[0] if check == "peclet"
              else figures.boundary_rows(xi, 1.0, 5.0, V, W, 10.0, np.array(D), np.array(K))[0])
    bound = {"peclet": 2.0, "boundary_rows": 0.5}[check]
    assert figure < bound


def test_cheap_path_catches_what_the_full_check_catches():
    with pytest.raises(HealthCheckFailed, match="peclet"):
        step(monitor(), V=3.0, D=(0.1, 0.05), full=False)


def test_warning_is_recorded_once_and_the_run_goes_on():
    mon = monitor(peclet="warn")
    for _ in range(3):
        step(mon, V=3.0, D=(0.1, 0.05))
    assert len(mon.warnings) == 1 and "peclet" in mon.warnings[0]
    assert mon.attributes()["health_peclet_species"] == "B"


def test_off_skips_the_check():
    mon = monitor(finite="off", negative="off")
    step(mon, *spoiled("main", math.nan))
    assert mon.warnings == []


def test_budget_drift_of_a_species_that_appears_from_nothing():
    mon = monitor()
    trace = np.ones((11, 2))
    trace[:, 0] *= 1.05
    step(mon, trace=trace, full=False)
    assert mon.warnings == []  # only full checks measure the budget
    step(mon, trace=trace)
    assert len(mon.warnings) == 1 and "content of A" in mon.warnings[0] and "drifted by 0.05" in mon.warnings[0]
    assert mon.figures["budget_drift_max_trace"] == pytest.approx(0.05)


def test_budget_counts_what_the_crystal_takes():
    # The front moves from 1 to 2 and the melt loses exactly what the crystal
    # takes: the main species at Czirc, the trace species the rim K u0 over
    # the swept shell (plus the seed's content, which stays): no drift.
    mon = monitor()
    mon.start(1.0, 5.0, np.ones(11), np.ones((11, 2)), seed=np.array([0.3, 4.0]))

    def melt(Xs):
        r = Xs + XI * (5.0 - Xs)
        return results._shell_integral(np.ones(11), r)

    K = np.array([0.5, 3.0])
    swept = (2.0 ** 3 - 1.0) / 3.0
    c = melt(1.0) / (melt(2.0) + K * swept)
    u = (10.0 / 3.0 + melt(1.0) - 10.0 / 3.0 * 8.0) / melt(2.0)
    step(mon, u=np.full(11, u), trace=np.ones((11, 2)) * c, K=K, Xs=2.0)
    assert mon.warnings == []
    assert mon.figures["budget_drift_max_trace"] < 1e-14 and mon.figures["budget_drift_max_main"] < 1e-14


# ---------------------------------------------------------------------------
# Newton's stopping test
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("updates, floor, Xs_iterates, V, verdict", [
    ([1e-4, 3e-12, 1e-12, 2e-12, 1.5e-12], 1e-13, [1.0] * 5, 0.1, "stagnated"),
    ([1e-4, 1e-3, 1e-2, 1e-1], 1e-13, [1.0] * 4, 0.1, "diverged"),
    ([1e-4, math.nan], None, [1.0, 1.0], 0.1, "diverged"),
    ([1e-2, 3e-2, 1e-2, 2e-2], 1e-13, [0.9, 0.3, 0.8, 0.4], -0.01, "dissolving"),
    ([1e-2, 5e-3, 2.5e-3, 1.2e-3], 1e-13, [1.0] * 4, 0.1, "slow"),
])
def test_newton_verdicts(updates, floor, Xs_iterates, V, verdict):
    assert newton.newton_verdict(updates, floor, 1.0, 1e-12, 1.0, Xs_iterates, V) == verdict


def test_roundoff_floor_bounds_the_noise_of_the_update():
    # A diffusion system with a wide range of cell widths: the updates of a
    # converged iterate are rounding noise, which the floor must bound, and
    # which is far above eps * max|u| on fine grids.
    n = 2001
    s = np.linspace(0, 1, n)
    xi = s * s * (3 - 2 * s)
    dx = np.diff(xi)
    lower, upper, diag = np.zeros(n), np.zeros(n), np.zeros(n)
    lower[1:-1], upper[1:-1] = 1.0 / dx[:-1], 1.0 / dx[1:]
    diag[1:-1] = -lower[1:-1] - upper[1:-1] - 1e-3
    diag[0] = diag[-1] = 1.0
    lower[-1] = -1.0
    sm = np.zeros(n)
    sm[0] = 1.0
    sm[1:-1] = -1e-3 * np.cos(xi[1:-1])

    def solve(b):
        return np.asarray(movifront.thomas_vecteurs(lower, diag, upper, b)[0])

    u = solve(sm)
    noise = 0.0
    for _ in range(5):
        r = diag * u + sm * 0
        r[1:] += lower[1:] * u[:-1]
        r[:-1] += upper[:-1] * u[1:]
        du = solve(r - sm)
        noise = max(noise, np.max(np.abs(du)))
        u = u - du
    floor = newton.roundoff_floor(lower, diag, upper, sm, u, solve)
    assert noise <= floor
    assert floor > 100 * newton.EPS * np.max(np.abs(u))
