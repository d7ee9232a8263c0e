"""The result view type returned for array results.

Views come from the module's own functions: 1-D ones from thomas_vecteurs on
an identity system (its solution is the right-hand side, exactly), 2-D ones
from functionFTr, whose result array is then filled through `base` with
known values. Slicing results are checked against NumPy's basic slicing of
the same base array, which fixes shapes, byte strides, contents, memory
sharing and contiguity in one comparison.
"""

import copy
import ctypes
import gc
import pickle
import sys

import numpy as np
import pytest

import movifront

N1 = 6
N2, NTR = 4, 3


def view1(values):
    """A 1-D result view holding `values`."""
    values = np.asarray(values, dtype=float)
    n = len(values)
    x, _ = movifront.thomas_vecteurs(np.zeros(n), np.ones(n), np.zeros(n), values)
    return x


def view2(values):
    """A 2-D result view of the shape of `values`, holding them."""
    values = np.asarray(values, dtype=float)
    n, ntr = values.shape
    xi = np.linspace(0.0, 1.0, n)
    v = movifront.functionFTr(xi, 0.1, 0.2, np.ones((n, ntr)), 1.0, 2.0, 0.1, 1.0, {"XH2O": 1.0, "Dscale": 1.0})
    v.base[...] = values
    return v


@pytest.fixture
def v1():
    return view1(np.arange(N1) + 0.5)


@pytest.fixture
def v2():
    return view2(np.arange(N2 * NTR).reshape(N2, NTR) + 0.25)


@pytest.fixture(params=[1, 2])
def v(request):
    if request.param == 1:
        return view1(np.arange(N1) + 0.5)
    return view2(np.arange(N2 * NTR).reshape(N2, NTR) + 0.25)


class TestAttributes:
    def test_fresh_views_match_their_base(self, v):
        base = v.base
        assert type(base) is np.ndarray and base.dtype == np.float64
        assert v.shape == base.shape
        assert v.strides == base.strides
        assert (v.ndim, v.size, v.itemsize, v.nbytes) == (base.ndim, base.size, 8, base.nbytes)
        assert len(v) == len(base)

    def test_transpose(self, v2):
        t = v2.T
        assert t.shape == (NTR, N2)
        assert t.strides == v2.strides[::-1]
        assert t.base is v2.base
        assert t[2, 1] == v2[1, 2]
        assert np.array_equal(np.asarray(t), v2.base.T)
        assert t.T.shape == v2.shape and t.T.strides == v2.strides

    def test_transpose_of_1d_is_the_same_view(self, v1):
        t = v1.T
        assert (t.shape, t.strides, t.base) == (v1.shape, v1.strides, v1.base)

    def test_views_cannot_be_created_from_python(self, v1):
        with pytest.raises(TypeError, match=r"^cannot create 'movifront\.ResultView' instances$"):
            type(v1)()

    def test_iteration(self, v1, v2):
        items = list(v1)
        assert items == v1.base.tolist()
        assert all(type(x) is float for x in items)
        rows = list(v2)
        assert [r.shape for r in rows] == [(NTR,)] * N2
        assert [list(r) for r in rows] == v2.base.tolist()


