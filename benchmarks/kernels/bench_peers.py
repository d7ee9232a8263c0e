"""Whole-array NumPy peers of the five kernels, with SciPy/LAPACK solves.

Each peer takes the kernel's arguments in the kernel's order and returns
results of the same form (NumPy arrays where movifront returns views). The
assembly keeps the kernels' groupings, so the assembled systems agree with
movifront to the last bit where the grouping is fixed; the LAPACK solves
pivot and round differently, so solutions agree to rounding only.

Trace peers assemble every species at once in [species, node] arrays, so
the systems of all species lie end to end in memory: the stacked variants
hand them to LAPACK as one block-diagonal system (the coupling entries at
the block edges are zero).

functionF's peer is in bench_main_system, which bench_cases imports too.
"""
import math

import numpy as np

import bench_matprops as mp
from bench_main_system import faces, functionF_numpy  # noqa: F401  (functionF_numpy: the peer of functionF)

try:
    from scipy.linalg import lapack as _lapack
    from scipy.linalg import solve_banded as _solve_banded

    HAVE_SCIPY = True
except ImportError:  # the NumPy-only rows still run
    _lapack = _solve_banded = None
    HAVE_SCIPY = False


# ---------------------------------------------------------------------------
# Tridiagonal solves


def thomas_solve_banded(lower, diago, upper, sm):
    n = sm.shape[0]
    ab = np.zeros((3, n))
    ab[0, 1:] = upper[: n - 1]
    ab[1] = diago[:n]
    ab[2, :-1] = lower[1:n]
    x = _solve_banded((1, 1), ab, sm, overwrite_ab=True, check_finite=False)
    return x, float(x @ x)


def thomas_dgtsv(lower, diago, upper, sm):
    n = sm.shape[0]
    _, _, _, x, info = _lapack.dgtsv(lower[1:n], diago[:n], upper[: n - 1], sm)
    if info:
        raise ZeroDivisionError("float division")
    return x, float(x @ x)


def _gtsv_rows(lower, diag, upper, rhs):
    """Solve each row k of [k, node] systems with its own dgtsv call; x[k, :]."""
    x = np.empty_like(rhs)
    for k in range(rhs.shape[0]):
        _, _, _, x[k], info = _lapack.dgtsv(lower[k, 1:], diag[k], upper[k, :-1], rhs[k],
                                            overwrite_dl=1, overwrite_d=1, overwrite_du=1)
        if info:
            raise ZeroDivisionError("float division")
    return x


def _banded_rows(lower, diag, upper, rhs):
    x = np.empty_like(rhs)
    n = rhs.shape[1]
    for k in range(rhs.shape[0]):
        ab = np.zeros((3, n))
        ab[0, 1:] = upper[k, :-1]
        ab[1] = diag[k]
        ab[2, :-1] = lower[k, 1:]
        x[k] = _solve_banded((1, 1), ab, rhs[k], overwrite_ab=True, check_finite=False)
    return x


def _thomas_rows(lower, diag, upper, rhs):
    """The kernels' own Thomas elimination, node by node, all species at once.

    Same operations in the same order as thomas_vecteurs, so with a
    bit-identical assembly the solutions are bit-identical too; used by the
    check (it loops over the nodes in Python, too slow to time).
    """
    n = rhs.shape[1]
    cp = np.zeros_like(rhs)
    dp = np.zeros_like(rhs)
    x = np.zeros_like(rhs)
    cp[:, 0] = upper[:, 0] / diag[:, 0]
    dp[:, 0] = rhs[:, 0] / diag[:, 0]
    for i in range(1, n - 1):
        d = diag[:, i] - lower[:, i] * cp[:, i - 1]
        cp[:, i] = upper[:, i] / d
        dp[:, i] = (rhs[:, i] - lower[:, i] * dp[:, i - 1]) / d
    x[:, n - 1] = (rhs[:, n - 1] - lower[:, n - 1] * dp[:, n - 2]) / (
        diag[:, n - 1] - lower[:, n - 1] * cp[:, n - 2])
    for i in range(n - 2, -1, -1):
        x[:, i] = dp[:, i] - cp[:, i] * x[:, i + 1]
    return x


