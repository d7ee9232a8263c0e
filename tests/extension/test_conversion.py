"""Conversion of bound arguments: views over buffers, floats, mappings; the
order of the conversions; buffers and references released on every path."""
import array
import ctypes
import gc
import sys
from collections.abc import Mapping
from fractions import Fraction

import numpy as np
import pytest

import movifront
from boundary_cases import FUNCTIONS, PARAMS, flat, kind, valid_args

OOB0 = "Out of bounds on buffer access (axis 0)"
VIEWS = [(f, p) for f in FUNCTIONS for p in PARAMS[f] if kind(f, p) in ("w1", "w2", "r1", "r2")]
WRITABLE = [(f, p) for f, p in VIEWS if kind(f, p) in ("w1", "w2")]
READ_ONLY = [(f, p) for f, p in VIEWS if kind(f, p) in ("r1", "r2")]


def ndim_of(func, param):
    return int(kind(func, param)[1])


def call_with(func, **changes):
    args = valid_args(func)
    args.update(changes)
    return getattr(movifront, func)(*args.values())


def error_of(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)




def shaped(func, param, dtype=None, ndim=None):
    """The valid argument `param` of `func`, retyped or reshaped."""
    a = np.array(valid_args(func)[param])
    if dtype is not None:
        a = a.astype(dtype)
    if ndim is not None and ndim != a.ndim:
        a = a.reshape(a.shape + (1,)) if ndim > a.ndim else a[..., 0]
    return a


class TestBufferTests:
    @pytest.mark.parametrize("func, param", VIEWS)
    def test_object_without_buffer(self, func, param):
        assert error_of(lambda: call_with(func, **{param: [1.0, 2.0]})) == (
            TypeError, "a bytes-like object is required, not 'list'")

    @pytest.mark.parametrize("func, param", VIEWS)
    def test_number_of_dimensions(self, func, param):
        want = ndim_of(func, param)
        for got in (want - 1, want + 1):
            arg = shaped(func, param, ndim=got)
            assert error_of(lambda: call_with(func, **{param: arg})) == (
                ValueError, f"Buffer has wrong number of dimensions (expected {want}, got {got})")

    @pytest.mark.parametrize("dtype, name", [
        (np.int64, "'long'"), (np.float32, "'float'"), (np.int32, "'int'"), (np.int16, "'short'"),
        (np.int8, "'signed char'"), (np.uint8, "'unsigned char'"), (np.uint64, "'unsigned long'"),
        (np.bool_, "'bool'"), (np.float16, "'half'"), (np.complex128, "'double complex'"),
        (np.complex64, "'float complex'"), (np.longdouble, "'long double'"),
        (object, "'Python object'"), (np.dtype([("a", "f8")]), "a struct"),
    ])
    @pytest.mark.parametrize("func, param, expected", [
        ("thomas_vecteurs", "diago", "'double'"), ("functionFTr", "ujm", "'double'"),
        ("derivativeFTr", "xi", "'const double'"), ("derivativeFTr", "vjm", "'const double'"),
    ])
    def test_element_type(self, func, param, expected, dtype, name):
        arg = shaped(func, param, dtype=dtype)
        assert error_of(lambda: call_with(func, **{param: arg})) == (
            ValueError, f"Buffer dtype mismatch, expected {expected} but got {name}")

    @pytest.mark.parametrize("func, param", VIEWS)
    def test_byte_order(self, func, param):
        arg = shaped(func, param, dtype=">f8")
        assert error_of(lambda: call_with(func, **{param: arg})) == (
            ValueError, "Big-endian buffer not supported on little-endian compiler")
        explicit_native = shaped(func, param, dtype="<f8")
        assert flat(call_with(func, **{param: explicit_native})) == flat(call_with(func))

    def test_dimensions_are_tested_before_the_element_type(self):
        arg = np.zeros((8, 2), dtype=np.int64)
        assert error_of(lambda: call_with("thomas_vecteurs", sm=arg)) == (
            ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)")

    @pytest.mark.parametrize("func, param", WRITABLE)
    def test_read_only_buffer_refused_for_writable_kinds(self, func, param):
        arg = shaped(func, param)
        arg.setflags(write=False)
        assert error_of(lambda: call_with(func, **{param: arg})) == (
            ValueError, "buffer source array is read-only")
        assert error_of(lambda: call_with(func, **{param: b"\0" * 64})) == (
            BufferError, "Object is not writable.")

    @pytest.mark.parametrize("func, param", READ_ONLY)
    def test_read_only_buffer_accepted_for_read_only_kinds(self, func, param):
        args = valid_args(func)
        assert not args[param].flags.writeable
        expected = flat(call_with(func))
        writable = np.array(args[param])
        assert flat(call_with(func, **{param: writable})) == expected
        ro_bytes = memoryview(writable.tobytes()).cast("d", writable.shape)
        assert flat(call_with(func, **{param: ro_bytes})) == expected


