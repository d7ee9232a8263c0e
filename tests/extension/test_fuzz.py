"""Randomised calls of the five functions over a wide space of arguments.

Every call must either return a result of its documented form or raise one
of the documented exception types (or the exception of one of the test's
own raising objects), leave every argument, every mapping and every
property result exactly as it was, bit for bit, and hold no buffer export
of its arguments afterwards.

Arguments start from a valid call and are then replaced, each with some
probability, by wild values: arrays of any dtype and 0 to 3 dimensions, with
any strides (negative and zero included), read-only, big-endian, views of
other arrays and of the module's own results, other buffer exporters, None,
lists, objects whose conversions raise, odd mappings. The module globals np,
mp and thomas_vecteurs are rebound to stand-ins that return wrong shapes,
wrong types or raise, or are removed.

Examples per function: MOVIFRONT_FUZZ_EXAMPLES (default 300), e.g.
    MOVIFRONT_FUZZ_EXAMPLES=20000 python -m pytest tests/extension/test_fuzz.py
"""
import array
import os
import struct
import subprocess
import sys
import types
from collections.abc import Mapping

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis import given

import movifront
from robust_cases import (DELETE, FUNCTIONS, TRACE, Props, Snapshot, call, kind, rebound,
                          result_bytes, valid_args)

settings.register_profile(
    "movifront-fuzz",
    max_examples=int(os.environ.get("MOVIFRONT_FUZZ_EXAMPLES", 300)),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much, HealthCheck.large_base_example],
)
FUZZ = settings.get_profile("movifront-fuzz")


class FuzzError(Exception):
    """Raised by the test's own objects; must reach the caller unchanged."""


# Documented failures. BufferError is the refusal of exporters other than
# NumPy (bytes, memoryview) to hand out a writable buffer.
ALLOWED = (TypeError, ValueError, IndexError, KeyError, ZeroDivisionError, OverflowError,
           NameError, NotImplementedError, BufferError, FuzzError)


def _raise(*args):
    raise FuzzError("raised by the test")


class BadFloat:
    __float__ = _raise


class BadIndex:
    __index__ = _raise


class FloatGivesStr:
    def __float__(self):
        return "1.0"


class BadItems:
    """A sequence whose items cannot be had."""
    __getitem__ = _raise

    def __len__(self):
        return 8


class BadLen:
    __len__ = _raise

    def __getitem__(self, i):
        if i >= 8:
            raise IndexError(i)
        return 1.0


class BadIter:
    __iter__ = _raise


class BadArith:
    """Raises on any arithmetic (a Dscale, a solution item)."""
    __truediv__ = __rtruediv__ = __mul__ = __rmul__ = _raise

    def __float__(self):
        return 1.0


class Item:
    """A solution item that converts to a float but multiplies oddly."""

    def __init__(self, value, product):
        self.value, self.product = value, product

    def __float__(self):
        return self.value

    def __rmul__(self, other):
        return self.product


class OddMapping(Mapping):
    """A mapping that is not a dict; `fail` decides what item access does."""

    def __init__(self, data, fail):
        self.data, self.fail = data, fail

    def __getitem__(self, key):
        if self.fail == "raise":
            raise FuzzError(key)
        if self.fail == "keyerror":
            raise KeyError(key)
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class MissingRaises(dict):
    def __missing__(self, key):
        raise FuzzError(key)


def nan_with_payload(bits):
    return struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000000 | (bits or 1)))[0]


ODD_OBJECTS = [None, "1.0", [1.0, 2.0], (0.5,), BadFloat(), BadIndex(), FloatGivesStr(),
               BadItems(), BadLen(), BadIter(), BadArith(), {}, object()]

floats = st.one_of(
    st.floats(),
    st.floats(width=32).map(np.float32),
    st.floats().map(np.float64),
    st.integers(-3, 3),
    st.integers(min_value=2 ** 1024, max_value=2 ** 1100),  # too large for a double
    st.integers(0, 2 ** 52 - 1).map(nan_with_payload),
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 5e-324, 1e308, float("inf"), True]),
    st.sampled_from(ODD_OBJECTS),
)