def _gtsv_stacked(lower, diag, upper, rhs):
    """One dgtsv call for all species: the [k, node] systems end to end."""
    shape = rhs.shape
    dl = lower.ravel()[1:]   # lower[k, 0] == 0 uncouples block k from k-1
    du = upper.ravel()[:-1]  # upper[k, n-1] == 0 uncouples it from k+1
    _, _, _, x, info = _lapack.dgtsv(dl, diag.ravel(), du, rhs.ravel(),
                                     overwrite_dl=1, overwrite_d=1, overwrite_du=1, overwrite_b=1)
    if info:
        raise ZeroDivisionError("float division")
    return x.reshape(shape)


# ---------------------------------------------------------------------------
# jacobianF

KEYS6 = ("1Cm", "1Dj", "1dX", "5u", "6R", "6Xs")
KEYS_SM = ("1Cm", "1Dj", "1dX", "2ujm", "5u", "6R", "6Xs")


def jacobian_scalars(Cm, Dj, dXdt, Czirc, kpl, u1, xi0, xi1, R0, Xs0, dt):
    """DFV, DFW, the geometry and, per key, the derivatives the rows are built from.

    Returns (DFV, DFW, geo, fam) with geo = (Vk, Wk, R, Xs, h) and fam[key] =
    (dV, dW, dR, dXs, dh, dt10, dDj); absent terms are None. Keys "6R" and
    "6Xs" carry the full chain rule through t10, G and the last row.
    """
    d0, L0, cz, du = xi1 - xi0, R0 - Xs0, Cm - Czirc, u1 - Cm
    Vk = (-Dj) * du / d0 / L0 / cz
    DFV = {
        "1Cm": du * Dj / d0 / L0 / (cz * cz) + Dj / d0 / L0 / cz,
        "1Dj": (-du) / d0 / L0 / cz,
        "5u": (-Dj) / d0 / L0 / cz,
        "6R": du * Dj / d0 / (L0 * L0) / cz,
        "6Xs": du * (-Dj) / d0 / (L0 * L0) / cz,
    }
    Wk = (-dXdt) / 3 / (R0 * R0)
    DFW = {"1dX": -0.3333333333333333 / (R0 * R0), "6R": ((dXdt + dXdt) / 3) / math.pow(R0, 3.0)}
    R = R0 + dt * Wk
    Xs = Xs0 + dt * Vk
    D6RR = 1.0 + dt * DFW["6R"]
    D6RXs = dt * DFV["6R"]
    D6XsXs = 1.0 + dt * DFV["6Xs"]
    h = R - Xs
    a2 = (Vk + Vk) - Wk

    def t10_of(a):  # a key that moves Vk by a and Xs by dt*a
        return ((2.0 * a) * Xs + (dt * a2) * a) - a * R

    v6r, w6r, v6x = DFV["6R"], DFW["6R"], DFV["6Xs"]
    fam = {
        "1Cm": (DFV["1Cm"], None, None, dt * DFV["1Cm"], (-dt) * DFV["1Cm"], t10_of(DFV["1Cm"]), None),
        "1Dj": (DFV["1Dj"], None, None, dt * DFV["1Dj"], (-dt) * DFV["1Dj"], t10_of(DFV["1Dj"]), 1.0),
        "1dX": (None, DFW["1dX"], dt * DFW["1dX"], None, dt * DFW["1dX"],
                (-DFW["1dX"]) * Xs - (dt * Vk) * DFW["1dX"], None),
        "5u": (DFV["5u"], None, None, dt * DFV["5u"], (-dt) * DFV["5u"], t10_of(DFV["5u"]), None),
        "6R": (v6r, w6r, D6RR, D6RXs, D6RR - D6RXs,
               (((2.0 * v6r - w6r) * Xs + a2 * D6RXs) - v6r * R) - Vk * D6RR, None),
        "6Xs": (v6x, None, None, D6XsXs, -D6XsXs, ((2.0 * v6x) * Xs + a2 * D6XsXs) - v6x * R, None),
    }
    return DFV, DFW, (Vk, Wk, R, Xs, h), fam


def last_row_terms(key, fam, h, Wk, kpl, delta, dt, DFV, DFW):
    """DFAdiago[key][n-1]: dh*delta*Wk*(1 - kpl) + delta*h*dW*(1 - kpl) + dDj."""
    q = 1.0 - kpl
    if key == "1Cm" or key == "5u":
        return ((((-dt) * DFV[key]) * delta) * Wk) * q
    if key == "1Dj":
        return 1.0 - (((dt * DFV["1Dj"]) * delta) * Wk) * q
    if key == "1dX":
        return (((delta * dt) * DFW["1dX"]) * Wk) * q + ((delta * h) * DFW["1dX"]) * q
    if key == "6R":
        return ((delta * fam["6R"][4]) * Wk) * q + ((delta * h) * DFW["6R"]) * q
    return (((-delta) * fam["6Xs"][3]) * Wk) * q  # "6Xs"


