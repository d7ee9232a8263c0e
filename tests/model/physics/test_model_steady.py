"""Steady states. Of a hollow sphere: with both boundaries at rest and a
step long enough to forget the start, the step system reduces to
d/dr (r^2 du/dr) = 0, whose solutions A + B/r the discrete rows hold
exactly on any grid. Of a whole run, on each engine: a closed cell comes to
rest with the melt at the saturation everywhere (B = 0 behind a wall that
lets nothing through) and the crystal as large as its content allows."""
import math

import numpy as np
import pytest

import movifront
from model_support import ENGINES, run_on
from movifront_model import problem
from movifront_model.engine import python as python_engine


def random_grid(rng, n):
    xi = np.sort(rng.uniform(0.0, 1.0, n))
    xi[0], xi[-1] = 0.0, 1.0
    return xi


def steady_solution(xi, Xs, R, Cm, Cout, Dj, seed):
    rng = np.random.default_rng(seed)
    ujm = rng.uniform(0.0, 2.0, len(xi))        # anything: a very long step forgets it
    u = ujm.copy()
    u[1] = Cm                                   # Vk = 0
    gamma = {"Cm": Cm, "Dj": Dj, "dXdt": 0.0}   # Wk = 0
    constants = {"Czirc": Cm + 3.0, "kpl": 0.2}
    Vk, Wk, upper, lower, diag, sm = movifront.functionF(gamma, ujm, u, R, Xs, xi, 1e14, constants)
    assert Vk == 0.0 and Wk == 0.0
    lower, diag, sm = np.array(lower), np.array(diag), np.array(sm)
    lower[-1], diag[-1], sm[-1] = 0.0, 1.0, Cout   # outer boundary held at Cout
    return python_engine.solve_tridiagonal(lower, diag, np.asarray(upper), sm)


@pytest.mark.parametrize("seed", range(6))
def test_steady_state_is_a_plus_b_over_r_on_random_grids(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 80))
    xi = random_grid(rng, n)
    Xs = rng.uniform(0.1, 5.0)
    R = Xs + rng.uniform(0.5, 20.0)
    Cm, Cout, Dj = rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(0.1, 10.0)
    u = steady_solution(xi, Xs, R, Cm, Cout, Dj, seed)
    r = Xs + xi * (R - Xs)
    B = (Cm - Cout) / (1.0 / Xs - 1.0 / R)
    A = Cm - B / Xs
    np.testing.assert_allclose(u, A + B / r, rtol=0, atol=1e-10 * max(1.0, abs(A), abs(B / Xs)))


@pytest.mark.parametrize("engine", ENGINES)
def test_a_closed_cell_comes_to_rest_with_the_crystal_its_content_allows(engine):
    # A seed in a melt at Cinf, held at saturation Cm: it grows until the
    # melt is at Cm everywhere, then stops. Nothing leaves the cell, so the
    # crystal then holds what the melt lost: (Czirc - Cm)(Xs^3 - Xs0^3) =
    # (Cinf - Cm)(R^3 - Xs0^3). Steps grow as the square of the cells (first
    # order in time, second in space); the time grid bunches at the start.
    Xs0, R, Cm, Cinf, Czirc, D, t_end = 1.0, 4.0, 0.2, 1.0, 5.0, 1.0, 200.0
    at_rest = (Xs0 ** 3 + (Cinf - Cm) * (R ** 3 - Xs0 ** 3) / (Czirc - Cm)) ** (1 / 3)
    errors = []
    for cells in (16, 32, 64):
        xi = problem.make_grid(cells + 1)
        u0 = np.full(cells + 1, Cinf)
        u0[0] = Cm
        model = problem.constant_model(xi, problem.make_times(0.0, t_end, cells * cells, 3.0), u0, R, Xs0,
                                       Cm=Cm, Dj=D, Czirc=Czirc, save_every=cells * cells)
        res = run_on(engine, model)
        assert res.steps_done == cells * cells
        # At rest: the melt at the saturation everywhere, the front still.
        np.testing.assert_allclose(res.u[-1], Cm, rtol=0, atol=1e-12)
        assert abs(res.V[-1]) < 1e-12 and np.diff(res.Xs).min() > -1e-12   # it only grew, then stood
        errors.append(abs(res.Xs[-1] - at_rest) / at_rest)
    assert errors[-1] < 1e-3
    orders = [math.log2(a / b) for a, b in zip(errors, errors[1:])]
    assert min(orders) >= 1.8, (errors, orders)
