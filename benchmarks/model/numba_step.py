"""A whole-step loop of the model in Numba, written from docs/model.md.

One compiled function steps a built Model through all its steps: the main
species by Newton's method on the rows of the finite volumes on the moving
grid, the Newton matrix tridiagonal plus one column (the rows' dependence
on u[1] through the front velocity) solved by two eliminations and a
rank-one correction; the main tangent of every parameter over the same
matrix; every trace species on the end-of-step geometry and its tangent
along every parameter, factorised once per species and step. The
Jacobian is never formed: the Newton column and the tangents' right-hand
sides are directional derivatives of the rows (forward mode by hand,
`_drows`). The rows are docs/model.md's, the main species' scaled as the
kernels scale them (interior rows times -h dt, the wall row times h times
its cell): the scale moves with u[1] through h, so Newton's iterates,
though not its solution, depend on it.

    run(model) -> dict of Xs, R, V, W, iterations, rim, dXs, dR, dV, dW, drim

Supported: parameters that reach the step through Cm, D, dXdt, the
temperature and the initial profile (path.offset, main.*, geometry.*);
refused: those that stretch the steps or move the trace laws directly.
"""
import numpy as np
from numba import njit

EPS = float(np.finfo(float).eps)


@njit(cache=True)
def _grid(xi):
    """Per node: faces xi-, xi+ and the reciprocals of the spacings d-, d+ (interior rows)."""
    n = xi.shape[0]
    g = np.zeros((4, n))
    for i in range(1, n - 1):
        g[0, i] = 0.5 * (xi[i - 1] + xi[i])
        g[1, i] = 0.5 * (xi[i] + xi[i + 1])
        g[2, i] = 1.0 / (xi[i] - xi[i - 1])
        g[3, i] = 1.0 / (xi[i + 1] - xi[i])
    return g


@njit(cache=True)
def _geometry(g, V, W, Xs, R, dt, G):
    """The rows' geometry per interior node, for a unit diffusivity: the face
    flux factors r+/(h d+), r-/(h d-), the grid velocity terms r+ w+ / 2,
    r- w- / 2 and the cell's r_c dr / dt. Shared by the main species and
    every trace species at the same radii and velocities."""
    n = g.shape[1]
    h = R - Xs
    ih = 1.0 / h
    idt = 1.0 / dt
    for i in range(1, n - 1):
        xm, xp = g[0, i], g[1, i]
        rm = Xs + xm * h
        rp = Xs + xp * h
        G[0, i] = rp * ih * g[3, i]
        G[1, i] = rm * ih * g[2, i]
        G[2, i] = 0.5 * rp * (V + xp * (W - V))
        G[3, i] = 0.5 * rm * (V + xm * (W - V))
        G[4, i] = 0.5 * (rp + rm) * h * (xp - xm) * idt


@njit(cache=True)
def _dgeometry(g, V, W, Xs, R, dt, G, dV, dW, dXs, dR, dG):
    """The derivative of _geometry along (dV, dW, dXs, dR)."""
    n = g.shape[1]
    h = R - Xs
    dh = dR - dXs
    ih = 1.0 / h
    idt = 1.0 / dt
    for i in range(1, n - 1):
        xm, xp = g[0, i], g[1, i]
        rm = Xs + xm * h
        rp = Xs + xp * h
        drm = dXs + xm * dh
        drp = dXs + xp * dh
        dG[0, i] = drp * ih * g[3, i] - G[0, i] * dh * ih
        dG[1, i] = drm * ih * g[2, i] - G[1, i] * dh * ih
        dG[2, i] = 0.5 * (drp * (V + xp * (W - V)) + rp * (dV + xp * (dW - dV)))
        dG[3, i] = 0.5 * (drm * (V + xm * (W - V)) + rm * (dV + xm * (dW - dV)))
        dG[4, i] = 0.5 * ((drp + drm) * h + (rp + rm) * dh) * (xp - xm) * idt