DTYPES = ["<f8"] * 8 + [">f8", "<f4", "<f2", "<i8", "<i4", "|u1", "|b1", "<c16", "<u8",
                        # eight bytes an item, yet not doubles
                        "<c8", "<M8[s]", "<m8[s]", "|V8", "|S8", "STRUCT"]


@st.composite
def arrays(draw, ndim=None, values=None):
    """(array, backing): an array of any dtype, shape and layout over a
    backing buffer it shares memory with."""
    name = draw(st.sampled_from(DTYPES))
    dtype = np.dtype([("a", "<f8")] if name == "STRUCT" else name)
    if ndim is None or draw(st.integers(0, 4)) == 0:
        ndim = draw(st.integers(0, 3))
    shape = tuple(draw(st.lists(st.integers(0, 7 if ndim < 3 else 3), min_size=ndim,
                                max_size=ndim)))
    layout = draw(st.sampled_from(["C", "C", "F", "slice", "strided", "transpose"]))
    count = int(np.prod(shape))
    if layout == "strided":
        steps = [draw(st.integers(-3, 3)) for _ in shape]
        lo = sum(min(0, s * (d - 1)) for s, d in zip(steps, shape)) if count else 0
        hi = sum(max(0, s * (d - 1)) for s, d in zip(steps, shape)) if count else 0
        size = hi - lo + 1
    elif layout == "slice":
        steps = [draw(st.sampled_from([1, 2, -1, -2])) for _ in shape]
        size = int(np.prod([d * abs(s) for d, s in zip(shape, steps)]))
    else:
        size = count
    backing = np.empty(max(size, 1), dtype)
    fill = draw(st.sampled_from(["bytes", "values", "values", "zeros"]))
    if dtype.kind in "VSMm":
        fill = "bytes"
    if fill == "bytes":
        raw = draw(st.binary(min_size=backing.nbytes, max_size=backing.nbytes))
        backing.view(np.uint8)[:] = np.frombuffer(raw, np.uint8)
    elif fill == "values":
        vals = values if values is not None else np.linspace(0.0, 1.0, backing.size) ** 1.2 + 0.5
        backing[:] = np.resize(np.asarray(vals, dtype=float), backing.size).astype(dtype)
    else:
        backing[:] = 0
    if layout == "strided":
        a = np.lib.stride_tricks.as_strided(
            backing[-lo:], shape, [s * dtype.itemsize for s in steps],
            writeable=draw(st.booleans()))
    elif layout == "slice":
        full = backing[:size].reshape([d * abs(s) for d, s in zip(shape, steps)] or ())
        a = full[tuple(slice(None, None, s) for s in steps)] if shape else full
    elif layout == "F":
        a = backing[:count].reshape(shape, order="F")
    elif layout == "transpose":
        a = backing[:count].reshape(shape[::-1]).T
    else:
        a = backing[:count].reshape(shape)
    if draw(st.integers(0, 4)) == 0:
        a.setflags(write=False)
    return a, backing


def result_views(n, ntr):
    """Result views of the module (and NumPy views of them) to pass back in."""
    ones = np.ones(max(n, 0))
    x = movifront.thomas_vecteurs(ones, ones * 4.0, ones, np.arange(float(max(n, 0))))[0]
    out = [x, x[::-1], np.asarray(x)[::2]]
    with rebound(mp=Props(ntr)):
        a = valid_args("functionFTr", max(n, 2), ntr)
        u2 = movifront.functionFTr(*a.values())
    return out, [u2, u2.T, np.asarray(u2)[:, ::-1]]


