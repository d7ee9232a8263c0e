"""functionF's whole-array NumPy peer: the main species' step system.

Its own module because both the peers (bench_peers, which times it and checks
jacobianF_numpy against its differences) and the cases (bench_cases, whose
thomas_vecteurs case is this system) need it; neither imports the other for it.
The assembly keeps the kernel's groupings, so it agrees with movifront's
functionF to the last bit.
"""
import numpy as np


def faces(xi):
    """f[i] = 0.5*xi[i] + 0.5*xi[i+1], i = 0 .. n-2: xiplus[i] and ximoins[i+1]."""
    half = 0.5 * xi
    return half[:-1] + half[1:]


def _velocities(Cm, Dj, dXdt, Czirc, u1, xi, R0, Xs0):
    Vk = (-Dj) * (u1 - Cm) / (xi[1] - xi[0]) / (R0 - Xs0) / (Cm - Czirc)
    Wk = (-dXdt) / 3 / (R0 * R0)
    return float(Vk), float(Wk)


def functionF_numpy(gamma, ujm, u, R0, Xs0, xi, dt, constants):
    Cm, Dj, dXdt = float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    Czirc, kpl = float(constants["Czirc"]), float(constants["kpl"])
    xi = np.asarray(xi)
    n = xi.shape[0]
    f = faces(xi)
    Vk, Wk = _velocities(Cm, Dj, dXdt, Czirc, float(u[1]), xi, R0, Xs0)
    R = R0 + dt * Wk
    Xs = Xs0 + dt * Vk
    h = R - Xs
    upper, lower, diagonal, sm = np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n)
    diagonal[0] = 1.0
    sm[0] = Cm
    t10 = ((Vk + Vk) - Wk) * Xs - Vk * R
    if n > 2:
        xi23, xi12 = f[1:], f[:-1]
        h23 = xi[2:] - xi[1:-1]
        h12 = xi[1:-1] - xi[:-2]
        VmW, VXs = Vk - Wk, Vk * Xs
        Ap = ((xi23 * t10 + ((xi23 * xi23) * h) * VmW) - Dj) - VXs
        up = (-0.5 * dt) * (h * Ap - ((2.0 * (xi23 * h + Xs)) * Dj) / h23)
        Am = ((xi12 * t10 + ((xi12 * xi12) * h) * VmW) - Dj) - VXs
        lo = (0.5 * dt) * (h * Am + ((2.0 * (xi12 * h + Xs)) * Dj) / h12)
        G = ((2.0 - xi12) - xi23) * Xs + R * (xi12 + xi23)
        dxi = xi12 - xi23
        vol = (G * (h * h)) * dxi
        upper[1:-1] = up
        lower[1:-1] = lo
        diagonal[1:-1] = (0.5 * vol - up) - lo
        sm[1:-1] = (((0.5 * ujm[1 : n - 1]) * G) * (h * h)) * dxi
    diagonal[n - 1] = (((xi[n - 1] - xi[n - 2]) * h) * Wk) * (1.0 - kpl) + Dj
    lower[n - 1] = -Dj
    return Vk, Wk, upper, lower, diagonal, sm