class TestViewsReadInPlace:
    @pytest.mark.parametrize("layout", ["every second", "reversed", "array.array", "memoryview"])
    def test_any_exporter_and_stride(self, layout):
        args = valid_args("thomas_vecteurs")
        expected = flat(movifront.thomas_vecteurs(*args.values()))
        if layout == "every second":
            wide = {k: np.repeat(v, 2) for k, v in args.items()}
            new = {k: v[::2] for k, v in wide.items()}
        elif layout == "reversed":
            new = {k: v[::-1].copy()[::-1] for k, v in args.items()}
            assert all(v.strides[0] < 0 for v in new.values())
        elif layout == "array.array":
            new = {k: array.array("d", v) for k, v in args.items()}
        else:
            new = {k: memoryview(np.repeat(v, 3))[1::3] for k, v in args.items()}
        assert flat(movifront.thomas_vecteurs(*new.values())) == expected

    def test_two_dimensional_transposed_and_sliced(self):
        args = valid_args("functionFTr")
        expected = flat(movifront.functionFTr(*args.values()))
        u = args["ujm"]
        big = np.full((2 * u.shape[0], 2 * u.shape[1]), np.nan)
        big[::2, ::2] = u
        for ujm in (np.asfortranarray(u), big[::2, ::2], np.ascontiguousarray(u.T).T):
            assert flat(call_with("functionFTr", ujm=ujm)) == expected

    def test_memory_is_shared_not_copied(self, monkeypatch):
        # np.zeros runs after the arguments were converted and before the
        # solver reads them: a write into sm there shows in the solution.
        args = valid_args("thomas_vecteurs")
        sm = args["sm"]
        changed = dict(args, sm=sm + 1.0)
        expected = flat(movifront.thomas_vecteurs(*changed.values()))

        class Np:
            def zeros(self, n):
                sm[:] = changed["sm"]
                return np.zeros(n)

        monkeypatch.setattr(movifront, "np", Np())
        assert flat(movifront.thomas_vecteurs(*args.values())) == expected

    def test_none_is_an_empty_view(self):
        # functionF with two nodes never reads ujm, so None runs; u is read.
        args = valid_args("functionF", n=2)
        expected = flat(movifront.functionF(*args.values()))
        assert flat(call_with_args("functionF", args, ujm=None)) == expected
        assert error_of(lambda: call_with_args("functionF", args, u=None)) == (IndexError, OOB0)
        assert error_of(lambda: call_with_args("functionF", args, xi=None)) == (
            IndexError, "tuple index out of range")
        assert error_of(lambda: call_with("thomas_vecteurs", lower=None)) == (IndexError, OOB0)


def call_with_args(func, args, **changes):
    new = dict(args)
    new.update(changes)
    return getattr(movifront, func)(*new.values())


def as_double(value):
    """The interpreter's own conversion of an object to a C double."""
    api = ctypes.pythonapi.PyFloat_AsDouble
    api.restype, api.argtypes = ctypes.c_double, [ctypes.py_object]
    return api(value)


class WithFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class WithIndex:
    def __index__(self):
        return 3