class TestIndexing:
    @pytest.mark.parametrize("key", [0, 3, -1, -N1, np.int64(2), (4,), (-2,)])
    def test_full_index_1d(self, v1, key):
        x = v1[key]
        assert type(x) is float
        assert x == v1.base[key]

    @pytest.mark.parametrize("key", [(0, 0), (3, 2), (-1, -3), (np.int32(1), 1)])
    def test_full_index_2d(self, v2, key):
        x = v2[key]
        assert type(x) is float
        assert x == v2.base[key]

    @pytest.mark.parametrize("ndim, key, axis", [
        (1, N1, 0),
        (1, -N1 - 1, 0),
        (1, 2**70, 0),
        (1, -(2**70), 0),
        (1, (N1,), 0),
        (1, np.int64(N1), 0),
        (2, (N2, 0), 0),
        (2, (-N2 - 1, 0), 0),
        (2, (0, NTR), 1),
        (2, (0, -NTR - 1), 1),
        (2, (N2, NTR), 0),
    ])
    def test_full_index_out_of_range(self, v1, v2, ndim, key, axis):
        v = v1 if ndim == 1 else v2
        msg = rf"^Out of bounds on buffer access \(axis {axis}\)$"
        with pytest.raises(IndexError, match=msg):
            v[key]
        before = v.base.copy()
        with pytest.raises(IndexError, match=msg):
            v[key] = 1.0
        assert np.array_equal(v.base, before)

    @pytest.mark.parametrize("ndim, key, axis", [
        (1, (Ellipsis, N1), 0),
        (1, (Ellipsis, -N1 - 1), 0),
        (2, N2, 0),
        (2, -N2 - 1, 0),
        (2, (N2, slice(None)), 0),
        (2, (slice(None), NTR), 1),
        (2, (slice(1, 2), -NTR - 1), 1),
        (2, (Ellipsis, NTR), 1),
        (2, (N2, Ellipsis), 0),
    ])
    def test_integer_out_of_range_in_slicing(self, v1, v2, ndim, key, axis):
        v = v1 if ndim == 1 else v2
        msg = rf"^Index out of bounds \(axis {axis}\)$"
        with pytest.raises(IndexError, match=msg):
            v[key]
        with pytest.raises(IndexError, match=msg):
            v[key] = 1.0

    def test_iterating_2d_rows_past_the_end(self, v2):
        it = iter(v2)
        for _ in range(N2):
            next(it)
        with pytest.raises(StopIteration):
            next(it)

    @pytest.mark.parametrize("ndim, key", [
        (1, slice(None)),
        (1, slice(None, None, -1)),
        (1, slice(1, 5, 2)),
        (1, slice(-2, None)),
        (1, slice(4, 0, -2)),
        (1, slice(None, None, -4)),
        (1, slice(N1 + 3, None)),
        (1, slice(0, 0, -1)),
        (1, Ellipsis),
        # one element under a step whose byte stride would overflow
        (1, slice(None, None, 2 ** 62)),
        (1, slice(None, None, -2 ** 62)),
        (1, slice(2, None, 2 ** 63 - 1)),
        (2, (slice(None, None, 2 ** 61), slice(None, None, -2 ** 62))),
        (2, 1),
        (2, -1),
        (2, (slice(None), 2)),
        (2, (slice(None), -3)),
        (2, (slice(None, None, -1), slice(None, None, -2))),
        (2, (slice(1, 3), 0)),
        (2, (slice(1, 2), slice(None))),
        (2, (Ellipsis, 1)),
        (2, (1, Ellipsis)),
        (2, (slice(3, 1), slice(None))),
        (2, (slice(None, None, 2), slice(1, None))),
        (2, Ellipsis),
    ])
    def test_slicing_matches_numpy(self, v1, v2, ndim, key):
        v = v1 if ndim == 1 else v2
        r = v[key]
        a = v.base[key]
        assert type(r) is type(v)
        assert r.base is v.base
        assert (r.shape, r.strides, r.ndim, r.size, r.nbytes) == (a.shape, a.strides, a.ndim, a.size, a.nbytes)
        assert np.array_equal(np.asarray(r), a)
        if a.size:
            assert np.shares_memory(np.asarray(r), v.base)
        assert r.is_c_contig() == a.flags.c_contiguous
        assert r.is_f_contig() == a.flags.f_contiguous

    def test_slices_of_slices(self, v2):
        r = v2[::-1, 1:][1:, ::-1][1]
        a = v2.base[::-1, 1:][1:, ::-1][1]
        assert (r.shape, r.strides) == (a.shape, a.strides)
        assert list(r) == a.tolist()
        assert r.base is v2.base

    @pytest.mark.parametrize("ndim, key", [(1, (Ellipsis, 2)), (1, (Ellipsis, -1)), (2, (1, Ellipsis, 2))])
    def test_ellipsis_with_every_axis_indexed_gives_an_element(self, v1, v2, ndim, key):
        v = v1 if ndim == 1 else v2
        x = v[key]
        assert type(x) is float and x == v.base[key]

    @pytest.mark.parametrize("ndim, key, exc, msg", [
        (1, "a", TypeError, "Cannot index with type 'str'"),
        (1, 1.0, TypeError, "Cannot index with type 'float'"),
        (1, None, TypeError, "Cannot index with type 'NoneType'"),
        (2, (0, [1]), TypeError, "Cannot index with type 'list'"),
        (1, (0, 0), IndexError, "too many indices for a 1-dimensional view (2 given)"),
        (2, (0, slice(None), 0), IndexError, "too many indices for a 2-dimensional view (3 given)"),
        (2, (Ellipsis, Ellipsis), IndexError, "an index can only have a single ellipsis ('...')"),
        (1, slice(None, None, 0), ValueError, "slice step cannot be zero"),
    ])
    def test_bad_keys(self, v1, v2, ndim, key, exc, msg):
        v = v1 if ndim == 1 else v2
        with pytest.raises(exc) as info:
            v[key]
        assert str(info.value) == msg
        with pytest.raises(exc) as info:
            v[key] = 0.0
        assert str(info.value) == msg


