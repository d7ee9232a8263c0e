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

#: Names of the laws' parameters of each species: the parameter "Rb.D0" is
#: the D0 of species Rb (config key species.Rb.D0).
LAW_PARAMETERS = ("D0", "Ea", "b", "A", "B")
_UNITS = {"D0": "m^2/s", "Ea": "J/mol", "b": "1/wt%", "A": "1", "B": "K"}
_DOCS = {"D0": "diffusivity prefactor", "Ea": "activation energy of the diffusivity",
         "b": "water factor of the diffusivity", "A": "constant of ln Kd", "B": "slope of ln Kd in 1/T"}
_POSITIVE = {"D0": True, "Ea": False, "b": False, "A": False, "B": False}


class Laws:
    """The four functions for one table of law parameters.

    Besides the four functions and SPECIES, a Laws object carries the
    property set's named parameters: PARAMETERS maps each name to its
    value here, PARAMETER_INFO to (unit, doc, lower bound or None),
    with_parameters(values) gives the Laws with some of them changed and
    parameter_derivatives(name, Thj, xh2o) the derivatives of TraceDiff
    and Kdd with respect to one of them.
    """

    def __init__(self, table):
        self.SPECIES = tuple(row[0] for row in table)
        self._table = tuple(tuple(row) for row in table)
        self._D0, self._EA, self._BW, self._KA, self._KB = (
            np.array([row[j] for row in table], dtype=float) for j in range(1, 6))
        self.PARAMETERS = {"%s.%s" % (row[0], p): float(row[j + 1]) for row in table
                           for j, p in enumerate(LAW_PARAMETERS)}
        self.PARAMETER_INFO = {"%s.%s" % (s, p): (_UNITS[p], "%s of %s" % (_DOCS[p], s),
                                                  0.0 if _POSITIVE[p] else None)
                               for s in self.SPECIES for p in LAW_PARAMETERS}

    def TraceDiff(self, Thj, xh2o):
        """Melt diffusivities in m^2/s at temperature Thj (K), water xh2o (wt%)."""
        T = float(Thj)
        return self._D0 * np.exp(self._BW * float(xh2o)) * np.exp(-self._EA / (Rg * T))

    def DTraceDiff(self, Thj, xh2o):
        """d TraceDiff / d Thj, in m^2/(s K)."""
        T = float(Thj)
        return self.TraceDiff(T, xh2o) * (self._EA / (Rg * T * T))

    def Kdd(self, Thj):
        """Front partition coefficients crystal/melt at temperature Thj (K)."""
        return np.exp(self._KA + self._KB / float(Thj))

    def DKdd(self, Thj):
        """d Kdd / d Thj, in 1/K."""
        T = float(Thj)
        return self.Kdd(T) * (-self._KB / (T * T))

    def with_parameters(self, values):
        """The Laws with the named parameters ({"Rb.D0": 2e-4, ...}) set."""
        rows = [list(row) for row in self._table]
        for name, value in values.items():
            if name not in self.PARAMETERS:
                raise KeyError(name)
            species, law = name.split(".")
            rows[self.SPECIES.index(species)][1 + LAW_PARAMETERS.index(law)] = float(value)
        return Laws(rows)

    def parameter_derivatives(self, name, Thj, xh2o):
        """(d TraceDiff / d p, d Kdd / d p) at Thj, xh2o for the parameter p named."""
        species, law = name.split(".")
        k = self.SPECIES.index(species)
        T, x = float(Thj), float(xh2o)
        dD, dK = np.zeros(len(self.SPECIES)), np.zeros(len(self.SPECIES))
        if law in ("D0", "Ea", "b"):
            D = self.TraceDiff(T, x)[k]
            dD[k] = {"D0": D / self._D0[k], "Ea": -D / (Rg * T), "b": D * x}[law]
        else:
            K = self.Kdd(T)[k]
            dK[k] = K if law == "A" else K / T
        return dD, dK


_LAWS = Laws(_TABLE)

#: Species names, in the order of every returned array.
SPECIES = _LAWS.SPECIES
PARAMETERS = _LAWS.PARAMETERS
PARAMETER_INFO = _LAWS.PARAMETER_INFO
TraceDiff = _LAWS.TraceDiff
DTraceDiff = _LAWS.DTraceDiff
Kdd = _LAWS.Kdd
DKdd = _LAWS.DKdd
with_parameters = _LAWS.with_parameters
parameter_derivatives = _LAWS.parameter_derivatives
