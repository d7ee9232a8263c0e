"""Property sets of the trace species: loading one per run, and its checks.

A property set is a Python module with four functions, each returning a
one-dimensional float64 NumPy array with one entry per trace species:

    TraceDiff(Thj, xh2o)   melt diffusivities, m^2/s (T in K, water in wt%)
    DTraceDiff(Thj, xh2o)  their derivatives in Thj, m^2/(s K)
    Kdd(Thj)               front partition coefficients crystal/melt
    DKdd(Thj)              their derivatives in Thj, 1/K

and optionally ``SPECIES``, a sequence of the species' names. The config's
``properties`` names it: a file path (imported from that file under a private
module name, so no module of the same name elsewhere can stand in for it) or
a dotted module name (imported as Python imports it).
"""
import hashlib
import importlib
import importlib.machinery
import importlib.util
import os
import sys

import numpy as np

from ..config import looks_like_file
from ..errors import PropertySetError
from . import standin

FUNCTIONS = ("TraceDiff", "DTraceDiff", "Kdd", "DKdd")
REFERENCE = "movifront_model.reference"


class PropertySet:
    """A loaded property set: its name, module, source hash, species and functions."""

    def __init__(self, name, module, species=None):
        self.name = name
        self.module = module
        path = getattr(module, "__file__", None)
        self.source_hash = _sha256(path) if path and os.path.isfile(path) else ""
        for f in FUNCTIONS:
            fn = getattr(module, f, None)
            if not callable(fn):
                raise PropertySetError("property set %s lacks the function %s (it needs %s)"
                                       % (name, f, ", ".join(FUNCTIONS)))
            setattr(self, f, fn)
        names = getattr(module, "SPECIES", None) if species is None else species
        self.species = None if names is None else tuple(str(s) for s in names)

    def __repr__(self):
        return "PropertySet(%r)" % (self.name,)


def _sha256(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


def load(name):
    """The PropertySet named by name: a file path or a dotted module name.

    Raises PropertySetError naming the set when it cannot be imported or
    lacks one of the four functions.
    """
    if looks_like_file(name):
        return PropertySet(name, _import_file(name))
    try:
        module = _import_name(name)
    except PropertySetError:
        raise
    except (Exception, SystemExit) as e:  # the module's own code failed (or exited): its error, named
        raise PropertySetError("property set %s cannot be imported: %s: %s" % (name, type(e).__name__, e)) from None
    return PropertySet(name, module)


def _import_file(path):
    if not os.path.isfile(path):
        raise PropertySetError("property set %s: no such file" % path)
    digest = _sha256(path)[:16]
    name = "movifront_model._user_properties_%s" % digest
    if name in sys.modules and getattr(sys.modules[name], "__file__", None) == path:
        return sys.modules[name]
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    try:
        found.loader.exec_module(module)
    except (Exception, SystemExit) as e:
        raise PropertySetError("property set %s cannot be imported: %s: %s" % (path, type(e).__name__, e)) from None
    sys.modules[name] = module
    return module


def _import_name(name):
    module = sys.modules.get(name)
    if module is not None and module is standin.provided_as(name):
        # The reference set stands in for this name; a module of that name the
        # user asked for must be a real one on the path, or none.
        found = importlib.machinery.PathFinder.find_spec(name)
        if found is None:
            raise PropertySetError("property set %s cannot be imported: no module named %s on sys.path "
                                   "(the shipped reference set is %s)" % (name, name, REFERENCE))
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name and (name == e.name or name.startswith(e.name + ".")):
            raise PropertySetError("property set %s cannot be imported: no module named %s" % (name, e.name)) from None
        raise


def check(pset, temperatures, water):
    """Checks the four functions over the given temperatures (K) at the given water (wt%).

    Each must return a 1-D float64 NumPy array, all of one length (the
    species count, matching SPECIES when the set has it), finite, with
    positive diffusivities and partition coefficients. Returns the set with
    its species named (SPECIES, or trace0, trace1, ... without it); the set
    given is left as it is.
    Raises PropertySetError naming the set, the function, the temperature
    and what is wrong.
    """
    count = None
    first = None
    for T in temperatures:
        T = float(T)
        for fname in FUNCTIONS:
            args = (T, water) if fname in ("TraceDiff", "DTraceDiff") else (T,)
            where = "%s(%s)" % (fname, ", ".join(repr(float(a)) for a in args))
            try:
                a = getattr(pset, fname)(*args)
            except (Exception, SystemExit) as e:
                raise PropertySetError("property set %s: %s raised %s: %s"
                                       % (pset.name, where, type(e).__name__, e)) from None
            what = bad_array(a)
            if what:
                raise PropertySetError("property set %s: %s returned %s; expected a 1-D float64 NumPy array"
                                       % (pset.name, where, what))
            if count is None:
                count, first = len(a), where
                if count == 0:
                    raise PropertySetError("property set %s: %s returned an empty array; expected one value "
                                           "per trace species" % (pset.name, where))
            elif len(a) != count:
                raise PropertySetError("property set %s: %s returned %d values where %s returned %d"
                                       % (pset.name, where, len(a), first, count))
            bad = np.flatnonzero(~np.isfinite(a))
            if bad.size:
                raise PropertySetError("property set %s: %s returned %r at index %d; expected finite values"
                                       % (pset.name, where, float(a[bad[0]]), bad[0]))
            if fname in ("TraceDiff", "Kdd"):
                bad = np.flatnonzero(a <= 0.0)
                if bad.size:
                    raise PropertySetError("property set %s: %s returned %r at index %d; expected values > 0"
                                           % (pset.name, where, float(a[bad[0]]), bad[0]))
    if pset.species is None:
        return PropertySet(pset.name, pset.module, species=tuple("trace%d" % k for k in range(count)))
    if len(pset.species) != count:
        raise PropertySetError("property set %s: SPECIES names %d species but %s returned %d values"
                               % (pset.name, len(pset.species), first, count))
    return pset


def bad_array(a):
    """What is wrong with a property function's result, in words, or None
    for a 1-D float64 NumPy array."""
    if not isinstance(a, np.ndarray):
        return "a %s" % type(a).__name__
    if a.dtype != np.float64:
        return "a %s array" % a.dtype
    if a.ndim != 1:
        return "a %d-D array" % a.ndim
    return None
