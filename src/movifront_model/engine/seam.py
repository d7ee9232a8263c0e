"""The names that cross between the package and the C++ engine, from the engine's own table.

The extension exports the lists of src/engine/seam.def (``_native.MODEL_FIELDS``
and the others, see src/engine_module/module.cpp); everything here is made
from them, so that a field is named, typed and shaped in that one table.
"""
import collections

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
