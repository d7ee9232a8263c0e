"""The model by SciPy's solve_ivp (BDF): the method of lines on the same
transformed coordinate and the same finite volumes as the native engine.

The state is the interior nodes of the main species and of every trace
species on the fixed grid xi, and the radii Xs, R; the boundary values
follow from the boundary rows of docs/model.md (u_0 = Cm, the wall's
outer partition, the trace species' front and wall balances) at every
evaluation. The rows are the engine's finite volumes with the time
derivative left continuous:

    r_c dr_i du_i/dt = fluxes + (D/2)(u_i+1 - u_i-1) + grid velocity terms,
    dXs/dt = V = -D (u_1 - Cm) / ((xi_1 - xi_0) h) / (Cm - Czirc),
    dR/dt = W = -(dX/dt) / (3 R^2),

with the coefficients at the temperature of the time, the path's own
piecewise-linear T(t). BDF is given the Jacobian's sparsity (tridiagonal
blocks, and the columns of u_1, Xs and R). No sensitivities: a run of
solve_ivp carries none, so it is timed against the native engine's run
without parameters.

    solve(model, cfg, rtol) -> (final Xs, final rim per species, solve_ivp's result)
"""
import numpy as np
from scipy.integrate import solve_ivp
from scipy.sparse import lil_matrix

from movifront_model.problem import MainLaws, make_path


class Peer:
    def __init__(self, model, cfg):
        self.xi = np.asarray(model.xi, float)
        n = len(self.xi)
        self.n, self.ntr = n, model.trace0.shape[1]
        xi = self.xi
        self.xm = 0.5 * (xi[:-2] + xi[1:-1])
        self.xp = 0.5 * (xi[1:-1] + xi[2:])
        self.dm = xi[1:-1] - xi[:-2]
        self.dp = xi[2:] - xi[1:-1]
        self.d0, self.dN = xi[1] - xi[0], xi[-1] - xi[-2]
        self.laws = MainLaws.from_config(cfg)
        self.water = cfg["melt.water"]
        self.path = make_path(cfg)
        self.offset = cfg["path.offset"]
        R0 = cfg["geometry.cell_radius"]
        drop = self.path.drop
        self.x_scale = 0.0 if drop == 0.0 else cfg["geometry.cell_loss"] * R0 ** 3 / drop
        self.Czirc, self.kpl = model.constants["Czirc"], model.constants["kpl"]
        self.Dscale = model.constants["Dscale"]
        self.module = model.pset.module
        self.t0, self.t1 = float(model.times[0]), float(model.times[-1])
        self.y0 = np.concatenate([np.asarray(model.u0, float)[1:-1],
                                  np.asarray(model.trace0, float)[1:-1].T.ravel(), [model.Xs0, model.R0]])

    def slope(self, t):
        """dT/dt of the path at t (its piecewise-linear segment's)."""
        ts, Ts = self.path.times, self.path.temps
        j = int(np.clip(np.searchsorted(ts, t, side="right") - 1, 0, len(ts) - 2))
        return (Ts[j + 1] - Ts[j]) / (ts[j + 1] - ts[j])

    def coefficients(self, t):
        T = float(self.path(t)) + self.offset
        D = self.laws.D(T, self.water) / self.Dscale
        Cm = self.laws.Csat(T)
        Dk = np.asarray(self.module.TraceDiff(T, self.water), float)[:self.ntr] / self.Dscale
        Kk = np.asarray(self.module.Kdd(T), float)[:self.ntr]
        dXdt = -self.x_scale * self.slope(t)
        return T, D, Cm, Dk, Kk, dXdt

    def unpack(self, y, t):
        n, ntr = self.n, self.ntr
        T, D, Cm, Dk, Kk, dXdt = self.coefficients(t)
        Xs, R = y[-2], y[-1]
        h = R - Xs
        W = -dXdt / (3.0 * R * R)
        u = np.empty(n)
        u[1:-1] = y[:n - 2]
        u[0] = Cm
        u[-1] = D * u[-2] / (D + (1.0 - self.kpl) * W * h * self.dN)
        V = -D * (u[1] - Cm) / (self.d0 * h) / (Cm - self.Czirc)
        c = np.empty((ntr, n))
        c[:, 1:-1] = y[n - 2:n - 2 + ntr * (n - 2)].reshape(ntr, n - 2)
        c[:, 0] = Dk * c[:, 1] / (Dk - (1.0 - Kk) * V * h * self.d0)
        c[:, -1] = Dk * c[:, -2] / (Dk + W * h * self.dN)
        return u, c, V, W, Xs, R, D, Dk, Kk

    def rhs(self, t, y):
        u, c, V, W, Xs, R, D, Dk, _ = self.unpack(y, t)
        h = R - Xs
        rm, rp = Xs + self.xm * h, Xs + self.xp * h
        wm, wp = V + self.xm * (W - V), V + self.xp * (W - V)
        mass = 0.5 * (rp + rm) * h * (self.xp - self.xm)
        f = np.vstack([u[None], c])                  # (1 + ntr, n)
        Ds = np.concatenate([[D], Dk])[:, None]
        fl, fc, fr = f[:, :-2], f[:, 1:-1], f[:, 2:]
        flux = (rp * Ds / (h * self.dp)) * (fr - fc) - (rm * Ds / (h * self.dm)) * (fc - fl)
        change = (flux + 0.5 * Ds * (fr - fl) + 0.5 * (rp * wp * (fr - fc) + rm * wm * (fc - fl))) / mass
        return np.concatenate([change.ravel(), [V, W]])

    def sparsity(self):
        m, blocks = self.n - 2, 1 + self.ntr
        size = blocks * m + 2
        S = lil_matrix((size, size), dtype=np.int8)
        for b in range(blocks):
            for i in range(m):
                r = b * m + i
                for j in (i - 1, i, i + 1):
                    if 0 <= j < m:
                        S[r, b * m + j] = 1
        S[:, 0] = 1            # u_1: the front velocity, everywhere
        S[:, size - 2] = 1     # Xs
        S[:, size - 1] = 1     # R
        return S.tocsr()

    def final(self, res):
        u, c, V, W, Xs, R, D, Dk, Kk = self.unpack(res.y[:, -1], res.t[-1])
        return Xs, Kk * c[:, 0]


