"""Numba-compiled loop peers of the five kernels.

Each peer runs the kernel's loops in compiled code with the kernel's
groupings (so results agree with movifront to the last bit), allocates its
results inside the compiled code, and leaves to Python only what a driver's
call has to go through: mapping reads and the property module. Division by
an exact zero raises ZeroDivisionError as in movifront (numba's default error
model), so the zero tests stay on the hot path of both.

Importing this module compiles nothing; `warm_up()` compiles every peer.
"""
import numba
import numpy as np
from numba import njit

import bench_matprops as mp
import bench_peers

_jit = dict(cache=True, nogil=False)


@njit(**_jit)
def _thomas(lower, diago, upper, sm, cp, dp, x, n):
    cprev = upper[0] / diago[0]
    cp[0] = cprev
    dprev = sm[0] / diago[0]
    dp[0] = dprev
    for i in range(1, n - 1):
        lo = lower[i]
        d = diago[i] - lo * cprev
        cprev = upper[i] / d
        cp[i] = cprev
        dprev = (sm[i] - lo * dprev) / d
        dp[i] = dprev
    lo = lower[n - 1]
    xn = (sm[n - 1] - lo * dprev) / (diago[n - 1] - lo * cprev)
    x[n - 1] = xn
    for i in range(n - 2, -1, -1):
        xn = dp[i] - cp[i] * xn
        x[i] = xn
    nx2 = 0.0
    for i in range(n):
        nx2 = nx2 + x[i] * x[i]
    return nx2


@njit(**_jit)
def _thomas_core(lower, diago, upper, sm):
    n = sm.shape[0]
    cp = np.zeros(max(n - 1, 0))
    dp = np.zeros(n)
    x = np.zeros(n)
    if n == 1:
        x[0] = sm[0] / diago[0]
        return x, x[0] * x[0]
    if n == 0:
        return x, 0.0
    return x, _thomas(lower, diago, upper, sm, cp, dp, x, n)


def thomas_vecteurs(lower, diago, upper, sm):
    return _thomas_core(lower, diago, upper, sm)


# The dependency chains of the elimination, for the latency floor: the pivot
# recurrence c = upper/(diago - lower*c) alone, and the full serial path of
# the algorithm (both recurrences, back substitution, ordered norm) without
# allocations. Zero tests are off (error_model numpy): they are not on the
# chain.
@njit(cache=True, error_model="numpy")
def chain_pivots(lower, diago, upper):
    c = upper[0] / diago[0]
    for i in range(1, upper.shape[0] - 1):
        c = upper[i] / (diago[i] - lower[i] * c)
    return c


@njit(cache=True, error_model="numpy")
def chain_full(lower, diago, upper, sm, cp, dp, x):
    return _thomas_nochk(lower, diago, upper, sm, cp, dp, x, sm.shape[0])


@njit(cache=True, error_model="numpy")
def _thomas_nochk(lower, diago, upper, sm, cp, dp, x, n):
    cprev = upper[0] / diago[0]
    cp[0] = cprev
    dprev = sm[0] / diago[0]
    dp[0] = dprev
    for i in range(1, n - 1):
        lo = lower[i]
        d = diago[i] - lo * cprev
        cprev = upper[i] / d
        cp[i] = cprev
        dprev = (sm[i] - lo * dprev) / d
        dp[i] = dprev
    lo = lower[n - 1]
    xn = (sm[n - 1] - lo * dprev) / (diago[n - 1] - lo * cprev)
    x[n - 1] = xn
    for i in range(n - 2, -1, -1):
        xn = dp[i] - cp[i] * xn
        x[i] = xn
    nx2 = 0.0
    for i in range(n):
        nx2 = nx2 + x[i] * x[i]
    return nx2


# ---------------------------------------------------------------------------
# functionF