def _nz(x):
    return 0.0 if x is None else x


def jacobianF_numpy(gamma, ujm, V, W, u, R0, Xs0, xi, dt, constants):
    xi = np.asarray(xi)
    n = xi.shape[0]
    DFAupper = {k: np.zeros(n) for k in KEYS6}
    DFAlower = {k: np.zeros(n) for k in KEYS6}
    DFAdiago = {k: np.zeros(n) for k in KEYS6}
    DFsm = {k: np.zeros(n) for k in KEYS_SM}
    Cm, Dj, dXdt = float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    Czirc, kpl = float(constants["Czirc"]), float(constants["kpl"])
    DFV, DFW, (Vk, Wk, R, Xs, h), fam = jacobian_scalars(
        Cm, Dj, dXdt, Czirc, kpl, float(u[1]), float(xi[0]), float(xi[1]), R0, Xs0, dt)
    DFsm["1Cm"][0] = 1.0
    t10 = ((Vk + Vk) - Wk) * Xs - Vk * R
    if n > 2:
        f = faces(xi)
        xi23, xi12 = f[1:], f[:-1]
        h23 = xi[2:] - xi[1:-1]
        h12 = xi[1:-1] - xi[:-2]
        VmW, VXs = Vk - Wk, Vk * Xs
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
        hh = h * h
        hh23, hh12 = h * h23, h * h12
        gx, sx = (2.0 - xi12) - xi23, xi23 + xi12
        hG2 = h * (G + G)
        uh = 0.5 * ujm[1 : n - 1]
        for key in KEYS6:
            dV, dW, dR, dXs, dh, dt10, dDj = fam[key]
            dVW = _nz(dV) - _nz(dW)
            dAp = ((dt10 * xi23 + s23 * (dh * VmW + h * dVW)) - _nz(dDj)) - _nz(dV) * Xs - Vk * _nz(dXs)
            dAm = ((dt10 * xi12 + s12 * (dh * VmW + h * dVW)) - _nz(dDj)) - _nz(dV) * Xs - Vk * _nz(dXs)
            up = cp * (((dh * h23 * Ap + hh23 * dAp) - 2.0 * (dh * xi23 + _nz(dXs)) * Dj)
                       - _nz(dDj) * 2.0 * rp)
            lo = cm * (((dh * h12 * Am + hh12 * dAm) + 2.0 * (dh * xi12 + _nz(dXs)) * Dj)
                       + _nz(dDj) * 2.0 * rm)
            dG = _nz(dXs) * gx + _nz(dR) * sx
            a = (dG * hh) * dxi
            b = (dh * hG2) * dxi
            DFAupper[key][1:-1] = up
            DFAlower[key][1:-1] = lo
            DFAdiago[key][1:-1] = ((0.5 * a + 0.5 * b) - up) - lo
            DFsm[key][1:-1] = uh * (a + b)
        DFsm["2ujm"][1:-1] = 0.5 * ((G * hh) * dxi)
    delta = float(xi[-1] - xi[-2])
    for key in KEYS6:
        DFAdiago[key][n - 1] = last_row_terms(key, fam, h, Wk, kpl, delta, dt, DFV, DFW)
    DFAlower["1Dj"][n - 1] = -1.0
    return DFV, DFW, DFAupper, DFAlower, DFAdiago, DFsm


# ---------------------------------------------------------------------------
# Trace species


def _tracefaces(xi):
    f = faces(xi)
    return f[1:], f[:-1]  # xi23, xi12 of the interior nodes


