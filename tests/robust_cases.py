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

PARAMS = {
    "thomas_vecteurs": ("lower", "diago", "upper", "sm"),
    "functionF": ("gamma", "ujm", "u", "R0", "Xs0", "xi", "dt", "constants"),
    "jacobianF": ("gamma", "ujm", "V", "W", "u", "R0", "Xs0", "xi", "dt", "constants"),
    "functionFTr": ("xi", "Vj", "Wj", "ujm", "Xs", "R", "dts", "Thj", "constants"),
    "derivativeFTr": ("xi", "Vj", "Wj", "DVj", "DWj", "ujm", "vjm", "Xs", "DXs", "R", "DR",
                      "dts", "Thj", "alphaj", "constants"),
}
FUNCTIONS = tuple(PARAMS)
TRACE = ("functionFTr", "derivativeFTr")

# Kind of each parameter: writable / read-only 1-D or 2-D view, float, mapping.
_KIND = {"gamma": "map", "constants": "map", "ujm": "w1", "u": "w1", "xi": "w1",
         "lower": "w1", "diago": "w1", "upper": "w1", "sm": "w1"}


def kind(func, param):
    if func in TRACE and param == "ujm":
        return "r2" if func == "derivativeFTr" else "w2"
    if func == "derivativeFTr" and param == "xi":
        return "r1"
    if param == "vjm":
        return "r2"
    return _KIND.get(param, "float")


def grid(n):
    """A non-uniform grid from 0 to 1 with n points."""
    return np.array([(i / (n - 1)) ** 1.2 for i in range(n)]) if n > 1 else np.zeros(n)


def valid_args(func, n=8, ntr=3):
    """Arguments (a dict in parameter order) of a call of `func` that succeeds,
    with the property module from `Props` installed for the trace kernels."""
    i = np.arange(n, dtype=float)
    if func == "thomas_vecteurs":
        return {"lower": 0.5 + 0.1 * i, "diago": 4.0 + np.sin(i), "upper": 0.3 - 0.05 * i,
                "sm": np.cos(i)}
    if func in ("functionF", "jacobianF"):
        args = {"gamma": {"Cm": 2.0, "Dj": 1.0, "dXdt": -3.0}, "ujm": 1.0 + 0.1 * np.sin(i),
                "V": 0.0, "W": 0.0, "u": 2.0 - 0.1 * i, "R0": 1.0, "Xs0": 0.5, "xi": grid(n),
                "dt": 0.0625, "constants": {"Czirc": 4.0, "kpl": 0.5}}
        return {p: args[p] for p in PARAMS[func]}
    k = np.arange(ntr, dtype=float)[None, :]
    ujm = 2.0 + np.sin(i[:, None] + 0.7 * k)
    args = {"xi": grid(n), "Vj": -0.3, "Wj": 0.2, "DVj": 0.7, "DWj": -0.4, "ujm": ujm,
            "vjm": np.cos(0.5 * i[:, None] * (k + 1) + 0.3), "Xs": 1.0, "DXs": 0.3, "R": 2.5,
            "DR": -0.2, "dts": 0.1, "Thj": 1.7, "alphaj": 0.9,
            "constants": {"XH2O": 0.3, "Dscale": 2.0}}
    if func == "derivativeFTr":
        for p in ("xi", "ujm", "vjm"):
            args[p].setflags(write=False)
    return {p: args[p] for p in PARAMS[func]}


def call(func, args):
    return getattr(movifront, func)(*args.values())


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