@njit(**_jit)
def _functionF_core(Cm, Dj, dXdt, Czirc, kpl, ujm, u1, R0, Xs0, xi, dt):
    n = xi.shape[0]
    Vk = (-Dj) * (u1 - Cm) / (xi[1] - xi[0]) / (R0 - Xs0) / (Cm - Czirc)
    Wk = (-dXdt) / 3 / (R0 * R0)
    R = R0 + dt * Wk
    Xs = Xs0 + dt * Vk
    h = R - Xs
    upper = np.zeros(n)
    lower = np.zeros(n)
    diagonal = np.zeros(n)
    sm = np.zeros(n)
    diagonal[0] = 1.0
    sm[0] = Cm
    t10 = ((Vk + Vk) - Wk) * Xs - Vk * R
    VmW = Vk - Wk
    VXs = Vk * Xs
    half = 0.5 * xi[0]
    nxt = 0.5 * xi[1]
    xi12 = half + nxt  # face between nodes 0 and 1
    for i in range(1, n - 1):
        half = nxt
        nxt = 0.5 * xi[i + 1]
        xi23 = half + nxt
        h23 = xi[i + 1] - xi[i]
        h12 = xi[i] - xi[i - 1]
        Ap = ((xi23 * t10 + ((xi23 * xi23) * h) * VmW) - Dj) - VXs
        up = (-0.5 * dt) * (h * Ap - ((2.0 * (xi23 * h + Xs)) * Dj) / h23)
        Am = ((xi12 * t10 + ((xi12 * xi12) * h) * VmW) - Dj) - VXs
        lo = (0.5 * dt) * (h * Am + ((2.0 * (xi12 * h + Xs)) * Dj) / h12)
        G = ((2.0 - xi12) - xi23) * Xs + R * (xi12 + xi23)
        dxi = xi12 - xi23
        upper[i] = up
        lower[i] = lo
        diagonal[i] = (0.5 * ((G * (h * h)) * dxi) - up) - lo
        sm[i] = (((0.5 * ujm[i]) * G) * (h * h)) * dxi
        xi12 = xi23
    diagonal[n - 1] = (((xi[n - 1] - xi[n - 2]) * h) * Wk) * (1.0 - kpl) + Dj
    lower[n - 1] = -Dj
    return Vk, Wk, upper, lower, diagonal, sm


def functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants):
    return _functionF_core(float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"]),
                           float(constants["Czirc"]), float(constants["kpl"]),
                           ujm, float(u[1]), float(R0), float(Xs0), xi, float(dt))


# ---------------------------------------------------------------------------
# jacobianF: the per-key derivatives come from the NumPy peer's scalar part
# (shared, so both peers use the same chain quantities); the compiled loop
# writes the 25 arrays, one block of [array, node].

KEYS6 = bench_peers.KEYS6
KEYS_SM = bench_peers.KEYS_SM


