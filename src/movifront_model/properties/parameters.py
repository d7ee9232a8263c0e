"""Sensitivity parameters beyond the step coefficients' own table.

What parameters may move besides the steps' Cm, Dj, dXdt, temperature and
the initial state (problem.sensitivity.PARAMETERS):

* the trace species' laws directly, not through the temperature: the
  property set's own named parameters (config keys ``species.NAME``, e.g.
  ``species.Rb.D0``), and every step's diffusivities when the steps
  stretch (``species_derivatives``);
* through them the trace step's tangent, which derivativeFTr forms from the
  property set's DTraceDiff and DKdd times alphaj. Its formulas are linear
  in all the derivative inputs together (DVj, DWj, DXs, DR, vjm and the
  products alphaj * DTraceDiff, alphaj * DKdd), so a property set standing
  in for the run's one during that call, whose DTraceDiff and DKdd return
  the whole derivatives along the parameter, alpha * dD/dT + dD/dp and
  alpha * dK/dT + dK/dp, called with alphaj = 1, gives the exact tangent
  (``TangentLaws``); and the seed's composition, when it follows Kd at the
  first temperature (``seed_tangent``).

A property set supports named parameters when its module has
``PARAMETERS`` (name -> value), ``with_parameters(values)`` (the set with
some of them changed: an object with the four functions and ``SPECIES``)
and ``parameter_derivatives(name, Thj, xh2o)`` (the derivatives of
TraceDiff and Kdd with respect to one of them, two arrays of one entry per
species); ``PARAMETER_INFO`` (name -> (unit, doc, lower bound or None)) is
optional. A set without them runs as before; its parameters are refused.
"""

import numpy as np

from ..config import SCHEMA, SPECIES_PREFIX, is_node_key, is_species_key
from ..errors import ConfigError
from . import PropertySet, load

PROTOCOL = ("PARAMETERS", "with_parameters", "parameter_derivatives")


def supports_parameters(pset):
    """Whether the property set declares named parameters."""
    m = pset.module
    return isinstance(getattr(m, "PARAMETERS", None), dict) and callable(getattr(m, "with_parameters", None)) \
        and callable(getattr(m, "parameter_derivatives", None))


def set_parameter(pset, key):
    """The set's parameter name of a species.NAME config key, refused clearly when it has none."""
    name = key[len(SPECIES_PREFIX):]
    if not supports_parameters(pset):
        raise ConfigError("%s: the property set %s declares no named parameters (a set supports them with %s; "
                          "see docs/fitting.md)" % (key, pset.name, ", ".join(PROTOCOL)))
    if name not in pset.module.PARAMETERS:
        names = list(pset.module.PARAMETERS)
        shown = ", ".join(SPECIES_PREFIX + n for n in names[:12]) + (", ..." if len(names) > 12 else "")
        raise ConfigError("%s: the property set %s has no parameter %s (it has: %s)" % (key, pset.name, name, shown))
    return name


def configured(pset, cfg):
    """The property set with the config's species.NAME values set (the set itself when none)."""
    values = cfg.species_parameters()
    for key in cfg["sensitivity.parameters"]:
        if is_species_key(key):
            set_parameter(pset, key)
    if not values:
        return pset
    named = {set_parameter(pset, k): v for k, v in values.items()}
    out = PropertySet(pset.name, pset.module.with_parameters(named))
    out.source_hash = pset.source_hash
    return out


def value_of(cfg, key, pset=None):
    """A numeric field's value; a species.NAME key not set in the config has the set's own value."""
    if is_species_key(key) and cfg.get(key) is None:
        if pset is None:
            pset = load(cfg["properties"])
        name = set_parameter(pset, key)   # refuses a set without named parameters first
        return float(pset.module.PARAMETERS[name])
    return cfg[key]


def field_range(cfg, key, pset=None):
    """(lowest, highest) value a fit may move a numeric field to, None where
    open: the field's fit_bounds (the values the quantity can take at all),
    or its range."""
    if is_species_key(key):
        if pset is None:
            pset = load(cfg["properties"])
        info = getattr(pset.module, "PARAMETER_INFO", {}) or {}
        entry = info.get(set_parameter(pset, key))
        return (entry[2] if entry else None), None
    if is_node_key(key):
        # A node's temperature is positive; its time is bounded by its
        # neighbours', which move too: a trial value past one is refused.
        return (0.0, None) if key.endswith(".T") else (None, None)
    f = SCHEMA.get(key)
    if f is None:
        raise ConfigError("%s: no such config field" % key)
    return f.fit_bounds if f.fit_bounds is not None else (f.lo, f.hi)


