"""The chain-plus-assembly floor of one model step, compiled by Numba.

What any implementation of a step has to do, and nothing else: per Newton
evaluation, assemble the main species' tridiagonal rows (the finite-volume
coefficients of docs/model.md: faces, volumes, the grid velocity terms) and
eliminate them with two right-hand sides (the residual and the bordering
column) in one pass; per trace species, assemble its rows and eliminate
them once, keeping the pivots; per parameter, the main tangent's
right-hand side and its solve over the kept pivots of the last Newton
matrix, and every trace species' tangent rows (the directional derivative
of the rows, not the full Jacobian) solved over that species' pivots.
No allocation in the timed loop, no Python, no checks; the arrays are
made once. The arithmetic is the step's in kind and count (a floor, not a
step: its values are not the model's).

    floor_per_step(n, ntr, P, evaluations, steps=200) -> seconds per step
"""
import time

import numpy as np
from numba import njit

# A further right-hand side over kept pivots (the reciprocals): the Numba
# loop's own solve, (lo, cp, pivots, b, x).
from numba_step import _solve


@njit(cache=True, error_model="numpy")
def _assemble(g, u_old, D, V, W, Xs, R, dt, lo, di, up, rhs):
    """Rows 1..n-2 of the backward-Euler finite volumes on the moving grid;
    g holds the grid's fixed factors (face positions, their spacing and the
    node spacings' reciprocals, made once per run)."""
    n = g.shape[1]
    h = R - Xs
    ih = 1.0 / h
    idt = 1.0 / dt
    WV = W - V
    for i in range(1, n - 1):
        xm = g[0, i]
        xp = g[1, i]
        rm = Xs + xm * h
        rp = Xs + xp * h
        wm = V + xm * WV
        wp = V + xp * WV
        vol = 0.5 * (rm + rp) * h * g[2, i] * idt
        a = rp * D * ih * g[4, i]
        b = rm * D * ih * g[3, i]
        lo[i] = b - 0.5 * D + 0.5 * rm * wm
        up[i] = a + 0.5 * D + 0.5 * rp * wp
        di[i] = -(vol + a + b) + 0.5 * (rp * wp - rm * wm)
        rhs[i] = -vol * u_old[i]
    lo[n - 1] = -D
    di[n - 1] = D + g[5, n - 1] * h * W
    up[0] = 0.0
    di[0] = 1.0
    rhs[0] = u_old[0]
    rhs[n - 1] = 0.0


@njit(cache=True, error_model="numpy")
def _eliminate(lo, di, up, b1, b2, cp, x1, x2, with_second):
    """Thomas elimination of one or two right-hand sides, pivots kept in cp (and di's reciprocals in di)."""
    n = di.shape[0]
    inv = 1.0 / di[0]
    di[0] = inv
    cp[0] = up[0] * inv
    x1[0] = b1[0] * inv
    if with_second:
        x2[0] = b2[0] * inv
    for i in range(1, n):
        d = di[i] - lo[i] * cp[i - 1]
        inv = 1.0 / d
        di[i] = inv
        cp[i] = up[i] * inv
        x1[i] = (b1[i] - lo[i] * x1[i - 1]) * inv
        if with_second:
            x2[i] = (b2[i] - lo[i] * x2[i - 1]) * inv
    for i in range(n - 2, -1, -1):
        x1[i] -= cp[i] * x1[i + 1]
        if with_second:
            x2[i] -= cp[i] * x2[i + 1]