@njit(cache=True)
def _rows(G, D, old, lo, di, up, sm, sg):
    """Interior rows of A u = sm for diffusivity D (backward Euler, finite
    volumes on the moving grid), each times sg."""
    for i in range(1, G.shape[1] - 1):
        ap, am, bp, bm, vol = G[0, i], G[1, i], G[2, i], G[3, i], G[4, i]
        up[i] = sg * -(D * ap + 0.5 * D + bp)
        lo[i] = sg * -(D * am - 0.5 * D - bm)
        di[i] = sg * (vol + D * (ap + am) + bp - bm)
        sm[i] = sg * (vol * old[i])


@njit(cache=True)
def _drows(G, dG, D, dD, old, dold, x, out, sg, dsg):
    """out = d(sm) - d(A) x on the interior rows (times sg, whose own
    derivative is dsg) along the geometry's derivative dG, dD and d old."""
    for i in range(1, G.shape[1] - 1):
        ap, am, bp, bm, vol = G[0, i], G[1, i], G[2, i], G[3, i], G[4, i]
        dap, dam, dbp, dbm, dvol = dG[0, i], dG[1, i], dG[2, i], dG[3, i], dG[4, i]
        dup = -(dD * ap + D * dap + 0.5 * dD + dbp)
        dlo = -(dD * am + D * dam - 0.5 * dD - dbm)
        ddi = dvol + dD * (ap + am) + D * (dap + dam) + dbp - dbm
        d = dvol * old[i] + vol * dold[i] - (dlo * x[i - 1] + ddi * x[i] + dup * x[i + 1])
        if dsg != 0.0:
            up = -(D * ap + 0.5 * D + bp)
            lo = -(D * am - 0.5 * D - bm)
            dg = vol + D * (ap + am) + bp - bm
            d = sg * d + dsg * (vol * old[i] - (lo * x[i - 1] + dg * x[i] + up * x[i + 1]))
        else:
            d = sg * d
        out[i] = d


@njit(cache=True)
def _factor(lo, di, up, cp, piv):
    """Thomas elimination of the matrix: cp (upper / pivot) and the pivots' reciprocals."""
    n = di.shape[0]
    piv[0] = 1.0 / di[0]
    cp[0] = up[0] * piv[0]
    for i in range(1, n):
        piv[i] = 1.0 / (di[i] - lo[i] * cp[i - 1])
        cp[i] = up[i] * piv[i]


@njit(cache=True)
def _solve(lo, cp, piv, b, x):
    n = b.shape[0]
    x[0] = b[0] * piv[0]
    for i in range(1, n):
        x[i] = (b[i] - lo[i] * x[i - 1]) * piv[i]
    for i in range(n - 2, -1, -1):
        x[i] = x[i] - cp[i] * x[i + 1]


@njit(cache=True)
def _bordered(lo, cp, piv, z, zden, b, x):
    """x = (A + c e_1^T)^-1 b, z = A^-1 c, zden = 1 + z[1]."""
    _solve(lo, cp, piv, b, x)
    f = x[1] / zden
    for i in range(x.shape[0]):
        x[i] = x[i] - z[i] * f


@njit(cache=True)
def _main_rows(G, xi, W, Xs, R, D, dt, kpl, Cm, old, lo, di, up, sm):
    """The main species' rows as the kernels scale them: interior rows times
    -h dt, the wall row times h times its cell."""
    n = xi.shape[0]
    h = R - Xs
    _rows(G, D, old, lo, di, up, sm, -h * dt)
    dN = xi[n - 1] - xi[n - 2]
    di[0], up[0], lo[0], sm[0] = 1.0, 0.0, 0.0, Cm
    lo[n - 1] = -D
    di[n - 1] = D + (1.0 - kpl) * W * (h * dN)
    up[n - 1] = 0.0
    sm[n - 1] = 0.0


@njit(cache=True)
def _main_drows(G, dG, xi, W, Xs, R, D, dt, kpl, old, dW, dXs, dR, dD, dold, dCm, x, out):
    """d(sm) - d(A) x of the main rows, boundary rows included."""
    n = xi.shape[0]
    h = R - Xs
    dh = dR - dXs
    _drows(G, dG, D, dD, old, dold, x, out, -h * dt, -dh * dt)
    dN = xi[n - 1] - xi[n - 2]
    out[0] = dCm
    out[n - 1] = -(-dD * x[n - 2] + (dD + (1.0 - kpl) * (dW * h + W * dh) * dN) * x[n - 1])