@njit(**_jit)
def _jac_rows(out, fam, xi, ujm, Vk, Wk, R, Xs, h, Dj, dt):
    # out rows: 0-5 upper, 6-11 lower, 12-17 diago, 18-24 sm (keys in dict order,
    # "2ujm" at 21). fam[k] = (dV, dW, dR, dXs, dh, dt10, dDj), absent terms 0.
    n = xi.shape[0]
    t10 = ((Vk + Vk) - Wk) * Xs - Vk * R
    VmW = Vk - Wk
    VXs = Vk * Xs
    hh = h * h
    nxt = 0.5 * xi[1]
    xi12 = 0.5 * xi[0] + nxt
    for i in range(1, n - 1):
        half = nxt
        nxt = 0.5 * xi[i + 1]
        xi23 = half + nxt
        h12 = xi[i] - xi[i - 1]
        h23 = xi[i + 1] - xi[i]
        cp = (-0.5 * dt) / h23
        s23 = xi23 * xi23
        Ap = ((xi23 * t10 + (s23 * h) * VmW) - Dj) - VXs
        rp = h * xi23 + Xs
        cm = (0.5 * dt) / h12
        s12 = xi12 * xi12
        Am = ((xi12 * t10 + (s12 * h) * VmW) - Dj) - VXs
        rm = h * xi12 + Xs
        G = ((2.0 - xi12) - xi23) * Xs + R * (xi12 + xi23)
        dxi = xi12 - xi23
        hh23 = h * h23
        hh12 = h * h12
        gx = (2.0 - xi12) - xi23
        sx = xi23 + xi12
        hG2 = h * (G + G)
        uh = 0.5 * ujm[i]
        for k in range(6):
            dV = fam[k, 0]
            dW = fam[k, 1]
            dR = fam[k, 2]
            dXs = fam[k, 3]
            dh = fam[k, 4]
            dt10 = fam[k, 5]
            dDj = fam[k, 6]
            dVW = dV - dW
            dAp = ((dt10 * xi23 + s23 * (dh * VmW + h * dVW)) - dDj) - dV * Xs - Vk * dXs
            dAm = ((dt10 * xi12 + s12 * (dh * VmW + h * dVW)) - dDj) - dV * Xs - Vk * dXs
            up = cp * (((dh * h23 * Ap + hh23 * dAp) - 2.0 * (dh * xi23 + dXs) * Dj) - dDj * 2.0 * rp)
            lo = cm * (((dh * h12 * Am + hh12 * dAm) + 2.0 * (dh * xi12 + dXs) * Dj) + dDj * 2.0 * rm)
            dG = dXs * gx + dR * sx
            a = (dG * hh) * dxi
            b = (dh * hG2) * dxi
            out[k, i] = up
            out[6 + k, i] = lo
            out[12 + k, i] = ((0.5 * a + 0.5 * b) - up) - lo
            out[18 + k + (1 if k >= 3 else 0), i] = uh * (a + b)
        out[21, i] = 0.5 * ((G * hh) * dxi)
        xi12 = xi23


@njit(**_jit)
def _jac_alloc(fam, xi, ujm, Vk, Wk, R, Xs, h, Dj, dt):
    out = np.zeros((25, xi.shape[0]))
    _jac_rows(out, fam, xi, ujm, Vk, Wk, R, Xs, h, Dj, dt)
    return out


def jacobianF(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants):
    Cm, Dj, dXdt = float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    Czirc, kpl = float(constants["Czirc"]), float(constants["kpl"])
    n = xi.shape[0]
    DFV, DFW, (Vk, Wk, R, Xs, h), fam = bench_peers.jacobian_scalars(
        Cm, Dj, dXdt, Czirc, kpl, float(u[1]), float(xi[0]), float(xi[1]), R0, Xs0, dt)
    famv = np.array([[0.0 if t is None else t for t in fam[k]] for k in KEYS6])
    out = _jac_alloc(famv, xi, ujm, Vk, Wk, R, Xs, h, Dj, dt)
    delta = float(xi[-1] - xi[-2])
    for j, key in enumerate(KEYS6):
        out[12 + j, n - 1] = bench_peers.last_row_terms(key, fam, h, Wk, kpl, delta, dt, DFV, DFW)
    out[7, n - 1] = -1.0
    out[18, 0] = 1.0
    rows = list(out)
    return (DFV, DFW, dict(zip(KEYS6, rows[0:6])), dict(zip(KEYS6, rows[6:12])),
            dict(zip(KEYS6, rows[12:18])), dict(zip(KEYS_SM, rows[18:25])))


# ---------------------------------------------------------------------------
# Trace species


