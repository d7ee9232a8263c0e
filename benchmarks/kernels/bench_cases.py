"""Arguments of one driver step, the same for every candidate.

The main-species case is a shell between Xs0 = 0.4 and R0 = 1 on a slightly
stretched grid; the estimate u falls linearly from Cm at the inner boundary,
so the inner velocity stays bounded as n grows. The trace case takes its
geometry from the main step (Xs, R, Vj, Wj at the end of the step), the way a
driver chains the two. Every array is C-contiguous float64, as a driver that
allocates with np.zeros holds them; ujm and vjm are [node, species].
"""
import numpy as np

from bench_main_system import functionF_numpy

GAMMA = {"Cm": 1.0, "Dj": 0.05, "dXdt": -0.3}
CONSTANTS = {"Czirc": 3.0, "kpl": 0.4, "XH2O": 0.03, "Dscale": 10.0}
R0, XS0, DT = 1.0, 0.4, 1.0e-3
DTS, THJ, ALPHAJ = 1.0e-2, 1200.0, 3.0


def grid(n):
    """n increasing points from 0 to 1, spacing varying by about 10 %."""
    s = np.linspace(0.0, 1.0, n)
    return s + 0.1 * s * (1.0 - s)


def main_args(n):
    """(gamma, ujm, u, R0, Xs0, xi, dt, constants) of functionF."""
    xi = grid(n)
    ujm = 1.0 + 0.5 * np.cos(np.pi * xi)
    u = GAMMA["Cm"] - 0.5 * xi
    return (dict(GAMMA), ujm, u, R0, XS0, xi, DT, dict(CONSTANTS))


def jacobian_args(n):
    """(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants) of jacobianF."""
    gamma, ujm, u, r0, xs0, xi, dt, constants = main_args(n)
    return (gamma, ujm, 0.0, 0.0, u, r0, xs0, xi, dt, constants)


def geometry():
    """End-of-step (Vk, Wk, Xs, R) of the main step (independent of n)."""
    cm, dj, dxdt = GAMMA["Cm"], GAMMA["Dj"], GAMMA["dXdt"]
    # u[1] - Cm = -0.5*xi[1] and the first cell is xi[1] wide.
    vk = (-dj) * (-0.5) / (R0 - XS0) / (cm - CONSTANTS["Czirc"])
    wk = (-dxdt) / 3 / (R0 * R0)
    return vk, wk, XS0 + DT * vk, R0 + DT * wk


def thomas_args(n):
    """(lower, diago, upper, sm): the main step's system, as a driver solves it."""
    gamma, ujm, u, r0, xs0, xi, dt, constants = main_args(n)
    upper, lower, diagonal, sm = _main_system(gamma, ujm, u, r0, xs0, xi, dt, constants)
    return (lower, diagonal, upper, sm)


def _main_system(gamma, ujm, u, r0, xs0, xi, dt, constants):
    _, _, upper, lower, diagonal, sm = functionF_numpy(gamma, ujm, u, r0, xs0, xi, dt, constants)
    return upper, lower, diagonal, sm


def trace_profiles(n, ntr):
    xi = grid(n)
    k = np.arange(ntr, dtype=np.float64)
    ujm = 1.0 + 0.3 * np.cos(np.pi * xi[:, None] * (1.0 + 0.5 * k[None, :]))
    vjm = 0.1 * np.sin(np.pi * xi[:, None] * (1.0 + 0.25 * k[None, :]))
    return xi, np.ascontiguousarray(ujm), np.ascontiguousarray(vjm)


def ftr_args(n, ntr):
    """(xi, Vj, Wj, ujm, Xs, R, dts, Thj, constants) of functionFTr."""
    xi, ujm, _ = trace_profiles(n, ntr)
    vj, wj, xs, r = geometry()
    return (xi, vj, wj, ujm, xs, r, DTS, THJ, dict(CONSTANTS))


def dftr_args(n, ntr):
    """(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj, alphaj, constants)."""
    xi, ujm, vjm = trace_profiles(n, ntr)
    vj, wj, xs, r = geometry()
    dvj, dwj, dxs, dr = 0.1 * vj, -0.05 * wj, 1.0e-4, 2.0e-4
    return (xi, vj, wj, dvj, dwj, ujm, vjm, xs, dxs, r, dr, DTS, THJ, ALPHAJ, dict(CONSTANTS))
