"""One main-species step of the engine: the bordered solve, the Newton
iteration over functionF/jacobianF, and the step's tangent."""
import numpy as np
import pytest

import movifront
from movifront_model import problem
from movifront_model.engine import python as python_engine


def dense(lower, diag, upper):
    return np.diag(diag) + np.diag(upper[:-1], 1) + np.diag(lower[1:], -1)


@pytest.mark.parametrize("n, j", [(3, 1), (12, 1), (12, 0), (12, 11), (40, 7)])
def test_bordered_solve_matches_dense_solve(n, j):
    rng = np.random.default_rng(n + j)
    lower, upper = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    diag = 3.0 + rng.uniform(0, 1, n)
    column, rhs = rng.uniform(-2, 2, n), rng.uniform(-1, 1, n)
    J = dense(lower, diag, upper)
    J[:, j] += column
    x = python_engine.BorderedSystem(lower, diag, upper, column, j).solve(rhs)
    np.testing.assert_allclose(x, np.linalg.solve(J, rhs), rtol=1e-12, atol=1e-13)


def test_bordered_solve_refuses_a_singular_correction():
    # A = I and c = -e_0: A + c e_0^T has a zero first column.
    n = 4
    with pytest.raises(ZeroDivisionError, match="singular bordered system"):
        python_engine.BorderedSystem(np.zeros(n), np.ones(n), np.zeros(n), -np.eye(n)[0], 0)


# A growing crystal (u[1] far above Cm) in a shrinking cell, on a bunched grid.
GAMMA = {"Cm": 0.2, "Dj": 1.7, "dXdt": 40.0}
CONSTANTS = {"Czirc": 5.0, "kpl": 0.3}
R0, XS0, DT = 6.0, 1.5, 0.05


@pytest.fixture
def start():
    xi = problem.make_grid(31)
    ujm = 1.0 - 0.8 * np.exp(-10.0 * xi)
    return xi, ujm


def residual(xi, ujm, u, R0, Xs0, gamma):
    Vk, Wk, upper, lower, diag, sm = movifront.functionF(gamma, ujm, u, R0, Xs0, xi, DT, CONSTANTS)
    upper, lower, diag, sm = (np.asarray(a) for a in (upper, lower, diag, sm))
    return python_engine.tridiagonal_product(lower, diag, upper, u) - sm, sm, Vk, Wk


class TestNewtonStep:
    def test_converges_to_the_system_it_assembles(self, start):
        xi, ujm = start
        step = python_engine.newton_step(xi, ujm, R0, XS0, DT, GAMMA, CONSTANTS)
        res, sm, Vk, Wk = residual(xi, ujm, step.u, R0, XS0, GAMMA)
        assert np.max(abs(res)) <= 1e-12 * np.max(abs(sm))
        # Velocities and radii belong to the converged profile.
        assert (step.Vk, step.Wk) == (Vk, Wk)
        assert step.Xs == XS0 + DT * Vk and step.R == R0 + DT * Wk
        assert step.Vk > 0 and step.Wk < 0
        assert step.u[0] == GAMMA["Cm"]
        assert 1 <= step.iterations <= 6

    def test_result_does_not_depend_on_the_guess(self, start):
        xi, ujm = start
        a = python_engine.newton_step(xi, ujm, R0, XS0, DT, GAMMA, CONSTANTS)
        b = python_engine.newton_step(xi, ujm, R0, XS0, DT, GAMMA, CONSTANTS, guess=np.full(len(xi), 3.0))
        np.testing.assert_allclose(a.u, b.u, rtol=1e-12, atol=1e-14)

    def test_reports_no_convergence(self, start):
        xi, ujm = start
        with pytest.raises(python_engine.NewtonError, match="did not converge in 1 iterations"):
            python_engine.newton_step(xi, ujm, R0, XS0, DT, GAMMA, CONSTANTS, maxiter=1)


# Each input of the step, with the tangent arguments that move it by one unit.
def moved(ujm, name, eps):
    gamma, R, Xs, u = dict(GAMMA), R0, XS0, ujm.copy()
    if name in gamma:
        gamma[name] += eps
    elif name == "R0":
        R += eps
    elif name == "Xs0":
        Xs += eps
    else:
        u = ujm + eps * np.sin(np.arange(len(ujm)))
    return gamma, R, Xs, u


@pytest.mark.parametrize("name", ["Cm", "Dj", "dXdt", "R0", "Xs0", "ujm"])
def test_tangent_is_the_derivative_of_the_step(start, name):
    xi, ujm = start
    step = python_engine.newton_step(xi, ujm, R0, XS0, DT, GAMMA, CONSTANTS, tol=1e-14)
    dgamma = {k: float(k == name) for k in GAMMA}
    dujm = np.sin(np.arange(len(ujm))) if name == "ujm" else np.zeros(len(ujm))
    tan = python_engine.main_tangent(step, dujm, float(name == "R0"), float(name == "Xs0"), dgamma)

    eps = 1e-4
    runs = []
    for sign in (1, -1):
        gamma, R, Xs, u = moved(ujm, name, sign * eps)
        runs.append(python_engine.newton_step(xi, u, R, Xs, DT, gamma, CONSTANTS, tol=1e-14))
    fd = lambda f: (f(runs[0]) - f(runs[1])) / (2 * eps)  # noqa: E731
    np.testing.assert_allclose(tan.du, fd(lambda s: s.u), rtol=1e-6, atol=1e-7 * np.max(abs(tan.du)))
    for got, attr in ((tan.dVk, "Vk"), (tan.dWk, "Wk"), (tan.dXs, "Xs"), (tan.dR, "R")):
        want = fd(lambda s: getattr(s, attr))
        assert got == pytest.approx(want, rel=1e-6, abs=1e-9), attr