@st.composite
def views(draw, want, n, ntr, valid, wild):
    """Anything for a view parameter: `want` is 1 or 2 dimensions; returns
    (object, [backings]). Unless `wild`, the valid values, in some layout."""
    if wild:
        choice = draw(st.sampled_from(["relayout", "array", "array", "array", "exporter",
                                       "result", "huge", "odd"]))
    else:
        choice = draw(st.sampled_from(["valid"] * 3 + ["relayout"]))
    if choice == "valid":
        return valid, []
    if choice == "relayout":  # the same values with another layout
        v = np.asarray(valid if valid is not None else np.zeros(0))
        # Misaligned doubles are undefined behaviour in the kernels for now (see
        # test_misaligned_arrays_read_as_aligned_ones); the sanitizer would stop.
        hows = ["rev", "strided", "ro", "big", "F", "misaligned"]
        how = draw(st.sampled_from(hows))
        if how == "rev":
            big = np.full((2 * v.shape[0],) + v.shape[1:], np.nan) if v.ndim else v.copy()
            w = big[::-2] if v.ndim else big
            w[...] = v[::-1] if v.ndim else v
            return w[::-1] if v.ndim else w, [big]
        if how == "strided":
            big = np.zeros(v.shape + (3,))
            big[..., 1] = v
            return big[..., 1], [big]
        if how == "misaligned":  # doubles one byte off their natural alignment
            raw = bytearray(v.nbytes + 1)
            w = np.frombuffer(raw, np.float64, count=v.size, offset=1).reshape(v.shape)
            w[...] = v
            w.setflags(write=v.flags.writeable)
            return w, [raw]
        w = v.copy(order="F" if how == "F" else "C")
        if how == "big":
            w = w.astype(">f8")
        if how == "ro":
            w.setflags(write=False)
        return w, [w]
    if choice == "array":
        a, backing = draw(arrays(ndim=want))
        return a, [backing]
    if choice == "exporter":
        m = max(n, 0) * max(ntr, 1) if want == 2 else max(n, 0)
        flat = array.array("d", [0.25 * i for i in range(m)])
        kind_ = draw(st.sampled_from(["array.array", "int array", "bytes", "bytearray",
                                      "memoryview2", "readonly memoryview"]))
        if kind_ == "array.array":
            return flat, [flat]
        if kind_ == "int array":
            ints = array.array("l", range(m))
            return ints, [ints]
        if kind_ == "bytes":
            b = flat.tobytes()
            return b, []
        if kind_ == "bytearray":
            b = bytearray(flat.tobytes())
            return b, [b]
        if kind_ == "memoryview2":
            rows = max(n, 0) if want == 2 else m
            cols = max(ntr, 1) if want == 2 else 1
            if rows * cols == 0:  # memoryview casts refuse empty shapes
                return flat, [flat]
            return memoryview(flat).cast("B").cast("d", [rows, cols]), [flat]
        return memoryview(flat.tobytes()).cast("d"), []
    if choice == "huge":  # counts beyond 32 bits, in 8 bytes of memory (zero strides)
        extent = draw(st.sampled_from([2 ** 31, 2 ** 31 + 1, 2 ** 32 + 3, 2 ** 40]))
        backing = np.full(1, 0.5)
        shape = (extent,) if want == 1 else draw(st.sampled_from([(max(n, 0), extent),
                                                                   (extent, max(ntr, 0))]))
        a = np.lib.stride_tricks.as_strided(backing, shape, (0,) * len(shape),
                                            writeable=draw(st.booleans()))
        return a, [backing]
    if choice == "result":
        ones, twos = result_views(n, ntr)
        pool = ones + twos
        v = draw(st.sampled_from(pool))
        return v, [getattr(v, "base", None)]
    return draw(st.sampled_from(ODD_OBJECTS)), []


KEYS = {"gamma": ("Cm", "Dj", "dXdt"), "constants_main": ("Czirc", "kpl"),
        "constants_trace": ("XH2O", "Dscale")}


@st.composite
def mappings(draw, valid, ntr):
    d = dict(valid)
    for key in list(d):
        r = draw(st.integers(0, 9))
        if r == 0:
            del d[key]
        elif r == 1:
            d[key] = draw(floats)
        elif r == 2 and key == "Dscale":
            d[key] = draw(st.sampled_from([
                0.0, np.float64(0.0), np.ones(max(ntr, 0)) * 2, np.ones((2, 3)), np.zeros(0),
                BadArith(), "2", None]))
    form = draw(st.sampled_from(["dict"] * 6 + ["proxy", "mapping", "raising", "keyerror",
                                                "subclass", "odd"]))
    if form == "dict":
        return d
    if form == "subclass":  # a dict, but not exactly: its own item access applies
        return MissingRaises(d)
    if form == "proxy":
        return types.MappingProxyType(d)
    if form == "odd":
        return draw(st.sampled_from([None, [1.0], "Cm", 3.0]))
    return OddMapping(d, {"mapping": None, "raising": "raise", "keyerror": "keyerror"}[form])