@njit(**_jit)
def _ftr_core(xi, Vj, Wj, ujm, Xs, R, dts, DifTr, kt):
    n = xi.shape[0]
    ntr = ujm.shape[1]
    out = np.zeros((n, ntr))
    upper = np.zeros(n)
    lower = np.zeros(n)
    diag = np.zeros(n)
    sm = np.zeros(n)
    cp = np.zeros(n)
    dp = np.zeros(n)
    x = np.zeros(n)
    h = R - Xs
    t10 = ((Vj + Vj) - Wj) * Xs - Vj * R
    VmW = Vj - Wj
    VXs = Vj * Xs
    for k in range(ntr):
        ktr = kt[k]
        Difk = DifTr[k]
        nxt = 0.5 * xi[1]
        xi12 = 0.5 * xi[0] + nxt
        for i in range(1, n - 1):
            half = nxt
            nxt = 0.5 * xi[i + 1]
            xi23 = half + nxt
            h12 = xi[i] - xi[i - 1]
            h23 = xi[i + 1] - xi[i]
            Bp = ((xi23 * t10 + ((xi23 * xi23) * h) * VmW) - Difk) - VXs
            Lp = (2.0 * (h * xi23 + Xs)) * Difk
            up = -0.5 * (((1.0 / h23) * ((h23 * h) * Bp - Lp)) * dts)
            Bm = ((xi12 * t10 + ((xi12 * xi12) * h) * VmW) - Difk) - VXs
            Lm = (2.0 * (h * xi12 + Xs)) * Difk
            lo = (0.5 * dts) * (h * Bm + Lm / h12)
            vol = ((((2.0 - xi12) - xi23) * Xs + (xi23 + xi12) * R) * (h * h)) * (xi12 - xi23)
            upper[i] = up
            lower[i] = lo
            diag[i] = (0.5 * vol - up) - lo
            sm[i] = (0.5 * ujm[i, k]) * vol
            xi12 = xi23
        diag[0] = Difk - (((xi[1] - xi[0]) * h) * Vj) * (1.0 - ktr)
        upper[0] = -Difk
        diag[n - 1] = ((xi[n - 1] - xi[n - 2]) * h) * Wj + Difk
        lower[n - 1] = -Difk
        _thomas(lower, diag, upper, sm, cp, dp, x, n)
        for i in range(n):
            out[i, k] = x[i]
    return out


def functionFTr(xi, Vj, Wj, ujm, Xs, R, dts, Thj, constants):
    xh2o = float(constants["XH2O"])
    DifTr = mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    kt = mp.Kdd(Thj)
    return _ftr_core(xi, float(Vj), float(Wj), ujm, float(Xs), float(R), float(dts), DifTr, kt)