def ftr_assemble(xi, Vj, Wj, ujm, Xs, R, dts, DifTr, kt):
    """The step systems of all species as [species, node] arrays."""
    xi = np.asarray(xi)
    n = xi.shape[0]
    ntr = ujm.shape[1]
    D = np.asarray(DifTr)[:ntr, None]
    ktr = np.asarray(kt)[:ntr]
    h = R - Xs
    t10 = ((Vj + Vj) - Wj) * Xs - Vj * R
    upper, lower, diag, sm = (np.zeros((ntr, n)) for _ in range(4))
    if n > 2:
        xi23, xi12 = _tracefaces(xi)
        h23 = xi[2:] - xi[1:-1]
        h12 = xi[1:-1] - xi[:-2]
        VmW, VXs = Vj - Wj, Vj * Xs
        ap = xi23 * t10 + ((xi23 * xi23) * h) * VmW
        am = xi12 * t10 + ((xi12 * xi12) * h) * VmW
        Bp = (ap - D) - VXs
        Lp = (2.0 * (h * xi23 + Xs)) * D
        up = -0.5 * (((1.0 / h23) * ((h23 * h) * Bp - Lp)) * dts)
        Bm = (am - D) - VXs
        Lm = (2.0 * (h * xi12 + Xs)) * D
        lo = (0.5 * dts) * (h * Bm + Lm / h12)
        vol = ((((2.0 - xi12) - xi23) * Xs + (xi23 + xi12) * R) * (h * h)) * (xi12 - xi23)
        upper[:, 1:-1] = up
        lower[:, 1:-1] = lo
        diag[:, 1:-1] = (0.5 * vol - up) - lo
        sm[:, 1:-1] = (0.5 * ujm[1 : n - 1, :ntr].T) * vol
    Dk = D[:, 0]
    diag[:, 0] = Dk - (((xi[1] - xi[0]) * h) * Vj) * (1.0 - ktr)
    upper[:, 0] = -Dk
    diag[:, n - 1] = ((xi[n - 1] - xi[n - 2]) * h) * Wj + Dk
    lower[:, n - 1] = -Dk
    return lower, diag, upper, sm


def _ftr_numpy(solve):
    def functionFTr(xi, Vj, Wj, ujm, Xs, R, dts, Thj, constants):
        xh2o = float(constants["XH2O"])
        DifTr = mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
        kt = mp.Kdd(Thj)
        lower, diag, upper, sm = ftr_assemble(xi, Vj, Wj, ujm, Xs, R, dts, DifTr, kt)
        x = solve(lower, diag, upper, sm)
        return np.ascontiguousarray(x.T)
    return functionFTr


functionFTr_gtsv = _ftr_numpy(_gtsv_rows)
functionFTr_banded = _ftr_numpy(_banded_rows)
functionFTr_gtsv_stacked = _ftr_numpy(_gtsv_stacked)
functionFTr_thomas = _ftr_numpy(_thomas_rows)