class Recording:
    """Wraps a property module; keeps each result with its bytes at return."""

    def __init__(self, inner):
        self.inner, self.returned = inner, Snapshot([])

    def __getattr__(self, name):
        fn = getattr(self.inner, name)

        def wrapped(*args):
            r = fn(*args)
            self.returned.add(r)
            return r

        return wrapped


class WildProps:
    """A property module whose functions each return something drawn."""

    def __init__(self, answers):
        self.answers = answers

    def _answer(self, name):
        a = self.answers[name]
        if isinstance(a, str) and a == "raise":
            raise FuzzError(name)
        if callable(a):
            return a()
        return a

    def TraceDiff(self, T, x):
        return self._answer("TraceDiff")

    def DTraceDiff(self, T, x):
        return self._answer("DTraceDiff")

    def Kdd(self, T):
        return self._answer("Kdd")

    def DKdd(self, T):
        return self._answer("DKdd")


@st.composite
def property_modules(draw, ntr):
    choice = draw(st.sampled_from(["good"] * 4 + ["length", "wild", "delete"]))
    if choice == "good":
        return Props(ntr)
    if choice == "length":
        return Props(ntr, length=draw(st.integers(0, ntr + 2)))
    if choice == "delete":
        return DELETE
    good = Props(ntr)
    answers = {}
    for name in ("TraceDiff", "DTraceDiff", "Kdd", "DKdd"):
        how = draw(st.sampled_from(["fresh", "fresh", "shared", "array", "none", "list",
                                    "raise", "result"]))
        if how == "fresh":
            fn = getattr(good, name)
            answers[name] = (lambda fn=fn: fn(1.7, 0.3)) if "Trace" in name else (
                lambda fn=fn: fn(1.7))
        elif how == "shared":
            answers[name] = np.linspace(0.1, 0.9, max(ntr, 1))
        elif how == "array":
            answers[name] = draw(arrays(ndim=1))[0]
        elif how == "none":
            answers[name] = None
        elif how == "list":
            answers[name] = [0.5] * ntr
        elif how == "result":
            answers[name] = result_views(max(ntr, 1), 1)[0][0]
        else:
            answers[name] = "raise"
    return WildProps(answers)


@st.composite
def solvers(draw, n):
    real = movifront.thomas_vecteurs
    choice = draw(st.sampled_from(["real"] * 4 + ["wrapper", "wild", "delete"]))
    if choice == "real":
        return real
    if choice == "wrapper":
        return lambda *system: real(*system)
    if choice == "delete":
        return DELETE
    m = max(n, 0)
    answer = draw(st.sampled_from([
        "raise", "three", "one", "int", "short", "strings", "bad float", "bad items",
        "bad len", "bad iter", "list", "generator", "items", "odd items"]))

    def solve(*system):
        x, nx2 = real(*system)
        if answer == "raise":
            raise FuzzError("solver")
        return {
            "three": lambda: (x, nx2, 0),
            "one": lambda: (x,),
            "int": lambda: 42,
            "short": lambda: (np.zeros(max(m - 1, 0)), nx2),
            "strings": lambda: (["x"] * m, nx2),
            "bad float": lambda: ([BadFloat()] * m, nx2),
            "bad items": lambda: (BadItems(), nx2),
            "bad len": lambda: (BadLen(), nx2),
            "bad iter": lambda: BadIter(),
            "list": lambda: [list(x), nx2],
            "generator": lambda: iter((x, nx2)),
            "items": lambda: ([Item(float(v), float(v) * 0.5) for v in x], nx2),
            "odd items": lambda: ([Item(float(v), BadArith()) for v in x], nx2),
        }[answer]()

    return solve


