"""The fixed transformed grid and the step times.

``make_grid`` spaces the n points of xi (0 at the crystal face, 1 at the
cell wall) by one of GRID_LAWS; ``make_times`` and ``uniform_times`` give the
step times; ``saved_steps`` the steps whose profiles a run keeps.
"""
import math

import numpy as np


GRID_LAWS = ("ends", "power", "uniform")


def make_grid(n, law="ends", power=2.0):
    """n points from 0 (crystal face) to 1 (outer boundary), on a uniform s.

    Both boundary rows are one-sided: the front velocity comes from the
    gradient over the first cell, and the outer row is a flux condition on
    the last cell whose half-cell volume no row accounts for. Each is an
    error first order in the width of its cell, so a grid whose end cells
    shrink as 1/n^2 keeps them in step with the second-order interior.

    "ends" (default): xi = 3 s^2 - 2 s^3, bunched toward both boundaries,
    end cells about 3/(n-1)^2 wide; second order whenever the profile
    changes at the outer boundary too (a closed or shrinking cell).
    "power": xi = s**power, bunched toward the crystal face only (first
    cell (1/(n-1))**power); second order for power 2 while the melt far
    from the crystal stays undisturbed, first order in a closed cell.
    "uniform": xi = s, first order.
    """
    if n < 3:
        raise ValueError("the grid needs at least 3 points, got %d" % n)
    s = np.linspace(0.0, 1.0, n)
    if law == "uniform":
        xi = s
    elif law == "ends":
        xi = s * s * (3.0 - 2.0 * s)
    elif law == "power":
        if power < 1.0:
            raise ValueError("grid power must be >= 1, got %r" % (power,))
        xi = s ** power
    else:
        raise ValueError("unknown grid law %r (choose from %s)" % (law, ", ".join(GRID_LAWS)))
    xi[0], xi[-1] = 0.0, 1.0
    return xi


def make_times(t0, t1, steps, power=1.0):
    """steps + 1 times from t0 to t1; power > 1 bunches them toward t0."""
    if steps < 1:
        raise ValueError("need at least one step, got %d" % steps)
    t = t0 + (t1 - t0) * np.linspace(0.0, 1.0, steps + 1) ** power
    t[0], t[-1] = t0, t1
    return t


def bdf2_steps(dt):
    """(a, dt_eff) of each step of lengths dt for BDF2 (time.scheme): its
    backward-Euler solve starts from y_k + a (y_k - y_k-1) with length
    dt_eff; a = w^2 / (1 + 2w), dt_eff = dt (1 + w) / (1 + 2w), w the
    step's ratio to the one before. The first step is backward Euler's
    (a = 0, dt_eff = dt). Works on arrays of steps and on one step given
    as the pair (dt, dt_prev) alike (bdf2_step)."""
    dt = np.asarray(dt, dtype=float)
    a, eff = np.zeros(len(dt)), dt.copy()
    a[1:], eff[1:] = bdf2_step(dt[1:], dt[:-1])
    return a, eff


def bdf2_step(dt, dt_prev):
    """(a, dt_eff) of one BDF2 step of length dt after one of dt_prev (bdf2_steps)."""
    w = dt / dt_prev
    return w * w / (1.0 + 2.0 * w), dt * (1.0 + w) / (1.0 + 2.0 * w)


def uniform_times(t0, t1, dt):
    """Times t0, t0 + dt, ... up to t1, the last step shortened to end at t1."""
    steps = max(1, int(math.ceil((t1 - t0) / dt - 1e-9)))
    return np.minimum(t0 + dt * np.arange(steps + 1), t1)


def saved_steps(steps, save_every):
    """Indices of the saved steps: every save_every-th (0: about 100 snapshots), and the last."""
    every = save_every or max(1, steps // 100)
    return np.array(sorted(set(range(0, steps + 1, every)) | {steps}))


def saved_count(steps, save_every):
    """len(saved_steps(steps, save_every)), without making them."""
    every = save_every or max(1, steps // 100)
    return steps // every + 1 + (1 if steps % every else 0)


def shell_weights(r):
    """Trapezoid weights of the integral of f r^2 dr over the grid radii r
    (the last axis: one grid, or a row of radii per grid)."""
    dr = np.diff(r, axis=-1)
    w = np.zeros_like(r)
    w[..., :-1] += 0.5 * dr
    w[..., 1:] += 0.5 * dr
    return w * r * r