def dftr_assemble(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts,
                  DifTr, DDifTr, kt, Dkt):
    """Step system and its derivative for all species, [species, node] arrays."""
    xi = np.asarray(xi)
    n = xi.shape[0]
    ntr = ujm.shape[1]
    D = np.asarray(DifTr)[:ntr, None]
    DD = np.asarray(DDifTr)[:ntr, None]
    ktr = np.asarray(kt)[:ntr]
    Dktr = np.asarray(Dkt)[:ntr]
    h = R - Xs
    Dh = DR - DXs
    t10 = Xs * ((Vj + Vj) - Wj) - Vj * R
    Dt10 = ((((DVj + DVj) - DWj) * Xs + ((Vj + Vj) - Wj) * DXs) - DVj * R) - Vj * DR
    arrays = [np.zeros((ntr, n)) for _ in range(8)]
    upper, lower, diag, sm, Dupper, Dlower, Ddiag, Dsm = arrays
    if n > 2:
        xi23, xi12 = _tracefaces(xi)
        h23 = xi[2:] - xi[1:-1]
        h12 = xi[1:-1] - xi[:-2]
        VmW, DVmW, VXs, DVXs, VDXs = Vj - Wj, DVj - DWj, Vj * Xs, DVj * Xs, Vj * DXs
        s23, s12 = xi23 * xi23, xi12 * xi12
        r23 = 2.0 * (h * xi23 + Xs)
        r12 = 2.0 * (h * xi12 + Xs)
        dr23 = 2.0 * (Dh * xi23 + DXs)
        dr12 = 2.0 * (Dh * xi12 + DXs)
        cp = (-0.5 * dts) / h23
        cm = (0.5 / h12) * dts
        hh23, hh12 = h * h23, h * h12
        Bp = ((t10 * xi23 + (h * s23) * VmW) - D) - VXs
        Lp = D * r23
        up = (hh23 * Bp - Lp) * cp
        DBp = ((((Dt10 * xi23 + (s23 * Dh) * VmW) + (h * s23) * DVmW) - DD) - DVXs) - VDXs
        Dup = (((DBp * hh23 + (h23 * Dh) * Bp) - dr23 * D) - r23 * DD) * cp
        Bm = ((t10 * xi12 + VmW * (h * s12)) - D) - VXs
        Lm = D * r12
        lo = ((Lm + hh12 * Bm) * ((1.0 / h12) * dts)) * 0.5
        DBm = ((((VmW * (s12 * Dh) + Dt10 * xi12) + (h * s12) * DVmW) - DD) - DVXs) - VDXs
        Dlo = (((DBm * hh12 + Bm * (Dh * h12)) + dr12 * D) + r12 * DD) * cm
        rsum = R * (xi23 + xi12) + Xs * ((2.0 - xi12) - xi23)
        dxi = xi12 - xi23
        vol = (rsum * (h * h)) * dxi
        Drsum = ((2.0 - xi12) - xi23) * DXs + (xi23 + xi12) * DR
        u0 = ujm[1 : n - 1, :ntr].T
        v0 = vjm[1 : n - 1, :ntr].T
        upper[:, 1:-1] = up
        Dupper[:, 1:-1] = Dup
        lower[:, 1:-1] = lo
        Dlower[:, 1:-1] = Dlo
        diag[:, 1:-1] = (0.5 * vol - up) - lo
        Ddiag[:, 1:-1] = (((((rsum * h) * Dh) * dxi + ((0.5 * Drsum) * (h * h)) * dxi) - Dup) - Dlo)
        sm[:, 1:-1] = vol * (0.5 * u0)
        Dsm[:, 1:-1] = ((((rsum * u0) * h) * Dh) * dxi
                        + ((((0.5 * v0) * rsum) * (h * h)) * dxi + ((Drsum * (0.5 * u0)) * (h * h)) * dxi))
    Dk, DDk = D[:, 0], DD[:, 0]
    dx0 = xi[1] - xi[0]
    q = 1.0 - ktr
    diag[:, 0] = Dk - ((dx0 * h) * Vj) * q
    Ddiag[:, 0] = Dktr * ((h * dx0) * Vj) + ((DDk - ((dx0 * Dh) * Vj) * q) - q * (DVj * (h * dx0)))
    upper[:, 0] = -Dk
    Dupper[:, 0] = -DDk
    dxN = xi[n - 1] - xi[n - 2]
    diag[:, n - 1] = (dxN * h) * Wj + Dk
    Ddiag[:, n - 1] = (dxN * h) * DWj + ((Dh * dxN) * Wj + DDk)
    lower[:, n - 1] = -Dk
    Dlower[:, n - 1] = -DDk
    return lower, diag, upper, sm, Dlower, Ddiag, Dupper, Dsm


def aprime_u(Dlower, Ddiag, Dupper, u):
    """A'*u in the kernel's order of additions: (Ddiag*u[i] + Dlower*u[i-1]) + Dupper*u[i+1].

    The kernel's sweep adds Dlower[i]*u[i-1] to entry i one step before it adds
    Dupper[i]*u[i+1].
    """
    a = Ddiag * u
    a[:, 1:] += Dlower[:, 1:] * u[:, :-1]
    a[:, :-1] += Dupper[:, :-1] * u[:, 1:]
    return a


def _dftr_properties(Thj, alphaj, constants):
    xh2o = float(constants["XH2O"])
    DifTr = mp.TraceDiff(Thj, xh2o) / constants["Dscale"]
    DDifTr = (mp.DTraceDiff(Thj, xh2o) / constants["Dscale"]) * alphaj
    kt = mp.Kdd(Thj)
    Dkt = mp.DKdd(Thj) * alphaj  # a new array: the property result is left as it came
    return DifTr, DDifTr, kt, Dkt


def _dftr_numpy(solve_two):
    def derivativeFTr(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj, alphaj, constants):
        props = _dftr_properties(Thj, alphaj, constants)
        lower, diag, upper, sm, Dlower, Ddiag, Dupper, Dsm = dftr_assemble(
            xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, *props)
        u, w = solve_two(lower, diag, upper, sm, lambda u: Dsm - aprime_u(Dlower, Ddiag, Dupper, u))
        return np.ascontiguousarray(u.T), np.ascontiguousarray(w.T)
    return derivativeFTr