class NpShim:
    """np with shape and zeros answering as drawn (None: NumPy's own)."""

    def __init__(self, shape, zeros):
        self._shape, self._zeros, self._same = shape, zeros, {}

    def shape(self, obj):
        if self._shape is None:
            return np.shape(obj)
        return self._shape

    def zeros(self, shape):
        how = self._zeros
        if how is None:
            return np.zeros(shape)
        if how == "raise":
            raise FuzzError("zeros")
        two = np.ndim(shape) == 1
        if how == "fixed":  # whatever was asked for, 5 (by 3) entries
            return np.zeros((5, 3) if two else 5)
        if how == "same":  # one array for every call of its dimension: all aliased
            return self._same.setdefault(two, np.zeros((7, 3) if two else 7))
        if how == "int":
            return np.zeros((5, 3) if two else 5, np.int64)
        if how == "short":
            return np.zeros((4, 2) if two else 1)
        if how == "readonly":
            a = np.zeros((5, 3) if two else 5)
            a.setflags(write=False)
            return a
        if how == "3d":
            return np.zeros((2, 2, 2))
        return {"none": None, "list": [0.0]}[how]


@st.composite
def numpies(draw):
    if draw(st.integers(0, 9)) == 0:
        return DELETE
    shape = None
    if draw(st.booleans()):
        extent = draw(st.sampled_from([-3, -1, 0, 1, 2, 5, 2 ** 31, 2 ** 40, 2.5, "3", None,
                                       np.int64(4), True]))
        shape = draw(st.sampled_from([(extent, extent), (), extent]))
    zeros = draw(st.sampled_from([None, None, "raise", "fixed", "same", "int", "short",
                                  "readonly", "3d", "none", "list"]))
    return NpShim(shape, zeros)


@st.composite
def calls(draw, func):
    n = draw(st.integers(0, 8))
    ntr = draw(st.integers(0, 3))
    valid = valid_args(func, n, ntr)
    # Mostly few wild arguments, so that most calls get deep into the kernel.
    level = draw(st.sampled_from([0, 0, 1, 1, 1, 2, len(valid)]))
    wild = set(draw(st.lists(st.sampled_from(list(valid)), max_size=level)))
    args, backings = {}, []
    for p, v in valid.items():
        k = kind(func, p)
        if k == "float":
            args[p] = draw(floats) if p in wild else v
        elif k == "map":
            args[p] = draw(mappings(v, ntr)) if p in wild else v
        else:
            obj, more = draw(views(int(k[1]), n, ntr, v, p in wild))
            args[p] = obj
            backings += [b for b in more if b is not None]
    glob = {"np": draw(numpies())} if draw(st.integers(0, 4)) == 0 else {}
    if func in TRACE:
        glob["mp"] = draw(property_modules(ntr)) if draw(st.booleans()) else Props(ntr)
        if draw(st.booleans()):
            glob["thomas_vecteurs"] = draw(solvers(n))
    elif draw(st.integers(0, 4)) == 0:
        glob["thomas_vecteurs"] = draw(solvers(n))
    style = draw(st.sampled_from(["pos"] * 8 + ["kw", "mixed", "bad binding"]))
    return args, backings, glob, style


def invoke(fn, args, style, draw_bad):
    values, names = list(args.values()), list(args)
    if style == "pos":
        return fn(*values)
    if style == "kw":
        return fn(**args)
    if style == "mixed":
        cut = len(values) // 2
        return fn(*values[:cut], **dict(zip(names[cut:], values[cut:])))
    return draw_bad(fn, values, names)


def bad_binding(data):
    def run(fn, values, names):
        how = data.draw(st.sampled_from(["short", "long", "dup", "unknown", "gap"]))
        if how == "short":
            return fn(*values[:-1])
        if how == "long":
            return fn(*values, values[0])
        if how == "dup":
            return fn(*values, **{names[0]: values[0]})
        if how == "unknown":
            return fn(*values, other=1.0)
        return fn(**dict(zip(names[1:], values[1:])))
    return run


