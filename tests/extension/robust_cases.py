"""Valid calls of the five functions, a property module and solver stand-ins,
and bit-for-bit snapshots of everything a call must leave alone.

Shared by the leak, thread, fuzz and unchanged-input tests. Each builder
returns fresh objects, so a test can mutate or share them as it needs.
"""
import contextlib
import math
import struct

import numpy as np

import movifront

# The valid calls are those of the boundary tests; this module adds the
# property module, the global rebinding and the snapshots.
from boundary_cases import FUNCTIONS, PARAMS, grid, kind, valid_args  # noqa: F401

TRACE = ("functionFTr", "derivativeFTr")


def call(func, args):
    return getattr(movifront, func)(*args.values())


def result_bytes(r):
    """The bytes of every array of a result (dicts and tuples walked in
    order), for comparing two calls to the last bit, NaN payloads included."""
    if isinstance(r, dict):
        return [result_bytes(v) for v in r.values()]
    if isinstance(r, tuple):
        return [result_bytes(v) for v in r]
    return np.asarray(r).tobytes()


class Props:
    """A property module in closed form: every call returns a new float64
    array of `ntr` entries (or of `length` entries when given)."""

    def __init__(self, ntr=3, length=None):
        self.m = ntr if length is None else length

    def TraceDiff(self, T, x):
        return np.array([(1 + k) * (1 + x) * math.exp(-T / (2 + k)) for k in range(self.m)])

    def DTraceDiff(self, T, x):
        return np.array([-(1 + k) * (1 + x) / (2 + k) * math.exp(-T / (2 + k))
                         for k in range(self.m)])

    def Kdd(self, T):
        return np.array([0.3 + 0.1 * k * T + 0.05 * T * T for k in range(self.m)])

    def DKdd(self, T):
        return np.array([0.1 * k + 0.1 * T for k in range(self.m)])


_MISSING = object()
DELETE = object()


@contextlib.contextmanager
def rebound(**names):
    """Rebinds (or, with DELETE, removes) module globals of movifront for the
    duration of the block, and restores them afterwards."""
    g = vars(movifront)
    saved = {k: g.get(k, _MISSING) for k in names}
    try:
        for k, v in names.items():
            if v is DELETE:
                g.pop(k, None)
            else:
                g[k] = v
        yield
    finally:
        for k, v in saved.items():
            if v is _MISSING:
                g.pop(k, None)
            else:
                g[k] = v


def raw(obj):
    """The bytes behind `obj` as a caller could see them (NaN payloads and
    negative zeros included), or None for objects without memory."""
    if isinstance(obj, np.ndarray):
        if obj.size > 1 << 20:  # a zero-stride giant: its backing is watched instead
            return (obj.dtype.str, obj.shape, obj.strides)
        return (obj.dtype.str, obj.shape, obj.strides, obj.tobytes())
    if isinstance(obj, float):
        return struct.pack("<d", obj)
    try:
        m = memoryview(obj)
    except TypeError:
        return None
    with m:
        if m.nbytes > 8 << 20:
            return (m.format, m.shape, m.strides)
        return (m.format, m.shape, m.tobytes())


class Snapshot:
    """Remembers the contents of arrays, buffers and mappings; `changed()`
    lists those that differ now."""

    def __init__(self, objs):
        self.items = []
        for obj in objs:
            self.add(obj)

    def add(self, obj):
        if isinstance(obj, dict):
            content = [(k, v, raw(v)) for k, v in obj.items()]
            self.items.append((obj, content))
            for v in obj.values():
                if isinstance(v, np.ndarray):
                    self.add(v)
            return
        r = raw(obj)
        if r is not None:
            self.items.append((obj, r))
            base = getattr(obj, "base", None)
            if isinstance(base, np.ndarray) and base is not obj:
                self.add(base)

    def changed(self):
        out = []
        for obj, before in self.items:
            if isinstance(obj, dict):
                now = [(k, v, raw(v)) for k, v in obj.items()]
                same = len(now) == len(before) and all(
                    a[0] == b[0] and a[1] is b[1] and a[2] == b[2] for a, b in zip(now, before))
            else:
                same = raw(obj) == before
            if not same:
                out.append(obj)
        return out