def _two_rows(rows):
    def solve_two(lower, diag, upper, sm, rhs2):
        # each row solve overwrites its inputs, so the second solve gets copies
        u = rows(lower.copy(), diag.copy(), upper.copy(), sm)
        return u, rows(lower, diag, upper, rhs2(u))
    return solve_two


def _two_stacked_gttrf(lower, diag, upper, sm, rhs2):
    """Factor the stacked block-diagonal system once, solve it twice."""
    shape = sm.shape
    dl, d, du, du2, ipiv, info = _lapack.dgttrf(lower.ravel()[1:], diag.ravel(), upper.ravel()[:-1],
                                                overwrite_dl=1, overwrite_d=1, overwrite_du=1)
    if info:
        raise ZeroDivisionError("float division")
    u, _ = _lapack.dgttrs(dl, d, du, du2, ipiv, sm.ravel(), overwrite_b=1)
    u = u.reshape(shape)
    w, _ = _lapack.dgttrs(dl, d, du, du2, ipiv, rhs2(u).ravel(), overwrite_b=1)
    return u, w.reshape(shape)


derivativeFTr_gtsv = _dftr_numpy(_two_rows(_gtsv_rows))
derivativeFTr_banded = _dftr_numpy(_two_rows(_banded_rows))
derivativeFTr_lapack_stacked = _dftr_numpy(_two_stacked_gttrf)
derivativeFTr_thomas = _dftr_numpy(_two_rows(_thomas_rows))


# ---------------------------------------------------------------------------
# Self-consistency of the peers, independent of movifront


def self_check():
    """Central differences of the peers' own steps against their derivatives.

    jacobianF_numpy against differences of functionF_numpy for all seven keys,
    derivativeFTr_lapack_stacked against differences of functionFTr along the
    direction the derivative arguments give. Returns a list of failures.
    """
    import bench_cases as bc

    failures = []
    n, eps = 9, 1e-6
    gamma, ujm, u, R0, Xs0, xi, dt, c = bc.main_args(n)
    DFV, DFW, U, L, D, S = jacobianF_numpy(gamma, ujm, 0.0, 0.0, u, R0, Xs0, xi, dt, c)

    def step(key, e):
        g, uu, uj, r0, xs0 = dict(gamma), u.copy(), ujm.copy(), R0, Xs0
        if key in ("1Cm", "1Dj", "1dX"):
            g[{"1Cm": "Cm", "1Dj": "Dj", "1dX": "dXdt"}[key]] += e
        elif key == "5u":
            uu[1] += e
        elif key == "6R":
            r0 += e
        elif key == "6Xs":
            xs0 += e
        else:
            uj += e
        return functionF_numpy(g, uj, uu, r0, xs0, xi, dt, c)

    for key in KEYS_SM:
        fd = [(np.asarray(a) - np.asarray(b)) / (2 * eps) for a, b in zip(step(key, eps), step(key, -eps))]
        pairs = [(DFV.get(key), fd[0]), (DFW.get(key), fd[1]), (U.get(key), fd[2]),
                 (L.get(key), fd[3]), (D.get(key), fd[4]), (S.get(key), fd[5])]
        for got, want in pairs:
            if got is None:
                continue
            scale = max(float(np.max(np.abs(got))), 1e-12)
            if float(np.max(np.abs(np.asarray(got) - want))) > 1e-5 * scale:
                failures.append(f"jacobianF_numpy {key}")
    if not HAVE_SCIPY:
        return failures
    ntr = 3
    mp.configure(ntr)
    (xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts, Thj, alphaj, c) = bc.dftr_args(n, ntr)
    u0, w0 = derivativeFTr_lapack_stacked(xi, Vj, Wj, DVj, DWj, ujm, vjm, Xs, DXs, R, DR, dts,
                                          Thj, alphaj, c)

    def ftr(e):
        return functionFTr_gtsv_stacked(xi, Vj + e * DVj, Wj + e * DWj, ujm + e * vjm, Xs + e * DXs,
                                        R + e * DR, dts, Thj + e * alphaj, c)

    fd = (ftr(eps) - ftr(-eps)) / (2 * eps)
    if np.max(np.abs(fd - w0)) > 1e-6 * np.max(np.abs(w0)) or np.max(np.abs(u0 - ftr(0.0))) > 1e-14:
        failures.append("derivativeFTr_lapack_stacked")
    return failures
