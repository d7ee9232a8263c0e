"""The shipped reference property set of the trace species (the default ``properties``).

`movifront` imports a module named ``matprops`` when it loads and calls four
functions of it from its trace kernels:

    TraceDiff(Thj, xh2o)   diffusivities of the trace species in the melt
    DTraceDiff(Thj, xh2o)  their derivatives with respect to Thj
    Kdd(Thj)               front partition coefficients (crystal / melt)
    DKdd(Thj)              their derivatives with respect to Thj

Each returns a NEW one-dimensional float64 array with one entry per species,
in the order of ``SPECIES``. A fresh array on every call matters: the
sensitivity kernel scales the ``DKdd`` result in place.

Where this module comes from. It is the property set of a run whose config
names none (``properties = "movifront_model.reference"``); a run may name
another by file path or module name instead. It also stands in for the
module ``matprops`` that the extension imports when it loads, but only when
no ``matprops`` is importable: a user's own module of that name is found
first. To write your own set, copy this file: keep the four names, the
argument order and the shape of the results.

Units.
    Thj        temperature in K.
    xh2o       water content of the melt in wt%.
    TraceDiff  diffusivity in m^2/s. The kernels divide it by
               constants["Dscale"], the model's diffusivity unit in m^2/s;
               the model measures length in micrometres and time in
               seconds, so its Dscale is 1e-12 and the kernels see um^2/s.
    Kdd        dimensionless concentration ratio crystal / melt at the
               front: below 1 the growing crystal rejects the species into
               the melt, above 1 it takes it up.

Laws (per species, parameters in ``_TABLE``):

    D(T, x)  = D0 * exp(b * x) * exp(-Ea / (Rg * T))
               Arrhenius in T; dissolved water loosens the melt and raises
               D by a factor exp(b) per wt%.
    Kd(T)    = exp(A + B / T)
               van 't Hoff form: ln Kd linear in 1/T, B > 0 makes the
               partition coefficient rise as the melt cools.

Over 950-1200 K and 1-6 wt% water the diffusivities run from about 1e-16 to
3e-11 m^2/s: fast alkalis at the top, slow heavy rare earths at the bottom.
"""
import numpy as np

#: Gas constant, J/(mol K).
Rg = 8.314462618

# name, D0 [m^2/s], Ea [J/mol], b [1/wt%], A [-], B [K]
_TABLE = (
    ("Rb", 3.0e-4, 175.0e3, 0.25, -4.60, 3000.0),
    ("Sr", 1.5e-4, 185.0e3, 0.30, -3.10, 2500.0),
    ("Ba", 8.0e-5, 190.0e3, 0.30, -3.80, 2200.0),
    ("La", 2.0e-5, 200.0e3, 0.35, -1.50, 3500.0),
    ("Yb", 1.0e-5, 205.0e3, 0.35, -4.20, 7000.0),
    ("Ni", 2.5e-4, 180.0e3, 0.20, -2.00, 3300.0),
)

#: Species names, in the order of every returned array.
SPECIES = tuple(row[0] for row in _TABLE)

_D0 = np.array([row[1] for row in _TABLE])
_EA = np.array([row[2] for row in _TABLE])
_BW = np.array([row[3] for row in _TABLE])
_KA = np.array([row[4] for row in _TABLE])
_KB = np.array([row[5] for row in _TABLE])


def TraceDiff(Thj, xh2o):
    """Melt diffusivities in m^2/s at temperature Thj (K), water xh2o (wt%)."""
    T = float(Thj)
    return _D0 * np.exp(_BW * float(xh2o)) * np.exp(-_EA / (Rg * T))


def DTraceDiff(Thj, xh2o):
    """d TraceDiff / d Thj, in m^2/(s K)."""
    T = float(Thj)
    return TraceDiff(T, xh2o) * (_EA / (Rg * T * T))


def Kdd(Thj):
    """Front partition coefficients crystal/melt at temperature Thj (K)."""
    return np.exp(_KA + _KB / float(Thj))


def DKdd(Thj):
    """d Kdd / d Thj, in 1/K."""
    T = float(Thj)
    return Kdd(T) * (-_KB / (T * T))