class TestFloats:
    @pytest.mark.parametrize("value", [
        1, True, np.float32(0.1), np.int64(2), Fraction(1, 3), WithFloat(0.25), WithIndex(),
        2 ** 60 + 1,
    ], ids=repr)
    def test_converted_like_float(self, value):
        assert flat(call_with("functionF", dt=value)) == flat(call_with("functionF", dt=float(value)))

    # The interpreter's texts differ between versions ("can't convert complex
    # to float" before 3.10), and NumPy's treatment of a 1-element array has
    # moved from accepted (1.24) through a DeprecationWarning (1.25 to 2.3) to a
    # TypeError (2.4): whatever the interpreter's own conversion does with the
    # value on this interpreter and NumPy, the kernel's must do the same.
    @pytest.mark.parametrize("value, always_refused", [
        ("1.0", True),
        (None, True),
        (1j, True),
        (np.ones(2), True),
        (10 ** 400, True),
        (np.ones(1), False),
    ], ids=repr)
    def test_refused_with_the_interpreters_error(self, value, always_refused):
        try:
            expected = as_double(value)
        except Exception as e:
            etype, msg = error_of(lambda: call_with("functionF", dt=value))
            assert (etype, msg) == (type(e), str(e))
            assert etype in (TypeError, OverflowError, DeprecationWarning)
        else:
            assert not always_refused
            assert flat(call_with("functionF", dt=value)) == flat(
                call_with("functionF", dt=expected))


class Logged:
    """A float argument that logs its conversion (and can refuse it)."""

    def __init__(self, log, name, value, fail=False):
        self.log, self.name, self.value, self.fail = log, name, value, fail

    def __float__(self):
        self.log.append(self.name)
        if self.fail:
            raise ArithmeticError(self.name)
        return self.value


class LoggedMapping(Mapping):
    def __init__(self, log, data):
        self.log, self.data = log, data

    def __getitem__(self, key):
        self.log.append(("read", key))
        return self.data[key]

    def __iter__(self):
        self.log.append("iter")
        return iter(self.data)

    def __len__(self):
        self.log.append("len")
        return len(self.data)


def logged_args(func, log, fail_at=None, bad_view_at=None):
    args = valid_args(func)
    for i, (name, value) in enumerate(args.items()):
        k = kind(func, name)
        if k == "float":
            args[name] = Logged(log, name, value, fail=(i == fail_at))
        elif k == "map":
            args[name] = LoggedMapping(log, value)
        elif i == bad_view_at:
            args[name] = [1.0]
    return list(args.values())


@pytest.mark.parametrize("func", FUNCTIONS)
class TestConversionOrder:
    def test_view_failure_stops_at_its_parameter(self, func):
        for j, name in enumerate(PARAMS[func]):
            if kind(func, name) not in ("w1", "w2", "r1", "r2"):
                continue
            log = []
            with pytest.raises(TypeError, match="^a bytes-like object is required, not 'list'$"):
                getattr(movifront, func)(*logged_args(func, log, bad_view_at=j))
            floats_before = [p for p in PARAMS[func][:j] if kind(func, p) == "float"]
            assert log == floats_before

    def test_float_failure_stops_at_its_parameter(self, func):
        for i, name in enumerate(PARAMS[func]):
            if kind(func, name) != "float":
                continue
            log = []
            last_view = max(j for j, p in enumerate(PARAMS[func]) if kind(func, p)[0] in "wr")
            args = logged_args(func, log, fail_at=i, bad_view_at=last_view if last_view > i else None)
            with pytest.raises(ArithmeticError, match=f"^{name}$"):
                getattr(movifront, func)(*args)
            assert log == [p for p in PARAMS[func][: i + 1] if kind(func, p) == "float"]

@pytest.mark.parametrize("func", [f for f in FUNCTIONS if f != "thomas_vecteurs"])
def test_mappings_pass_untouched_and_are_only_read_by_key(func):
    log = []
    getattr(movifront, func)(*logged_args(func, log))
    reads = [e for e in log if not isinstance(e, str)]
    assert "iter" not in log and "len" not in log
    assert reads and all(e[0] == "read" for e in reads)


class Missing(dict):
    def __missing__(self, key):
        return 0.5


class Override(dict):
    def __getitem__(self, key):
        return 0.5 if key == "kpl" else dict.__getitem__(self, key)


