"""The cell wall: the other phases' volume along the path and the rates
that put the wall where the melt cell's volume law puts it.

The other phases occupy X (per 4 pi / 3, um^3) and the melt cell keeps
R^3 + X = R0^3. A step moves the wall by dt W with W = -dXdt / (3 R^2) at
its start radius (functionF), an explicit step of that law: with the secant
rate of X it would end a cool-and-reheat path beyond R0. The steps' dXdt
are therefore the rates that put every step's end exactly on the law,
3 R_k^2 (R_k - R_k+1) / dt with R_j = (R0^3 - X_j)^(1/3), and their
derivatives follow from X's (wall_rate_tangent).
"""
import numpy as np

from .grid import bdf2_steps


def other_phases(path, base, R0):
    """The other phases' volume per unit cell_loss at the path temperatures
    base (without the offset): R0^3 (T(0) - T) / drop below the first
    temperature, 0 at and above it (drop: the first minus the lowest
    temperature of the path). Reversible in T: what crystallised on cooling
    melts back on reheating, all of it once the melt is back at its first
    temperature, so the volume is never negative."""
    drop = path.drop
    if drop == 0.0:
        return np.zeros(len(base))
    return R0 ** 3 * np.maximum(path.temps[0] - base, 0.0) / drop


def wall_radii(R0, X):
    """The wall radius R = (R0^3 - X)^(1/3) at each X."""
    return np.cbrt(R0 ** 3 - np.asarray(X, dtype=float))


def _starts(R, dt, scheme):
    """(start radius, step length) of each step's solve: R[k] and dt[k] for
    backward Euler; for BDF2 its combination of R[k] and R[k - 1] and the
    shortened length (grid.bdf2_steps), with the weights a."""
    R = np.asarray(R, dtype=float)
    if scheme == "euler":
        return R[:-1], np.asarray(dt, dtype=float), None
    a, eff = bdf2_steps(dt)
    start = R[:-1].copy()
    start[1:] = R[1:-1] + a[1:] * (R[1:-1] - R[:-2])
    return start, eff, a


def wall_rates(R, dt, scheme="euler"):
    """The steps' dXdt (um^3/s) that take the wall from the start of each
    step's solve (R[k] for backward Euler, _starts for BDF2) to R[k + 1]."""
    start, eff, _ = _starts(R, dt, scheme)
    return 3.0 * start ** 2 * (start - R[1:]) / eff


def wall_rate_tangent(R, dt, dX, scheme="euler"):
    """The change of wall_rates(R, dt, scheme) at fixed dt for a change dX
    of X at the step ends (dR = -dX / (3 R^2))."""
    # A wall at R = 0 (geometry.cell_loss = 1 at the lowest temperature) has
    # no finite tangent; the shell closes before any step reaches it.
    start, eff, w = _starts(R, dt, scheme)
    with np.errstate(divide="ignore", invalid="ignore"):
        dR = -np.asarray(dX, dtype=float) / (3.0 * R ** 2)
        d_start = dR[:-1].copy()
        if w is not None:
            d_start[1:] = dR[1:-1] + w[1:] * (dR[1:-1] - dR[:-2])
        a, b = start, R[1:]
        return (3.0 * (2.0 * a * (a - b) + a ** 2) * d_start - 3.0 * a ** 2 * dR[1:]) / eff