@njit(cache=True)
def _trace_rows(G, xi, V, W, Xs, R, D, K, old, lo, di, up, sm):
    n = xi.shape[0]
    _rows(G, D, old, lo, di, up, sm, 1.0)
    h = R - Xs
    f0 = D / (h * (xi[1] - xi[0]))
    up[0], lo[0] = -f0, 0.0
    di[0] = f0 - (1.0 - K) * V
    sm[0] = 0.0
    fN = D / (h * (xi[n - 1] - xi[n - 2]))
    lo[n - 1], up[n - 1] = -fN, 0.0
    di[n - 1] = fN + W
    sm[n - 1] = 0.0


@njit(cache=True)
def _trace_drows(G, dG, xi, V, W, Xs, R, D, K, old, dV, dW, dXs, dR, dD, dK, dold, x, out):
    n = xi.shape[0]
    _drows(G, dG, D, dD, old, dold, x, out, 1.0, 0.0)
    h = R - Xs
    dh = dR - dXs
    d0 = xi[1] - xi[0]
    f0 = D / (h * d0)
    df0 = dD / (h * d0) - f0 * dh / h
    out[0] = -(-df0 * x[1] + (df0 - (1.0 - K) * dV + dK * V) * x[0])
    dN = xi[n - 1] - xi[n - 2]
    fN = D / (h * dN)
    dfN = dD / (h * dN) - fN * dh / h
    out[n - 1] = -(-dfN * x[n - 2] + (dfN + dW) * x[n - 1])