JAC_KEYS = {
    0: ["1Cm", "1Dj", "5u", "6R", "6Xs"],
    1: ["1dX", "6R"],
    2: ["1Cm", "1Dj", "1dX", "5u", "6R", "6Xs"],
    3: ["1Cm", "1Dj", "1dX", "5u", "6R", "6Xs"],
    4: ["1Cm", "1Dj", "1dX", "5u", "6R", "6Xs"],
    5: ["1Cm", "1Dj", "1dX", "2ujm", "5u", "6R", "6Xs"],
}


def is_view(obj, ndim, shape=None):
    if isinstance(obj, np.ndarray):
        return False  # results come wrapped in the module's own view type
    with memoryview(obj) as m:
        ok = m.format == "d" and m.itemsize == 8 and m.ndim == ndim and not m.readonly
        return ok and (shape is None or tuple(m.shape) == shape)


def check_form(func, r, args, sized):
    """Asserts the documented form of a result; sizes only when np is NumPy."""
    def extent(p, axis):
        return np.shape(args[p])[axis] if sized else None

    if func == "thomas_vecteurs":
        assert type(r) is tuple and len(r) == 2 and type(r[1]) is float
        sm = args["sm"]
        n = 0 if sm is None else len(memoryview(sm))
        assert is_view(r[0], 1, (n,) if sized else None)
    elif func == "functionF":
        assert type(r) is tuple and len(r) == 6
        assert type(r[0]) is float and type(r[1]) is float
        n = extent("xi", 0)
        assert all(is_view(v, 1, None if n is None else (n,)) for v in r[2:])
    elif func == "jacobianF":
        assert type(r) is tuple and len(r) == 6 and all(type(d) is dict for d in r)
        n = extent("xi", 0)
        for i, d in enumerate(r):
            assert list(d) == JAC_KEYS[i]
            for v in d.values():
                if i < 2:
                    assert type(v) is float
                else:
                    assert type(v) is np.ndarray and v.dtype == np.float64 and v.ndim == 1
                    assert n is None or v.shape == (n,)
    else:
        shape = (extent("xi", 0), extent("ujm", 1)) if sized else None
        parts = [r] if func == "functionFTr" else list(r)
        if func == "derivativeFTr":
            assert type(r) is tuple and len(r) == 2
        assert all(is_view(v, 2, shape) for v in parts)


@pytest.mark.parametrize("func", FUNCTIONS)
@FUZZ
@given(data=st.data())
def test_any_call_fails_cleanly_and_changes_nothing(func, data):
    args, backings, glob, style = data.draw(calls(func))
    before = Snapshot(list(args.values()) + backings)
    if isinstance(glob.get("mp"), (Props, WildProps)):
        glob["mp"] = Recording(glob["mp"])
    fn = getattr(movifront, func)  # before thomas_vecteurs may be rebound
    with rebound(**glob), np.errstate(all="ignore"):
        try:
            result = invoke(fn, args, style, bad_binding(data))
        except ALLOWED:
            result = None
    assert before.changed() == []
    if isinstance(glob.get("mp"), Recording):
        assert glob["mp"].returned.changed() == []
    if result is not None:
        check_form(func, result, args, sized="np" not in glob)
    for v in args.values():  # no buffer export outlives the call
        if isinstance(v, memoryview):
            v.release()
        elif isinstance(v, (array.array, bytearray)):
            v.append(0)
            v.pop()


# The solver's first item may be read straight from memory when it is a plain
# buffer of doubles; whatever the representation, the kernels must get what
# item-by-item access to it gives (for derivativeFTr's products that is the
# items' own multiplication: float32 items multiply in single precision).
def read_only(a):
    a.setflags(write=False)
    return a


REPRESENTATIONS = {
    "float32 array": lambda x: np.asarray(x, dtype=np.float32),
    "big-endian array": lambda x: np.asarray(x, dtype=">f8"),
    "reversed twice": lambda x: np.ascontiguousarray(np.asarray(x)[::-1])[::-1],
    "strided": lambda x: np.repeat(np.asarray(x), 3)[1::3],
    "int64 array": lambda x: np.round(np.asarray(x) * 1000).astype(np.int64),
    "read-only": lambda x: read_only(np.asarray(x).copy()),
    "list of numpy scalars": lambda x: [np.float64(v) for v in np.asarray(x)],
    "tuple": lambda x: tuple(float(v) for v in np.asarray(x)),
    "array.array": lambda x: array.array("d", np.asarray(x).tolist()),
    "float32 memoryview": lambda x: memoryview(array.array("f", np.asarray(x).tolist())),
    "longer": lambda x: np.concatenate([np.asarray(x), [np.nan, 1.0]]),
}