class _Floaty:
    def __float__(self):
        return 2.5


class TestWrite:
    @pytest.mark.parametrize("value, stored", [
        (1.25, 1.25), (3, 3.0), (True, 1.0), (np.float32(1.5), 1.5), (_Floaty(), 2.5), (2**1000, 2.0**1000),
    ])
    def test_element_write_converts_to_float(self, v1, value, stored):
        v1[-2] = value
        assert v1.base[N1 - 2] == stored
        assert type(v1[-2]) is float

    def test_element_write_2d_and_through_derived_views(self, v2):
        v2[1, -1] = 7.0
        v2.T[0, 3] = 8.0
        v2[::-1, :][0][1] = 9.0
        v2[:, 2][0] = 10.0
        assert (v2.base[1, 2], v2.base[3, 0], v2.base[3, 1], v2.base[0, 2]) == (7.0, 8.0, 9.0, 10.0)

    @pytest.mark.parametrize("value, msg", [
        ("1.0", "must be real number, not str"),
        (None, "must be real number, not NoneType"),
        ([1.0], "must be real number, not list"),
    ])
    def test_element_write_refuses_non_numbers(self, v1, v2, value, msg):
        for v, key in ((v1, 0), (v2, (0, 0)), (v2, 1)):
            before = v.base.copy()
            with pytest.raises(TypeError) as info:
                v[key] = value
            assert str(info.value) == msg
            assert np.array_equal(v.base, before)

    def test_delete_is_refused(self, v1):
        with pytest.raises(TypeError, match=r"^Cannot delete view elements$"):
            del v1[0]

    def test_slice_assignment(self, v1, v2):
        v1[1::2] = 7
        assert v1.base.tolist() == [0.5, 7.0, 2.5, 7.0, 4.5, 7.0]
        v2[:, 0] = np.array([1.0, 2.0, 3.0, 4.0])
        v2[-1] = view1([5.0, 6.0, 7.0])
        assert v2.base[:, 0].tolist() == [1.0, 2.0, 3.0, 5.0]
        assert v2.base[-1].tolist() == [5.0, 6.0, 7.0]

    def test_overlapping_assignment_reads_the_source_first(self, v1, v2):
        v1[::-1] = v1
        assert v1.base.tolist() == [5.5, 4.5, 3.5, 2.5, 1.5, 0.5]
        v2[1:] = v2[:-1]
        expected = np.arange(N2 * NTR).reshape(N2, NTR) + 0.25
        expected[1:] = expected[:-1].copy()
        assert np.array_equal(v2.base, expected)

    @pytest.mark.parametrize("key, value, msg", [
        (slice(None), np.zeros(N1 - 1), "shape mismatch in assignment to a view"),
        (slice(None), np.zeros((N1, 1)), "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (slice(None), np.zeros(N1, dtype=np.int64), "Buffer dtype mismatch, expected 'double' but got format 'l'"),
        (slice(None), np.zeros(N1, dtype=np.float32), "Buffer dtype mismatch, expected 'double' but got format 'f'"),
        (slice(None), np.zeros(N1, dtype=">f8"), "Big-endian buffer not supported on little-endian compiler"),
    ])
    def test_slice_assignment_refusals(self, v1, key, value, msg):
        before = v1.base.copy()
        with pytest.raises(ValueError) as info:
            v1[key] = value
        assert str(info.value) == msg
        assert np.array_equal(v1.base, before)


class TestCopies:
    @pytest.mark.parametrize("method, c, f", [("copy", True, False), ("copy_fortran", False, True)])
    def test_copy_of_a_strided_2d_view(self, v2, method, c, f):
        src = v2[::-1, ::2]
        r = getattr(src, method)()
        assert type(r) is type(v2)
        assert r.base is not v2.base and not np.shares_memory(r.base, v2.base)
        assert r.base.flags.c_contiguous == c and r.base.flags.f_contiguous == f
        assert (r.is_c_contig(), r.is_f_contig()) == (c, f)
        assert r.shape == src.shape
        assert r.strides == ((16, 8) if c else (8, 32))
        assert np.array_equal(np.asarray(r), v2.base[::-1, ::2])
        r[0, 0] = -1.0
        assert v2[-1, 0] != -1.0

    @pytest.mark.parametrize("method", ["copy", "copy_fortran"])
    def test_copy_of_a_reversed_1d_view(self, v1, method):
        r = getattr(v1[::-1], method)()
        assert r.strides == (8,)
        assert list(r) == v1.base[::-1].tolist()
        assert r.base is not v1.base

    def test_copy_of_an_empty_view(self, v2):
        r = v2[2:2].copy()
        assert r.shape == (0, NTR) and r.size == 0
        assert r.is_c_contig() and r.is_f_contig()


PyBUF_WRITABLE = 0x0001
PyBUF_FORMAT = 0x0004
PyBUF_ND = 0x0008
PyBUF_STRIDES = 0x0010 | PyBUF_ND
PyBUF_C_CONTIGUOUS = 0x0020 | PyBUF_STRIDES
PyBUF_F_CONTIGUOUS = 0x0040 | PyBUF_STRIDES
PyBUF_ANY_CONTIGUOUS = 0x0080 | PyBUF_STRIDES


class Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.py_object),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
_release_buffer.restype = None