@njit(**_jit)
def _dftr_core(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, DifTr, DDifTr, kt, Dkt):
    n = xi.shape[0]
    ntr = ujm.shape[1]
    uout = np.zeros((n, ntr))
    wout = np.zeros((n, ntr))
    upper = np.zeros(n)
    lower = np.zeros(n)
    diag = np.zeros(n)
    sm = np.zeros(n)
    Dupper = np.zeros(n)
    Dlower = np.zeros(n)
    Ddiag = np.zeros(n)
    Dsm = np.zeros(n)
    apu = np.zeros(n)
    sm2 = np.zeros(n)
    cp = np.zeros(n)
    dp = np.zeros(n)
    u = np.zeros(n)
    w = np.zeros(n)
    h = R - Xs
    Dh = DR - DXs
    VmW = Vj - Wj
    DVmW = DVj - DWj
    for k in range(ntr):
        ktr = kt[k]
        Difk = DifTr[k]
        Dktr = Dkt[k]
        DDifk = DDifTr[k]
        t10 = Xs * ((Vj + Vj) - Wj) - Vj * R
        Dt10 = ((((DVj + DVj) - DWj) * Xs + ((Vj + Vj) - Wj) * DXs) - DVj * R) - Vj * DR
        nxt = 0.5 * xi[1]
        xi12 = 0.5 * xi[0] + nxt
        for i in range(1, n - 1):
            half = nxt
            nxt = 0.5 * xi[i + 1]
            xi23 = half + nxt
            h12 = xi[i] - xi[i - 1]
            h23 = xi[i + 1] - xi[i]
            s23 = xi23 * xi23
            s12 = xi12 * xi12
            Bp = ((t10 * xi23 + (h * s23) * VmW) - Difk) - Vj * Xs
            Lp = Difk * (2.0 * (h * xi23 + Xs))
            cpl = (-0.5 * dts) / h23
            up = ((h * h23) * Bp - Lp) * cpl
            DBp = ((((Dt10 * xi23 + (s23 * Dh) * VmW) + (h * s23) * DVmW) - DDifk) - DVj * Xs) - Vj * DXs
            Dup = (((DBp * (h * h23) + (h23 * Dh) * Bp) - (2.0 * (Dh * xi23 + DXs)) * Difk)
                   - (2.0 * (h * xi23 + Xs)) * DDifk) * cpl
            Bm = ((t10 * xi12 + VmW * (h * s12)) - Difk) - Vj * Xs
            Lm = Difk * (2.0 * (h * xi12 + Xs))
            lo = ((Lm + (h * h12) * Bm) * ((1.0 / h12) * dts)) * 0.5
            DBm = ((((VmW * (s12 * Dh) + Dt10 * xi12) + (h * s12) * DVmW) - DDifk) - DVj * Xs) - Vj * DXs
            Dlo = (((DBm * (h * h12) + Bm * (Dh * h12)) + (2.0 * (Dh * xi12 + DXs)) * Difk)
                   + (2.0 * (h * xi12 + Xs)) * DDifk) * ((0.5 / h12) * dts)
            rsum = R * (xi23 + xi12) + Xs * ((2.0 - xi12) - xi23)
            dxi = xi12 - xi23
            vol = (rsum * (h * h)) * dxi
            Drsum = ((2.0 - xi12) - xi23) * DXs + (xi23 + xi12) * DR
            upper[i] = up
            Dupper[i] = Dup
            lower[i] = lo
            Dlower[i] = Dlo
            diag[i] = (0.5 * vol - up) - lo
            Ddiag[i] = ((((rsum * h) * Dh) * dxi + ((0.5 * Drsum) * (h * h)) * dxi) - Dup) - Dlo
            u0 = ujm[i, k]
            sm[i] = vol * (0.5 * u0)
            Dsm[i] = (((rsum * u0) * h) * Dh) * dxi + ((((0.5 * vjm[i, k]) * rsum) * (h * h)) * dxi
                                                       + ((Drsum * (0.5 * u0)) * (h * h)) * dxi)
            xi12 = xi23
        dx0 = xi[1] - xi[0]
        q = 1.0 - ktr
        diag[0] = Difk - ((dx0 * h) * Vj) * q
        Ddiag[0] = Dktr * ((h * dx0) * Vj) + ((DDifk - ((dx0 * Dh) * Vj) * q) - q * (DVj * (h * dx0)))
        upper[0] = -Difk
        Dupper[0] = -DDifk
        dxN = xi[n - 1] - xi[n - 2]
        diag[n - 1] = (dxN * h) * Wj + Difk
        Ddiag[n - 1] = (dxN * h) * DWj + ((Dh * dxN) * Wj + DDifk)
        lower[n - 1] = -Difk
        Dlower[n - 1] = -DDifk
        _thomas(lower, diag, upper, sm, cp, dp, u, n)
        for i in range(n):
            apu[i] = Ddiag[i] * u[i]
        for i in range(n - 1):
            apu[i] = apu[i] + Dupper[i] * u[i + 1]
            apu[i + 1] = apu[i + 1] + Dlower[i + 1] * u[i]
        for i in range(n):
            sm2[i] = Dsm[i] - apu[i]
        _thomas(lower, diag, upper, sm2, cp, dp, w, n)
        for i in range(n):
            uout[i, k] = u[i]
            wout[i, k] = w[i]
    return uout, wout


def derivativeFTr(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj, alphaj, constants):
    DifTr, DDifTr, kt, Dkt = bench_peers._dftr_properties(Thj, alphaj, constants)
    return _dftr_core(xi, float(Vj), float(Wj), float(DVj), float(DWj), ujm, vjm, float(Xs),
                      float(DXs), float(R), float(DR), float(dts), DifTr, DDifTr, kt, Dkt)


def warm_up():
    """Compile every peer once on a small case (uses the on-disk cache when present)."""
    import bench_cases as bc
    mp.configure(2)
    thomas_vecteurs(*bc.thomas_args(6))
    functionF(*bc.main_args(6))
    jacobianF(*bc.jacobian_args(6))
    functionFTr(*bc.ftr_args(6, 2))
    derivativeFTr(*bc.dftr_args(6, 2))
    a = bc.thomas_args(6)
    chain_pivots(a[0], a[1], a[2])
    chain_full(*a, np.zeros(6), np.zeros(6), np.zeros(6))
    return numba.__version__