@pytest.mark.parametrize("func", TRACE)
@pytest.mark.parametrize("rep", list(REPRESENTATIONS))
def test_solution_in_any_representation_reads_as_its_items(func, rep):
    real = movifront.thomas_vecteurs
    convert = REPRESENTATIONS[rep]

    def as_rep(*system):
        x, nx2 = real(*system)
        return convert(x), nx2

    def as_items(*system):
        x, nx2 = real(*system)
        return list(convert(x)), nx2

    args = valid_args(func, 9, 3)
    out = []
    for solver in (as_rep, as_items):
        with rebound(mp=Props(3), thomas_vecteurs=solver):
            r = getattr(movifront, func)(*args.values())
        out.append([np.asarray(v).tobytes() for v in (r if isinstance(r, tuple) else (r,))])
    assert out[0] == out[1]


# Counts at the ends of the 32-bit range, from an np whose shape answers
# them and whose zeros hands out small arrays anyway: the kernels' index
# arithmetic (n - 1, n - 2, ...) must not overflow. Each function runs in a
# child interpreter so that a crash fails this test instead of the run.
EXTREME_COUNTS = r"""
import sys
import numpy as np
import movifront
from robust_cases import Props, rebound, valid_args

class Shim:
    def __init__(self, n, ntr):
        self.n, self.ntr = n, ntr
    def shape(self, obj):
        return (self.n, self.ntr)
    def zeros(self, shape):
        return np.zeros((5, 3) if np.ndim(shape) == 1 else 5)

func = sys.argv[1]
for n in (-2**31, -2**31 + 1, -2**31 + 2, -1, 2**31 - 2, 2**31 - 1):
    for ntr in (3, -2**31, 2**31 - 1):
        with rebound(np=Shim(n, ntr), mp=Props(3)):
            try:
                movifront.__dict__[func](*valid_args(func, 5, 3).values())
                print(n, ntr, "ok")
            except (IndexError, ValueError, ZeroDivisionError) as e:
                print(n, ntr, type(e).__name__)
"""


@pytest.mark.parametrize("func", FUNCTIONS)
def test_counts_at_the_ends_of_the_32_bit_range(func):
    child = run_child(EXTREME_COUNTS, func)
    assert child.returncode == 0, child.stderr[-3000:]
    assert len(child.stdout.split("\n")) == 6 * 3 + 1


def run_child(code, *argv):
    """Runs `code` in a new interpreter that imports what this one does; a
    sanitizer's report goes to the child's stderr, not to the run's logs."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if k in env:
            env[k] = ":".join(o for o in env[k].split(":") if not o.startswith("log_path="))
    return subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True,
                          text=True, timeout=120)


# Arrays whose doubles sit off their 8-byte alignment (np.frombuffer at an odd
# offset) are valid buffers; the kernels must read them as the aligned ones.
MISALIGNED = r"""
import sys
import numpy as np
import movifront
from robust_cases import Props, call, rebound, valid_args

def misaligned(a):
    raw = bytearray(a.nbytes + 1)
    m = np.frombuffer(raw, np.float64, count=a.size, offset=1).reshape(a.shape)
    m[...] = a
    m.setflags(write=a.flags.writeable)
    return m

def flat(r):
    if isinstance(r, dict):
        return [flat(v) for v in r.values()]
    if isinstance(r, tuple):
        return [flat(v) for v in r]
    return np.asarray(r).tobytes()

func = sys.argv[1]
with rebound(mp=Props(3)):
    args = valid_args(func, 7, 3)
    odd = {k: misaligned(v) if isinstance(v, np.ndarray) else v for k, v in args.items()}
    assert not any(v.flags.aligned for v in odd.values() if isinstance(v, np.ndarray))
    print(flat(call(func, odd)) == flat(call(func, args)))