def export(obj, flags):
    """What a buffer request with `flags` fills in, as a dict."""
    b = Py_buffer()
    _get_buffer(obj, ctypes.byref(b), flags)
    try:
        return {
            "buf": b.buf,
            "obj": b.obj,
            "len": b.len,
            "itemsize": b.itemsize,
            "readonly": b.readonly,
            "ndim": b.ndim,
            "format": b.format,
            "shape": None if not b.shape else tuple(b.shape[k] for k in range(b.ndim)),
            "strides": None if not b.strides else tuple(b.strides[k] for k in range(b.ndim)),
            "suboffsets": bool(b.suboffsets),
        }
    finally:
        _release_buffer(ctypes.byref(b))


class TestBufferExport:
    def test_asarray_shares_memory(self, v):
        a = np.asarray(v)
        assert a.dtype == np.float64 and a.shape == v.shape and a.strides == v.strides
        assert np.shares_memory(a, v.base)
        a.flat[-1] = -3.0
        assert v.base.flat[-1] == -3.0

    def test_memoryview_of_a_reversed_slice(self, v2):
        s = v2[::-1, 1]
        m = memoryview(s)
        assert (m.format, m.itemsize, m.ndim, m.readonly) == ("d", 8, 1, False)
        assert m.shape == (N2,) and m.strides == (-v2.strides[0],)
        assert m.tolist() == v2.base[::-1, 1].tolist()
        m[0] = 11.0
        assert v2.base[-1, 1] == 11.0

    @pytest.mark.parametrize("flags, shape, strides, fmt", [
        (0, False, False, False),
        (PyBUF_WRITABLE, False, False, False),
        (PyBUF_FORMAT, False, False, True),
        (PyBUF_ND, True, False, False),
        (PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE, True, True, True),
        (PyBUF_C_CONTIGUOUS, True, True, False),
        (PyBUF_ANY_CONTIGUOUS | PyBUF_FORMAT, True, True, True),
    ])
    def test_fields_filled_only_when_asked(self, v2, flags, shape, strides, fmt):
        e = export(v2, flags)
        assert e["obj"] is v2
        assert e["buf"] == v2.base.ctypes.data
        assert (e["len"], e["itemsize"], e["readonly"], e["ndim"]) == (N2 * NTR * 8, 8, 0, 2)
        assert e["shape"] == ((N2, NTR) if shape else None)
        assert e["strides"] == ((NTR * 8, 8) if strides else None)
        assert e["format"] == (b"d" if fmt else None)
        assert not e["suboffsets"]

    @pytest.mark.parametrize("key, flags, msg", [
        (slice(None, None, 2), 0, "view is not C-contiguous"),
        (slice(None, None, 2), PyBUF_ND, "view is not C-contiguous"),
        (slice(None, None, -1), PyBUF_C_CONTIGUOUS, "view is not C-contiguous"),
        ("T", PyBUF_C_CONTIGUOUS, "view is not C-contiguous"),
        ("full", PyBUF_F_CONTIGUOUS, "view is not Fortran contiguous"),
        ((slice(None), slice(None, None, 2)), PyBUF_ANY_CONTIGUOUS, "view is not contiguous"),
    ])
    def test_contiguity_requests_that_cannot_be_met(self, v2, key, flags, msg):
        s = v2.T if key == "T" else v2 if key == "full" else v2[key]
        with pytest.raises(BufferError) as info:
            export(s, flags)
        assert str(info.value) == msg

    @pytest.mark.parametrize("key, flags", [
        ("T", PyBUF_F_CONTIGUOUS),
        ("T", PyBUF_ANY_CONTIGUOUS),
        ((slice(None), 0), PyBUF_STRIDES),
        ((0, slice(None)), 0),
        ((slice(1, 2), slice(None)), PyBUF_C_CONTIGUOUS | PyBUF_F_CONTIGUOUS),
    ])
    def test_contiguity_requests_that_can_be_met(self, v2, key, flags):
        s = v2.T if key == "T" else v2[key]
        e = export(s, flags)
        assert e["len"] == s.nbytes and e["obj"] is s

    def test_ctypes_writes_through_a_simple_export(self, v1):
        arr = (ctypes.c_double * N1).from_buffer(v1)
        arr[2] = 42.0
        assert v1.base[2] == 42.0

    def test_exports_and_derived_views_keep_memory_alive(self):
        m = memoryview(view1([1.0, 2.0, 3.0, 4.0])[::-1])
        a = np.asarray(view2([[1.0, 2.0], [3.0, 4.0]]).T)
        s = view1([5.0, 6.0, 7.0])[1:]
        gc.collect()
        junk = [np.full(4, -1.0) for _ in range(100)]
        assert m.tolist() == [4.0, 3.0, 2.0, 1.0]
        assert a.tolist() == [[1.0, 3.0], [2.0, 4.0]]
        assert list(s) == [6.0, 7.0] and s.base.tolist() == [5.0, 6.0, 7.0]
        m.release()
        del junk

    def test_no_references_left_behind(self, v2):
        base = v2.base
        gc.collect()
        before = sys.getrefcount(base)
        for _ in range(50):
            r = v2[::-1, 1:].T
            m = memoryview(r)
            np.asarray(v2[1])
            m.release()
            list(v2)
            for key in ((N2, 0), (0, slice(None), 0), N2):
                with pytest.raises(IndexError):
                    v2[key]
            with pytest.raises(BufferError):
                export(v2[:, ::2], 0)
            del r, m
        gc.collect()
        assert sys.getrefcount(base) == before


