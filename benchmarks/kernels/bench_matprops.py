"""Property module used by the benchmarks.

movifront imports `matprops` at load and its trace kernels call the four
functions below once per call. These return new float64 arrays of `NTR`
entries (one per trace species) made by one or two whole-array operations, so
they cost about what a light property module costs. Call `configure(ntr)`
before a case with ntr species.

The coefficients follow an Arrhenius-like law in Thj:
    TraceDiff = D0 * xh2o * exp(-E / Thj)        DTraceDiff = TraceDiff * E / Thj**2
    Kdd       = K0 * Thj / (Thj + T0)            DKdd       = K0 * T0 / (Thj + T0)**2
with per-species D0, E, K0 spread over plausible ranges (0 < Kdd < 1).
"""
import math

import numpy as np

NTR = 0
_D0 = np.zeros(0)
_E = np.zeros(0)
_K0 = np.zeros(0)
_T0 = 800.0


def configure(ntr):
    """Set the number of species the four functions return coefficients for."""
    global NTR, _D0, _E, _K0
    NTR = int(ntr)
    k = np.arange(NTR, dtype=np.float64)
    _D0 = 1.0 + 0.1 * k
    _E = 900.0 + 35.0 * k
    _K0 = 0.05 + 0.9 * (k + 0.5) / max(NTR, 1)


configure(1)


def TraceDiff(Thj, xh2o):
    return (_D0 * xh2o) * np.exp(_E * (-1.0 / Thj))


def DTraceDiff(Thj, xh2o):
    return (_D0 * (xh2o / (Thj * Thj))) * (_E * np.exp(_E * (-1.0 / Thj)))


def Kdd(Thj):
    return _K0 * (Thj / (Thj + _T0))


def DKdd(Thj):
    return _K0 * (_T0 / ((Thj + _T0) * (Thj + _T0)))


def _self_check():
    """The derivatives are those of the values (central differences)."""
    T, x, eps = 1200.0, 0.03, 1e-3
    fd = (TraceDiff(T + eps, x) - TraceDiff(T - eps, x)) / (2 * eps)
    assert np.allclose(fd, DTraceDiff(T, x), rtol=1e-6)
    fd = (Kdd(T + eps) - Kdd(T - eps)) / (2 * eps)
    assert np.allclose(fd, DKdd(T), rtol=1e-6)
    return math.isfinite(float(np.sum(fd)))