class TestMappingReads:
    def test_exact_dict_reports_the_missing_key(self):
        gamma = valid_args("functionF")["gamma"]
        del gamma["Dj"]
        with pytest.raises(KeyError) as info:
            call_with("functionF", gamma=gamma)
        assert info.value.args == ("Dj",)

    def test_other_mappings_use_their_own_item_access(self):
        consts = valid_args("functionF")["constants"]
        expected = flat(call_with("functionF", constants=dict(consts, kpl=0.5)))
        assert flat(call_with("functionF", constants=Missing(Czirc=consts["Czirc"]))) == expected
        assert flat(call_with("functionF", constants=Override(consts, kpl=99.0))) == expected

    def test_mapping_errors_propagate(self):
        class Refusing(Mapping):
            def __getitem__(self, key):
                raise LookupError(f"no {key} here")

            def __iter__(self):
                return iter(())

            def __len__(self):
                return 0

        assert error_of(lambda: call_with("functionF", gamma=Refusing())) == (LookupError, "no Cm here")

    @pytest.mark.parametrize("value", [2, np.float32(2.0), Fraction(2), WithFloat(2.0)], ids=repr)
    def test_values_converted_like_float_arguments(self, value):
        gamma = valid_args("functionF")["gamma"]
        assert flat(call_with("functionF", gamma=dict(gamma, Cm=value))) == flat(
            call_with("functionF", gamma=dict(gamma, Cm=2.0)))

    def test_value_not_convertible(self):
        gamma = dict(valid_args("functionF")["gamma"], dXdt="fast")
        assert error_of(lambda: call_with("functionF", gamma=gamma)) == (
            TypeError, "must be real number, not str")


def exporters(func):
    """Valid arguments of `func` with every view argument replaced by a
    memoryview, whose release() fails while any export of it is held."""
    args = valid_args(func)
    views = []
    for name in PARAMS[func]:
        if kind(func, name)[0] in "wr":
            a = np.asarray(args[name])
            raw = a.tobytes() if kind(func, name)[0] == "r" else bytearray(a.tobytes())
            args[name] = memoryview(raw).cast("d", a.shape)
            views.append(args[name])
    return args, views


FAILURES = {
    "last float": lambda f, a: a.update({[p for p in PARAMS[f] if kind(f, p) == "float"][-1]: "x"})
    if any(kind(f, p) == "float" for p in PARAMS[f]) else a.update(sm=[1.0]),
    "kernel": lambda f, a: a.update(
        {"thomas_vecteurs": {"diago": memoryview(bytearray(8 * 8)).cast("d")},
         "functionF": {"R0": 0.5}, "jacobianF": {"R0": 0.5},
         "functionFTr": {"Xs": 1.0, "R": 1.0, "Vj": 0.0, "Wj": 0.0},
         "derivativeFTr": {"Vj": 0.0, "Wj": 0.0, "R": 1.0, "Xs": 1.0}}[f]),
}


@pytest.mark.parametrize("func", FUNCTIONS)
@pytest.mark.parametrize("outcome", ["success", "last float", "kernel"])
def test_buffers_and_references_are_released(func, outcome, monkeypatch):
    if func in ("functionFTr", "derivativeFTr") and outcome == "kernel":
        # A property result that cannot be a view fails inside the kernel.
        class Props:
            def __getattr__(self, name):
                return lambda *a: np.ones(3, dtype=np.int32)

        monkeypatch.setattr(movifront, "mp", Props())
    args, views = exporters(func)
    if outcome != "success":
        FAILURES[outcome](func, args)
    values = list(args.values())
    gc.collect()
    gc.disable()  # a collection during the calls could drop other references
    try:
        counts = [sys.getrefcount(v) for v in values]
        for _ in range(2):
            try:
                getattr(movifront, func)(*values)
            except (TypeError, ValueError, ZeroDivisionError, IndexError) as e:
                assert outcome != "success", e
            else:
                assert outcome == "success"
        assert [sys.getrefcount(v) for v in values] == counts
    finally:
        gc.enable()
    for v in views:
        v.release()  # raises BufferError if an export was kept