def solve(model, cfg, rtol, peer=None):
    """(final Xs, final rim, result) of solve_ivp BDF at rtol (atol rtol times
    each component's start scale)."""
    peer = peer or Peer(model, cfg)
    scale = np.maximum(np.abs(peer.y0), 1e-6)
    res = solve_ivp(peer.rhs, (peer.t0, peer.t1), peer.y0, method="BDF", rtol=rtol, atol=rtol * scale,
                    jac_sparsity=peer.sparsity(), t_eval=[peer.t1])
    if not res.success:
        raise RuntimeError("solve_ivp: %s" % res.message)
    Xs, rim = peer.final(res)
    return Xs, rim, res


def error(a, b):
    """The larger of the relative errors of the final front radius and the final rims."""
    (Xa, ra), (Xb, rb) = a, b
    return max(abs(Xa - Xb) / abs(Xb), float(np.max(np.abs(ra - rb) / np.abs(rb))))


LADDER = (1e-3, 3e-4, 1e-4, 3e-5, 1e-5)
REFERENCE_RTOL = 1e-9
# A shorter search for quick runs: its reference is still four orders of
# magnitude closer to the time-converged solution than a 300-step run.
QUICK_LADDER = (3e-4, 1e-4, 3e-5)
QUICK_REFERENCE_RTOL = 1e-8


def equal_accuracy(model, cfg, native_final, quick=False):
    """The tolerance solve_ivp is timed at: of the rtols of LADDER whose
    time error (the final front radius and rims, against solve_ivp at
    REFERENCE_RTOL on the same grid; quick: QUICK_*) is at most the native run's, the one
    that solves fastest (a looser one is not always faster: BDF rejects
    more steps). Returns (rtol or None, its error, the native run's error)."""
    import time
    peer = Peer(model, cfg)
    ref = solve(model, cfg, QUICK_REFERENCE_RTOL if quick else REFERENCE_RTOL, peer)[:2]
    native_err = error(native_final, ref)
    best = (None, float("inf"), float("nan"))
    for rtol in QUICK_LADDER if quick else LADDER:
        t = time.perf_counter()
        got = solve(model, cfg, rtol, peer)[:2]
        took = time.perf_counter() - t
        e = error(got, ref)
        if e <= native_err and took < best[1]:
            best = (rtol, took, e)
    return best[0], best[2], native_err