class TestPickle:
    @pytest.mark.parametrize("operation", [
        *(pytest.param(lambda x, p=p: pickle.dumps(x, protocol=p), id=f"pickle{p}")
          for p in range(pickle.HIGHEST_PROTOCOL + 1)),
        pytest.param(copy.copy, id="copy"),
        pytest.param(copy.deepcopy, id="deepcopy"),
    ])
    def test_refused(self, v, operation):
        for obj in (v, v[1:]):
            with pytest.raises(TypeError, match=r"^cannot pickle 'movifront\.ResultView' object$"):
                operation(obj)


class TestPassBack:
    # diago (1, 2, 2), lower (., 1, 1), upper (1, 1, .), sm (2, 4, 3) solves to
    # exactly (1, 1, 1).
    @pytest.mark.parametrize("form", ["plain", "reversed", "strided"])
    def test_views_solve_a_system(self, form):
        rows = {"lower": [9.0, 1.0, 1.0], "diago": [1.0, 2.0, 2.0], "upper": [1.0, 1.0, 9.0], "sm": [2.0, 4.0, 3.0]}
        if form == "plain":
            args = [view1(r) for r in rows.values()]
        elif form == "reversed":
            args = [view1(r[::-1])[::-1] for r in rows.values()]
        else:
            args = [view1(np.repeat(r, 3))[1::3] for r in rows.values()]
        x, nx2 = movifront.thomas_vecteurs(*args)
        assert list(x) == [1.0, 1.0, 1.0] and nx2 == 3.0
        # The solution is itself a view and goes straight back in.
        y, ny2 = movifront.thomas_vecteurs(view1([0.0] * 3), x, view1([0.0] * 3), x)
        assert list(y) == [1.0, 1.0, 1.0] and ny2 == 3.0

    def test_columns_of_a_2d_view_are_1d_views(self, v2):
        col = v2[:, 1]
        x, _ = movifront.thomas_vecteurs(np.zeros(N2), np.ones(N2), np.zeros(N2), col)
        assert list(x) == v2.base[:, 1].tolist()

    def test_2d_views_go_back_into_2d_parameters(self, v2):
        xi = np.linspace(0.0, 1.0, N2)
        args = dict(xi=xi, Vj=0.1, Wj=0.2, Xs=1.0, R=2.0, dts=0.1, Thj=1.0, constants={"XH2O": 1.0, "Dscale": 1.0})
        ujm = np.ascontiguousarray(v2.base)
        expected = np.asarray(movifront.functionFTr(ujm=ujm, **args))
        for form in (v2, v2.T.copy_fortran().T, v2.copy_fortran()):
            r = movifront.functionFTr(ujm=form, **args)
            assert np.array_equal(np.asarray(r), expected)

    @pytest.mark.parametrize("call, expected, got", [
        (lambda v1, v2: movifront.thomas_vecteurs(v2, v1, v1, v1), 1, 2),
        (lambda v1, v2: movifront.thomas_vecteurs(v1, v1, v1, v2.T), 1, 2),
        (lambda v1, v2: movifront.functionFTr(np.linspace(0.0, 1.0, N1), 0.1, 0.2, v1, 1.0, 2.0, 0.1, 1.0,
                                              {"XH2O": 1.0, "Dscale": 1.0}), 2, 1),
    ])
    def test_wrong_number_of_dimensions(self, v1, v2, call, expected, got):
        msg = rf"^Buffer has wrong number of dimensions \(expected {expected}, got {got}\)$"
        with pytest.raises(ValueError, match=msg):
            call(v1, v2)