@njit(cache=True, error_model="numpy")
def _steps(steps, g, u, trace, D, Dtr, evaluations, P, lo, di, up, rhs, col, cp, x1, x2,
           tlo, tdi, tup, trhs, tcp, tx, dlo, ddi, dup, drhs, du, dtrace):
    n, ntr = g.shape[1], trace.shape[1]
    V, W, Xs, R, dt = 1e-4, -1e-6, 10.0, 50.0, 100.0
    acc = 0.0
    for k in range(steps):
        for e in range(evaluations):
            _assemble(g, u, D, V, W, Xs, R, dt, lo, di, up, rhs)
            for i in range(n):
                col[i] = 1e-3 * u[i]
            _eliminate(lo, di, up, rhs, col, cp, x1, x2, True)
            # Sherman-Morrison on u[1] and the update
            f = x1[1] / (1.0 + x2[1])
            for i in range(n):
                u[i] = 0.5 * u[i] + 0.5 * (x1[i] - f * x2[i]) * 1e-9 + 0.5 * u[i]
        for p in range(P):
            for i in range(n):
                drhs[i] = rhs[i] * 1e-3 + du[p, i]
            _solve(lo, cp, di, drhs, x1)
            f = x1[1] / (1.0 + x2[1])
            for i in range(n):
                du[p, i] = (x1[i] - f * x2[i]) * 1e-9
        for s in range(ntr):
            for i in range(n):
                tx[i] = trace[i, s]
            _assemble(g, tx, Dtr[s], V, W, Xs, R, dt, tlo, tdi, tup, trhs)
            tdi[0] = Dtr[s] - g[5, 1] * (R - Xs) * V * 0.5
            tup[0] = -Dtr[s]
            trhs[0] = 0.0
            # keep the pivots for the tangents
            _eliminate(tlo, tdi, tup, trhs, trhs, tcp, tx, tx, False)
            for i in range(n):
                trace[i, s] = 0.5 * trace[i, s] + 0.5 * tx[i] * 1e-9 + 0.5 * trace[i, s]
            for p in range(P):
                # directional derivative of the rows along p, times the new values
                _assemble(g, dtrace[p, :, s], 1e-3 * Dtr[s], 1e-6, 1e-8, 1e-3, 1e-3, dt, dlo, ddi, dup, drhs)
                for i in range(1, n - 1):
                    drhs[i] -= dlo[i] * trace[i - 1, s] + ddi[i] * trace[i, s] + dup[i] * trace[i + 1, s]
                _solve(tlo, tcp, tdi, drhs, tx)
                for i in range(n):
                    dtrace[p, i, s] = tx[i] * 1e-9
        acc += u[n // 2]
    return acc


def floor_per_step(n, ntr, P, evaluations, steps=200, rounds=5):
    """Seconds per step of the floor (the least of `rounds` timings of `steps`
    steps) at `evaluations` Newton evaluations per step: a mean between two
    whole numbers is the floors at both, interpolated."""
    s = np.linspace(0.0, 1.0, n)
    xi = 3.0 * s * s - 2.0 * s ** 3   # the default grid law, ends
    g = np.zeros((6, n))
    g[0, 1:-1] = 0.5 * (xi[1:-1] + xi[:-2])
    g[1, 1:-1] = 0.5 * (xi[1:-1] + xi[2:])
    g[2] = g[1] - g[0]
    g[3, 1:-1] = 1.0 / (xi[1:-1] - xi[:-2])
    g[4, 1:-1] = 1.0 / (xi[2:] - xi[1:-1])
    g[5, 1:] = np.diff(xi)
    z = lambda: np.zeros(n)  # noqa: E731
    u = np.ones(n)
    trace = np.ones((n, ntr))
    Dtr = np.linspace(1.0, 3.0, max(ntr, 1))[:ntr].copy()
    arrays = [z() for _ in range(8)] + [z() for _ in range(6)] + [z() for _ in range(4)]
    du, dtrace = np.zeros((P, n)), np.zeros((P, n, ntr))

    def at(ev):
        args = (g, u, trace, 2.0, Dtr, ev, P, *arrays, du, dtrace)
        _steps(2, *args)  # compile (once) and warm
        best = float("inf")
        for _ in range(rounds):
            t = time.perf_counter()
            _steps(steps, *args)
            best = min(best, (time.perf_counter() - t) / steps)
        return best

    lo = max(1, int(np.floor(evaluations)))
    frac = max(0.0, float(evaluations) - lo)
    t_lo = at(lo)
    return t_lo if frac == 0.0 else (1.0 - frac) * t_lo + frac * at(lo + 1)
