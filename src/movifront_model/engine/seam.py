"""The names that cross between the package and the C++ engine, from the engine's own table.

The extension exports the lists of src/engine/seam.def (``_native.MODEL_FIELDS``
and the others, see src/engine_module/module.cpp); everything here is made
from them, so that a field is named, typed and shaped in that one table. A
record's dict for ``_native.run`` is built by ``record(fields, values,
extents)``: every field of the list from ``values`` (exactly those names),
converted to its kind and shape.
"""
import collections

import numpy as np

from .. import _native

#: One field of a record: its name, kind (extent, count, flag, number, reals,
#: ints, reals_out, ints_out), extents (names of EXTENTS or of the run's
#: counts) and the condition without which it is an empty table (None: always).
Field = collections.namedtuple("Field", "name kind extents when")

MODEL = tuple(Field(*f) for f in _native.MODEL_FIELDS)      # the built model: _native.run's inputs
RECORDS = tuple(Field(*f) for f in _native.RECORD_FIELDS)   # the records' arrays: its outputs
PLAN = tuple(Field(*f) for f in _native.PLAN_FIELDS)        # the health checks' plan: its checks
STATE = _native.STATE_FIELDS        # the running figures in the plan's `state`, in order
FIGURES = _native.FIGURE_FIELDS     # the columns of the plan's `figures`
CAUSES = _native.STOP_CAUSES        # why a run stopped
HANDED = _native.HANDED             # the plan's `handed` codes by name, in code order

#: How a run stopped, as _native.run returns it (a dict of these keys).
Stop = collections.namedtuple("Stop", _native.STOP_FIELDS)

#: The step's figures as the C++ loop tested it (NaN where not formed).
Figures = collections.namedtuple("Figures", FIGURES)

#: The dtype of each kind of array.
DTYPES = {"reals": np.float64, "reals_out": np.float64, "ints": np.int64, "ints_out": np.int64}


def extents(n, steps, ntr=0, P=0, saved=0, **conditions):
    """The run's extents by name (with the fixed ones) and the fields'
    conditions (parameters, direct, trace: whether each holds)."""
    out = dict(_native.EXTENTS, n=n, steps=steps, L=steps + 1, ntr=ntr, P=P, saved=saved)
    out.update(conditions)
    return out


def shape(field, sizes):
    """The shape of an array field for these extents: its first extent 0
    when its condition does not hold."""
    dims = [sizes[name] for name in field.extents]
    if field.when is not None and dims and not sizes[field.when]:
        dims[0] = 0
    return tuple(dims)


def record(fields, values, sizes):
    """The dict of one record for _native.run: every field from `values`
    (exactly the list's names), counts as int, numbers as float, arrays as
    C-contiguous arrays of the field's dtype and shape (None: zeros)."""
    names = [f.name for f in fields]
    if set(values) != set(names):
        missing, extra = sorted(set(names) - set(values)), sorted(set(values) - set(names))
        raise KeyError("the engine's record needs %s; missing %s, unknown %s" % (names, missing, extra))
    out = {}
    for f in fields:
        value = values[f.name]
        if f.kind in ("extent", "count", "flag"):
            out[f.name] = int(value)
        elif f.kind == "number":
            out[f.name] = float(value)
        else:
            want = shape(f, sizes)
            out[f.name] = (np.zeros(want, dtype=DTYPES[f.kind]) if value is None else
                           np.ascontiguousarray(value, dtype=DTYPES[f.kind]).reshape(want))
    return out
