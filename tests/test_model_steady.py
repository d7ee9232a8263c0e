"""Steady state of a hollow sphere: with both boundaries at rest and a step
long enough to forget the start, the step system reduces to
d/dr (r^2 du/dr) = 0, whose solutions A + B/r the discrete rows hold
exactly on any grid."""
import numpy as np
import pytest

import movifront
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