"""

@pytest.mark.parametrize("func", FUNCTIONS)
def test_misaligned_arrays_read_as_aligned_ones(func):
    child = run_child(MISALIGNED, func)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.strip() == "True"


# Result views under any key: element reads, slices and writes either work,
# agreeing with NumPy over the same memory for keys of integers and slices
# (True, None and Ellipsis mean other things to NumPy), or raise a
# documented error.
index_atoms = st.one_of(
    st.integers(-8, 8), st.sampled_from([2 ** 31, -2 ** 31 - 1, 2 ** 63, 10 ** 30, True]),
    st.integers(-8, 8).map(np.int64), st.sampled_from([None, Ellipsis, 1.0, "a", BadIndex()]),
    st.builds(slice, st.one_of(st.none(), st.integers(-9, 9), st.just(BadIndex())),
              st.one_of(st.none(), st.integers(-9, 9), st.just(2 ** 70)),
              st.one_of(st.none(), st.integers(-4, 4))),
)
keys = st.one_of(index_atoms, st.tuples(index_atoms, index_atoms),
                 st.lists(index_atoms, max_size=3).map(tuple))


def plain(key):
    def atom(a):
        if isinstance(a, slice):
            return all(p is None or type(p) is int for p in (a.start, a.stop, a.step))
        return type(a) is int or isinstance(a, np.integer)
    return all(atom(a) for a in (key if isinstance(key, tuple) else (key,)))


@FUZZ
@given(data=st.data(), key=keys, value=st.one_of(st.floats(), st.sampled_from(ODD_OBJECTS)))
def test_result_views_under_any_key(data, key, value):
    ones, twos = result_views(5, 3)
    view = data.draw(st.sampled_from([v for v in ones + twos if not isinstance(v, np.ndarray)]))
    mirror = np.asarray(view)
    before = mirror.copy()
    try:
        got = view[key]
    except (IndexError, TypeError, ValueError, OverflowError, FuzzError):
        got = None
    if got is not None and plain(key):
        try:
            expected = mirror[key]
        except (IndexError, TypeError, ValueError, OverflowError, FuzzError):
            expected = None
        if expected is not None:
            assert np.array_equal(np.asarray(got), expected, equal_nan=True)
    try:
        view[key] = value
    except (IndexError, TypeError, ValueError, OverflowError, FuzzError):
        assert np.array_equal(mirror, before, equal_nan=True)  # a refused write wrote nothing


# NaNs of both signs and several payloads in every array argument: a strided
# copy of each argument (the checked row loops) and the contiguous original
# (the flat ones) agree on every bit of every non-NaN result and on where the
# NaNs are. Which NaN a sum or product of two NaNs carries is the compiler's
# choice of operand order, so their bits are not compared.
NANS = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000123,
                 0xFFF8000000000456], dtype=np.uint64).view(np.float64)


@pytest.mark.parametrize("func", ["functionF", "jacobianF", "functionFTr"])
def test_nan_inputs_give_the_same_results_in_both_layouts(func):
    rng = np.random.default_rng(7)
    for _ in range(20):
        args = valid_args(func, 80, 3)
        for k, v in args.items():
            if isinstance(v, np.ndarray):
                v = v.copy()
                hit = rng.random(v.shape) < 0.1
                v[hit] = rng.choice(NANS, size=int(hit.sum()))
                args[k] = v
        strided = {}
        for k, v in args.items():
            if isinstance(v, np.ndarray):
                big = np.empty((2 * v.shape[0],) + v.shape[1:])
                big[::2] = v
                v = big[::2]
            strided[k] = v
        with rebound(mp=Props(3)):
            a, b = (result_bytes(call(func, x)) for x in (args, strided))
        flat_a, flat_b = (np.frombuffer(b"".join(_leaves(r)), np.float64) for r in (a, b))
        assert np.array_equal(np.isnan(flat_a), np.isnan(flat_b))
        keep = ~np.isnan(flat_a)
        assert flat_a[keep].tobytes() == flat_b[keep].tobytes()


def _leaves(r):
    return [x for v in r for x in _leaves(v)] if isinstance(r, list) else [r]
