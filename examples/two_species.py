"""A property set of two trace species, for ``properties = "examples/two_species.py"``.

The four functions return one value per species, in the order of SPECIES, as
new float64 arrays: diffusivities in m^2/s (Arrhenius, faster with water),
their temperature derivatives, and front partition coefficients crystal/melt
(ln Kd linear in 1/T) with theirs. Copy it to write your own.
"""
import numpy as np

SPECIES = ("Sr", "Yb")

Rg = 8.314462618                   # J/(mol K)
D0 = np.array([1.5e-4, 1.0e-5])    # m^2/s
EA = np.array([185.0e3, 205.0e3])  # J/mol
BW = np.array([0.30, 0.35])        # 1/wt%
KA = np.array([-3.10, -4.20])
KB = np.array([2500.0, 7000.0])    # K


def TraceDiff(Thj, xh2o):
    """Melt diffusivities, m^2/s, at Thj (K) and water xh2o (wt%)."""
    return D0 * np.exp(BW * float(xh2o)) * np.exp(-EA / (Rg * float(Thj)))


def DTraceDiff(Thj, xh2o):
    """d TraceDiff / d Thj, m^2/(s K)."""
    T = float(Thj)
    return TraceDiff(T, xh2o) * (EA / (Rg * T * T))


def Kdd(Thj):
    """Front partition coefficients crystal/melt at Thj (K)."""
    return np.exp(KA + KB / float(Thj))


def DKdd(Thj):
    """d Kdd / d Thj, 1/K."""
    T = float(Thj)
    return Kdd(T) * (-KB / (T * T))