def species_derivatives(pset, parameters, table, dtime, ntr):
    """Per parameter: the direct derivatives of the trace diffusivities (m^2/s)
    and partition coefficients along it at every step (steps x species), or
    None where the parameter moves neither directly."""
    dD, dK = [], []
    for p, key in enumerate(parameters):
        stretch = dtime is not None and np.any(dtime[p] != 0.0)
        if not (is_species_key(key) or stretch):
            dD.append(None)
            dK.append(None)
            continue
        d = np.zeros((len(table.T), ntr))
        k = np.zeros((len(table.T), ntr))
        if is_species_key(key):
            name = set_parameter(pset, key)
            # Once per distinct step temperature (a hold repeats one for many steps).
            temps, which = np.unique(table.T, return_inverse=True)
            dT, kT = np.empty((len(temps), ntr)), np.empty((len(temps), ntr))
            for i, T in enumerate(temps):
                a, b = pset.module.parameter_derivatives(name, T, table.water)
                dT[i], kT[i] = np.asarray(a, dtype=float)[:ntr], np.asarray(b, dtype=float)[:ntr]
            d[:], k[:] = dT[which.ravel()], kT[which.ravel()]
        if stretch:
            # A longer step is, to the trace step, the same step with every
            # rate (diffusivities and velocities) scaled up by that fraction.
            for j, T in enumerate(table.T):
                d[j] += dtime[p, j] * np.asarray(pset.TraceDiff(T, table.water), dtype=float)[:ntr]
        dD.append(d)
        dK.append(k)
    return dD, dK


class StepLaws:
    """The run's property set at one step's temperature and water, each of
    the four functions called once and handed out as fresh copies: the trace
    step's calls for every parameter of the step ask the same four things."""

    def __init__(self, base, Thj, xh2o):
        self._base = base
        self._key = (float(Thj), float(xh2o))
        T, x = self._key
        self._D = np.array(base.TraceDiff(T, x), dtype=float)
        self._dD = np.array(base.DTraceDiff(T, x), dtype=float)
        self._K = np.array(base.Kdd(T), dtype=float)
        self._dK = np.array(base.DKdd(T), dtype=float)
        self.SPECIES = getattr(base, "SPECIES", None)

    def _same(self, Thj, xh2o=None):
        return float(Thj) == self._key[0] and (xh2o is None or float(xh2o) == self._key[1])

    def TraceDiff(self, Thj, xh2o):
        return self._D.copy() if self._same(Thj, xh2o) else self._base.TraceDiff(Thj, xh2o)

    def DTraceDiff(self, Thj, xh2o):
        return self._dD.copy() if self._same(Thj, xh2o) else self._base.DTraceDiff(Thj, xh2o)

    def Kdd(self, Thj):
        return self._K.copy() if self._same(Thj) else self._base.Kdd(Thj)

    def DKdd(self, Thj):
        return self._dK.copy() if self._same(Thj) else self._base.DKdd(Thj)


class TangentLaws:
    """The run's property set for one derivativeFTr call along one parameter.

    TraceDiff and Kdd are the set's; DTraceDiff and DKdd return the whole
    derivatives along the parameter: alpha times the set's temperature
    derivatives plus the direct ones. The call is made with alphaj = 1.
    """

    def __init__(self, base, alpha, dD, dK):
        self._base = base
        self._alpha = float(alpha)
        self._dD = dD
        self._dK = dK
        self.SPECIES = getattr(base, "SPECIES", None)

    def TraceDiff(self, Thj, xh2o):
        return self._base.TraceDiff(Thj, xh2o)

    def Kdd(self, Thj):
        return self._base.Kdd(Thj)

    def DTraceDiff(self, Thj, xh2o):
        d = np.asarray(self._base.DTraceDiff(Thj, xh2o), dtype=float) * self._alpha
        return d[: len(self._dD)] + self._dD

    def DKdd(self, Thj):
        d = np.asarray(self._base.DKdd(Thj), dtype=float) * self._alpha
        return d[: len(self._dK)] + self._dK


def seed_tangent(pset, parameters, T0, water, initial, ntr):
    """The share of Kd's own parameters in d seed / dp (P x species) of a seed
    in equilibrium with the initial melt, Kd(T0) * initial (the first
    temperature's share is problem.sensitivity's)."""
    out = np.zeros((len(parameters), ntr))
    for p, key in enumerate(parameters):
        if is_species_key(key):
            dK = pset.module.parameter_derivatives(set_parameter(pset, key), T0, water)[1]
            out[p] = np.asarray(dK, dtype=float)[:ntr] * initial
    return out
