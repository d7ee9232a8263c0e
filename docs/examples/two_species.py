"""Two trace species in a hydrous melt: Sr, rejected by the growing crystal
(Kd < 1), and Yb, taken up by it (Kd > 1).

A property set for movifront_model: choose it with
    properties = "docs/examples/two_species.py"
in a run's config (a path relative to the config file's folder, or an
absolute one), or with --set properties=docs/examples/two_species.py
(relative to the current folder).

Laws, per species:
    D(T, x) = D0 * exp(b * x) * exp(-Ea / (Rg * T))     m^2/s
    Kd(T)   = exp(A + B / T)                             crystal / melt
"""
import numpy as np

#: Gas constant, J/(mol K).
Rg = 8.314462618

#: One name per species, in the order of every returned array.
SPECIES = ("Sr", "Yb")

D0 = np.array([1.5e-4, 1.0e-5])      # m^2/s
EA = np.array([185.0e3, 205.0e3])    # J/mol
BW = np.array([0.30, 0.35])          # 1/wt%
KA = np.array([-3.10, -4.20])        # ln Kd at 1/T = 0
KB = np.array([2500.0, 7000.0])      # K


def TraceDiff(Thj, xh2o):
    """Melt diffusivities (m^2/s) at temperature Thj (K) and water xh2o (wt%)."""
    T = float(Thj)
    return D0 * np.exp(BW * float(xh2o)) * np.exp(-EA / (Rg * T))


def DTraceDiff(Thj, xh2o):
    """d TraceDiff / d Thj, m^2/(s K)."""
    T = float(Thj)
    return TraceDiff(T, xh2o) * (EA / (Rg * T * T))


def Kdd(Thj):
    """Front partition coefficients crystal/melt at Thj (K), dimensionless."""
    return np.exp(KA + KB / float(Thj))


def DKdd(Thj):
    """d Kdd / d Thj, 1/K."""
    T = float(Thj)
    return Kdd(T) * (-KB / (T * T))