@njit(cache=True)
def _run(xi, times, Cm, Dj, dXdt, Czirc, kpl, u0, R0, Xs0, tol, maxiter, trace0, seed, TD, K, dCm, dDj, ddXdt,
         alpha, dTD, dK, du0, dseed):
    n, steps, ntr, P = xi.shape[0], times.shape[0] - 1, trace0.shape[1], dCm.shape[0]
    g = _grid(xi)
    Xs_r, R_r, V_r, W_r = np.full(steps + 1, np.nan), np.full(steps + 1, np.nan), np.full(steps + 1, np.nan), \
        np.full(steps + 1, np.nan)
    it_r = np.zeros(steps + 1, np.int64)
    rim = np.full((steps + 1, ntr), np.nan)
    dXs_r, dR_r = np.full((P, steps + 1), np.nan), np.full((P, steps + 1), np.nan)
    dV_r, dW_r = np.full((P, steps + 1), np.nan), np.full((P, steps + 1), np.nan)
    drim = np.full((P, steps + 1, ntr), np.nan)
    lo, di, up, sm = np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n)
    cp, piv, z, c, res, du, x, s = (np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n),
                                    np.zeros(n), np.zeros(n))
    zero = np.zeros(n)
    G, dG = np.zeros((5, n)), np.zeros((5, n))
    dGs = np.zeros((P, 5, n))
    updates = np.zeros(maxiter + 1)
    dVs, dWs, dXns, dRns = np.zeros(P), np.zeros(P), np.zeros(P), np.zeros(P)
    u = u0.copy()
    old = u0.copy()
    dU = du0.copy()
    dXsv, dRv = np.zeros(P), np.zeros(P)
    tr, trn = trace0.copy(), trace0.copy()
    dtr, dtrn = np.zeros((P, n, ntr)), np.zeros((P, n, ntr))
    col_old, col_x, col_out = np.zeros(n), np.zeros(n), np.zeros(n)
    Xs, R = Xs0, R0
    Xs_r[0], R_r[0] = Xs, R
    dXs_r[:, 0] = 0.0
    dR_r[:, 0] = 0.0
    rim[0] = seed
    drim[:, 0] = dseed
    for k in range(steps):
        dt = times[k + 1] - times[k]
        cm, D, dX = Cm[k], Dj[k], dXdt[k]
        L = R - Xs
        d0 = xi[1] - xi[0]
        for i in range(n):
            old[i] = u[i]
        u[0] = cm
        W = -dX / (3.0 * R * R)
        nup = 0
        floor = -1.0
        while True:
            V = -D * (u[1] - cm) / (d0 * L) / (cm - Czirc)
            Xn, Rn = Xs + dt * V, R + dt * W
            _geometry(g, V, W, Xn, Rn, dt, G)
            _main_rows(G, xi, W, Xn, Rn, D, dt, kpl, cm, old, lo, di, up, sm)
            # The Newton column: the rows' derivative along u[1] (through V and the end radius).
            dVdu1 = -D / (d0 * L) / (cm - Czirc)
            _dgeometry(g, V, W, Xn, Rn, dt, G, dVdu1, 0.0, dt * dVdu1, 0.0, dG)
            _main_drows(G, dG, xi, W, Xn, Rn, D, dt, kpl, old, 0.0, dt * dVdu1, 0.0, 0.0, zero, 0.0, u, c)
            for i in range(n):
                c[i] = -c[i]
            _factor(lo, di, up, cp, piv)
            _solve(lo, cp, piv, c, z)
            zden = 1.0 + z[1]
            if nup > 0:
                scale = 0.0
                for i in range(n):
                    scale = max(scale, abs(u[i]))
                if updates[nup - 1] <= tol * scale:
                    break
                if nup >= 3:
                    if floor < 0.0:
                        for i in range(n):
                            s[i] = abs(di[i] * u[i]) + abs(sm[i])
                        for i in range(1, n):
                            s[i] += abs(lo[i] * u[i - 1])
                        for i in range(n - 1):
                            s[i] += abs(up[i] * u[i + 1])
                        for i in range(n):
                            s[i] = abs(s[i]) if di[i] >= 0.0 else -abs(s[i])
                        _bordered(lo, cp, piv, z, zden, s, x)
                        fl = 0.0
                        for i in range(n):
                            fl = max(fl, abs(x[i]))
                        floor = EPS * fl
                    if updates[nup - 1] <= floor:
                        break
            if nup == maxiter:
                raise ValueError("Newton did not converge")
            for i in range(n):
                r = di[i] * u[i] - sm[i]
                if i > 0:
                    r += lo[i] * u[i - 1]
                if i < n - 1:
                    r += up[i] * u[i + 1]
                res[i] = r
            _bordered(lo, cp, piv, z, zden, res, du)
            m = 0.0
            for i in range(n):
                u[i] -= du[i]
                m = max(m, abs(du[i]))
            updates[nup] = m
            nup += 1
        j = k + 1
        it_r[j] = nup
        V_r[j], W_r[j], Xs_r[j], R_r[j] = V, W, Xn, Rn
        # Main tangents.
        for p in range(P):
            a, b, e = dCm[p, k], dDj[p, k], ddXdt[p, k]
            dR0, dXs0 = dRv[p], dXsv[p]
            Ve = (D * (u[1] - Czirc) / ((cm - Czirc) * (cm - Czirc) * d0 * L)) * a + (V / D) * b \
                + (-V / L) * dR0 + (V / L) * dXs0
            dW = -e / (3.0 * R * R) + (-2.0 * W / R) * dR0
            for i in range(n):
                col_old[i] = dU[p, i]
            _dgeometry(g, V, W, Xn, Rn, dt, G, Ve, dW, dXs0 + dt * Ve, dR0 + dt * dW, dG)
            _main_drows(G, dG, xi, W, Xn, Rn, D, dt, kpl, old, dW, dXs0 + dt * Ve, dR0 + dt * dW, b, col_old,
                        a, u, col_out)
            _bordered(lo, cp, piv, z, zden, col_out, col_x)
            dV = Ve + dVdu1 * col_x[1]
            for i in range(n):
                dU[p, i] = col_x[i]
            dVs[p], dWs[p] = dV, dW
            dXns[p], dRns[p] = dXs0 + dt * dV, dR0 + dt * dW
            dV_r[p, j], dW_r[p, j], dXs_r[p, j], dR_r[p, j] = dV, dW, dXns[p], dRns[p]
        # Trace species and their tangents, one factorisation per species; the
        # rows' geometry is the last Newton evaluation's, its derivative along
        # each parameter made once for all species.
        for p in range(P):
            _dgeometry(g, V, W, Xn, Rn, dt, G, dVs[p], dWs[p], dXns[p], dRns[p], dGs[p])
        for sp in range(ntr):
            Dk, Kk = TD[k, sp], K[k, sp]
            for i in range(n):
                col_old[i] = tr[i, sp]
            _trace_rows(G, xi, V, W, Xn, Rn, Dk, Kk, col_old, lo, di, up, sm)
            _factor(lo, di, up, cp, piv)
            _solve(lo, cp, piv, sm, x)
            for i in range(n):
                trn[i, sp] = x[i]
            rim[j, sp] = Kk * x[0]
            for p in range(P):
                al = alpha[p, k]
                for i in range(n):
                    s[i] = dtr[p, i, sp]
                _trace_drows(G, dGs[p], xi, V, W, Xn, Rn, Dk, Kk, col_old, dVs[p], dWs[p], dXns[p], dRns[p],
                             al * dTD[k, sp], al * dK[k, sp], s, x, col_out)
                _solve(lo, cp, piv, col_out, col_x)
                for i in range(n):
                    dtrn[p, i, sp] = col_x[i]
                drim[p, j, sp] = Kk * col_x[0] + (dK[k, sp] * al) * x[0]
        tr, trn = trn, tr
        dtr, dtrn = dtrn, dtr
        for p in range(P):
            dXsv[p], dRv[p] = dXns[p], dRns[p]
        Xs, R = Xn, Rn
    return Xs_r, R_r, V_r, W_r, it_r, rim, dXs_r, dR_r, dV_r, dW_r, drim


def supported(model):
    """None, or why this loop cannot step the model."""
    if model.trace0 is None:
        return "no trace species"
    P = len(model.parameters)
    if P and model.dtime is not None and (np.any(model.dtime) or np.any(model.dV)):
        return "a parameter stretches the steps or moves the front velocity directly"
    if P and model.dtraceD is not None and any(d is not None for d in model.dtraceD):
        return "a parameter moves the trace laws directly"
    return None


def arguments(model):
    """The compiled loop's arguments for a built Model (its property tables in kernel units)."""
    ntr, P, n, steps = model.trace0.shape[1], len(model.parameters), len(model.xi), model.steps
    c = model.constants
    TD = model.property_table("TraceDiff", ntr) / c["Dscale"]
    dTD = model.property_table("DTraceDiff", ntr) / c["Dscale"] if P else np.zeros((steps, ntr))
    dK = model.dKd if P else np.zeros((steps, ntr))
    f = lambda a, shape: np.zeros(shape) if a is None else np.ascontiguousarray(a, dtype=np.float64)  # noqa: E731
    return (np.asarray(model.xi, float), np.asarray(model.times, float), f(model.Cm, steps), f(model.Dj, steps),
            f(model.dXdt, steps), float(c["Czirc"]), float(c["kpl"]), np.array(model.u0, float), float(model.R0),
            float(model.Xs0), float(model.tol), int(model.maxiter), np.array(model.trace0, float),
            np.array(model.seed, float), np.ascontiguousarray(TD), np.ascontiguousarray(model.Kd),
            f(model.dCm, (P, steps)), f(model.dDj, (P, steps)), f(model.ddXdt, (P, steps)),
            f(model.alpha, (P, steps)), np.ascontiguousarray(dTD), np.ascontiguousarray(dK),
            f(model.du0, (P, n)), f(model.dseed, (P, ntr)))


NAMES = ("Xs", "R", "V", "W", "iterations", "rim", "dXs", "dR", "dV", "dW", "drim")


def run(model, args=None):
    """Steps the Model; a dict of the records (NAMES)."""
    return dict(zip(NAMES, _run(*(arguments(model) if args is None else args))))
