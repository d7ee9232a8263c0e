"""functionFTr: one implicit step of every trace species.

Each species k gets its own tridiagonal system from its diffusivity
DifTr[k] = mp.TraceDiff(Thj, XH2O)[k] / Dscale and front coefficient
kt[k] = mp.Kdd(Thj)[k]; thomas_vecteurs solves it and the solution becomes
column k of the n x ntr result.
"""
import re

import numpy as np
import pytest

import movifront
from trace_support import (
    CONSTANTS, OOB0, STEP, Exact, Fixed, Is, Props, Recorder, balance_rows, bits_equal, close_rows,
    ftr_call, grid, grouped_rows, profiles, residual, run_both)

N, NTR = 7, 3


@pytest.fixture
def props(monkeypatch):
    p = Props(NTR)
    monkeypatch.setattr(movifront, "mp", p)
    return p


def coefficients(props, Thj=STEP["Thj"], constants=CONSTANTS):
    return props.TraceDiff(Thj, constants["XH2O"]) / constants["Dscale"], props.Kdd(Thj)


def layout(a, how):
    if how == "C":
        return np.ascontiguousarray(a)
    if how == "F":
        return np.asfortranarray(a)
    big = np.full((2 * a.shape[0], 3 * a.shape[1] + 1), np.nan)
    view = big[::2, 1::3][:, ::-1]  # both axes strided, columns reversed in memory
    view[...] = a
    return view


class TestCallSequence:
    def test_calls_in_order_with_their_arguments(self, monkeypatch):
        rec = Recorder(monkeypatch, Props(2), {"XH2O": 1, "Dscale": 2.0})
        xi, (ujm, _) = grid(5), profiles(5, 2)
        res = movifront.functionFTr(xi, -0.3, 0.2, ujm, 1.0, 2.5, 0.1, np.float64(1.75), rec.constants)

        z = rec.zeros
        expected = [
            ("constants", "XH2O"),
            ("np.shape", Is(xi)),
            ("np.shape", Is(ujm)),
            ("np.zeros", Exact((Exact(5), Exact(2)))),
            ("mp.TraceDiff", Exact(1.75), Exact(1.0)),
            ("constants", "Dscale"),
            ("mp.Kdd", Exact(1.75)),
            ("np.zeros", Exact(5)),
            ("np.zeros", Exact(5)),
        ]
        for k in range(2):
            b = 3 + 7 * k  # upper, lower, diagonal, sm of species k
            expected += [("np.zeros", Exact(5))] * 4
            expected.append(("thomas_vecteurs", Is(z[b + 1]), Is(z[b + 2]), Is(z[b]), Is(z[b + 3])))
            expected += [("np.zeros", 4), ("np.zeros", 5), ("np.zeros", 5)]  # the solver's own
        assert rec.log == expected
        assert res.base is z[0]
        assert res.shape == (5, 2)

    def test_module_globals_are_looked_up_at_each_use(self, props, monkeypatch):
        calls = []
        orig = movifront.thomas_vecteurs

        def counting(*args):
            calls.append(1)
            return orig(*args)

        xi, (ujm, _) = grid(N), profiles(N, NTR)
        monkeypatch.setattr(movifront, "thomas_vecteurs", counting)
        ftr_call(xi, ujm)()
        assert len(calls) == NTR
        monkeypatch.delattr(movifront, "thomas_vecteurs")
        with pytest.raises(NameError, match="^name 'thomas_vecteurs' is not defined$"):
            ftr_call(xi, ujm)()


class TestResults:
    def test_rows_follow_the_cell_balance_and_keep_their_evaluation_order(self, props, monkeypatch):
        xi, (ujm, _) = grid(N), profiles(N, NTR)
        D, kt = coefficients(props)
        rec = Recorder(monkeypatch, props)
        res = np.asarray(ftr_call(xi, ujm)())
        assert len(rec.systems) == NTR
        for k in range(NTR):
            got = rec.systems[k]
            args = (xi, STEP["Vj"], STEP["Wj"], ujm[:, k], STEP["Xs"], STEP["R"], STEP["dts"], D[k], kt[k])
            assert close_rows(got, balance_rows(*args))
            assert all(bits_equal(g, e) for g, e in zip(got, grouped_rows(*args, sensitivity=False)))
            assert bits_equal(res[:, k], rec.solutions[k])

    @pytest.mark.parametrize("how", ["C", "F", "sliced"])
    def test_each_column_solves_its_species_system(self, props, how):
        xi, (ujm, _) = grid(N), profiles(N, NTR)
        D, kt = coefficients(props)
        res = np.asarray(run_both(ftr_call(xi, layout(ujm, how))))
        assert res.shape == (N, NTR)
        for k in range(NTR):
            rows = balance_rows(xi, STEP["Vj"], STEP["Wj"], ujm[:, k], STEP["Xs"], STEP["R"], STEP["dts"],
                                D[k], kt[k])
            assert residual(rows, res[:, k]) < 1e-12
        assert bits_equal(res, run_both(ftr_call(xi, np.ascontiguousarray(ujm))))

    def test_permuting_species_permutes_the_columns(self, props, monkeypatch):
        xi, (ujm, _) = grid(N), profiles(N, NTR)
        D, kt = props.TraceDiff(1.7, 0.3), props.Kdd(1.7)
        perm = [2, 0, 1]
        monkeypatch.setattr(movifront, "mp", Fixed(D=D, kt=kt))
        base = np.asarray(run_both(ftr_call(xi, ujm)))
        monkeypatch.setattr(movifront, "mp", Fixed(D=D[perm], kt=kt[perm]))
        permuted = np.asarray(run_both(ftr_call(xi, ujm[:, perm])))
        assert bits_equal(permuted, base[:, perm])

    def test_boundary_and_extra_rows_of_ujm_are_not_read(self, props):
        xi, (ujm, _) = grid(N), profiles(N, NTR)
        dirty = np.vstack([ujm, np.full((2, NTR), np.inf)])
        dirty[0] = dirty[N - 1] = np.nan
        assert bits_equal(run_both(ftr_call(xi, dirty)), run_both(ftr_call(xi, ujm)))

    def test_property_entries_beyond_ntr_are_ignored(self, props, monkeypatch):
        xi, (ujm, _) = grid(N), profiles(N, NTR)
        D, kt = Props(NTR + 2).TraceDiff(1.7, 0.3), Props(NTR + 2).Kdd(1.7)
        monkeypatch.setattr(movifront, "mp", Fixed(D=D, kt=kt))
        longer = run_both(ftr_call(xi, ujm))
        monkeypatch.setattr(movifront, "mp", Fixed(D=D[:NTR], kt=kt[:NTR]))
        assert bits_equal(longer, run_both(ftr_call(xi, ujm)))

    def test_kt_one_and_zero_wj_give_zero_gradient_end_rows(self, props, monkeypatch):
        xi, (ujm, _) = grid(N), profiles(N, NTR)
        D = props.TraceDiff(1.7, 0.3)
        monkeypatch.setattr(movifront, "mp", Fixed(D=D, kt=np.ones(NTR)))
        res = np.asarray(run_both(ftr_call(xi, ujm, Wj=0.0)))
        rec = Recorder(monkeypatch, movifront.mp)
        ftr_call(xi, ujm, Wj=0.0)()
        for k, (lower, diagonal, upper, _) in enumerate(rec.systems):
            d = D[k] / CONSTANTS["Dscale"]
            assert (diagonal[0], upper[0], diagonal[N - 1], lower[N - 1]) == (d, -d, d, -d)
            assert res[0, k] == pytest.approx(res[1, k], rel=1e-12)
            assert res[N - 1, k] == pytest.approx(res[N - 2, k], rel=1e-12)

    def test_nan_spacing_is_not_a_zero_division(self, props):
        xi = grid(N)
        xi[3] = np.nan
        res = np.asarray(run_both(ftr_call(xi, profiles(N, NTR)[0])))
        assert np.isnan(res).any()


class TestSizes:
    def test_no_species_still_calls_the_property_module(self, monkeypatch):
        rec = Recorder(monkeypatch, Props(NTR))
        res = ftr_call(grid(N), np.zeros((N, 0)))()
        assert res.shape == (N, 0)
        names = rec.names()
        assert names.count("mp.TraceDiff") == names.count("mp.Kdd") == 1
        assert "thomas_vecteurs" not in names

    def test_two_nodes_give_zero_without_reading_ujm(self, props):
        res = run_both(ftr_call(np.array([0.0, 1.0]), np.zeros((0, NTR))))
        assert res.shape == (2, NTR)
        assert np.array_equal(np.asarray(res), np.zeros((2, NTR)))

    @pytest.mark.parametrize("n", [0, 1])
    @pytest.mark.parametrize("ntr", [0, NTR])
    def test_fewer_than_two_nodes_fail_while_building_faces(self, monkeypatch, n, ntr):
        rec = Recorder(monkeypatch, Props(NTR))
        with pytest.raises(IndexError, match=f"^{re.escape(OOB0)}$"):
            ftr_call(np.zeros(n), np.zeros((n, ntr)))()
        assert rec.names()[-3:] == ["mp.Kdd", "np.zeros", "np.zeros"]

    @pytest.mark.parametrize("short", ["kt", "D"])
    def test_short_property_result_fails_when_the_species_reaches_it(self, props, monkeypatch, short):
        D, kt = props.TraceDiff(1.7, 0.3), props.Kdd(1.7)
        fixed = Fixed(D=D[:2] if short == "D" else D, kt=kt[:2] if short == "kt" else kt)
        rec = Recorder(monkeypatch, fixed)
        with pytest.raises(IndexError, match=f"^{re.escape(OOB0)}$"):
            ftr_call(grid(N), profiles(N, NTR)[0])()
        assert rec.names().count("thomas_vecteurs") == 2


class RefusesDivision:
    __array_ufunc__ = None

    def __rtruediv__(self, other):
        raise LookupError("no scale today")


def solver_returning(value):
    return lambda *args: value


def _case(name):
    """(call, exception type, exact text) of one failure, in the order the
    step meets them."""
    xi, (ujm, _) = grid(N), profiles(N, NTR)
    p = Props(NTR)
    D, kt = p.TraceDiff(1.7, 0.3), p.Kdd(1.7)
    mp, np_, solver = p, None, None
    call = None
    if name == "read-only ujm":
        ujm.setflags(write=False)
        exc = (ValueError, "buffer source array is read-only")
    elif name == "XH2O missing":
        call = ftr_call(xi, ujm, {"Dscale": 2.0})
        exc = (KeyError, "'XH2O'")
    elif name == "Dscale missing":
        call = ftr_call(xi, ujm, {"XH2O": 0.3})
        exc = (KeyError, "'Dscale'")
    elif name == "XH2O not a number":
        call = ftr_call(xi, ujm, {"XH2O": "wet", "Dscale": 2.0})
        exc = (TypeError, "must be real number, not str")
    elif name == "xi None":
        xi = None
        exc = (IndexError, "tuple index out of range")
    elif name == "ujm None":
        ujm = None
        exc = (IndexError, "tuple index out of range")
    elif name == "count beyond 32 bits":
        class Huge:
            zeros = staticmethod(np.zeros)

            @staticmethod
            def shape(obj):
                return (2 ** 31,) if obj is xi else np.shape(obj)

        np_ = Huge()
        exc = (OverflowError, "value too large to convert to int")
    elif name == "TraceDiff raises":
        mp = Fixed(D=None, kt=kt)

        def refuse(T, x):
            raise ArithmeticError("no diffusivity")

        mp.TraceDiff = refuse
        exc = (ArithmeticError, "no diffusivity")
    elif name == "Dscale division fails":
        call = ftr_call(xi, ujm, {"XH2O": 0.3, "Dscale": RefusesDivision()})
        exc = (LookupError, "no scale today")
    elif name == "TraceDiff None":
        mp = Fixed(D=None, kt=kt)
        exc = (TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'")
    elif name == "diffusivities 2-D":
        mp = Fixed(D=np.ones((NTR, 1)), kt=kt)
        exc = (ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)")
    elif name == "Kdd int64":
        mp = Fixed(D=D, kt=np.ones(NTR, dtype=np.int64))
        exc = (ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'")
    elif name == "Kdd read-only":
        ro = kt.copy()
        ro.setflags(write=False)
        mp = Fixed(D=D, kt=ro, shared=True)
        exc = (ValueError, "buffer source array is read-only")
    elif name == "Kdd None":
        mp = Fixed(D=D, kt=None)
        exc = (IndexError, OOB0)
    elif name == "ujm short of rows":
        ujm = ujm[: N - 2]
        exc = (IndexError, OOB0)
    elif name in ("zero h23", "zero h12"):
        xi[3 if name == "zero h23" else 2] = xi[2 if name == "zero h23" else 1]
        exc = (ZeroDivisionError, "float division")
    elif name == "zero pivot":
        mp = Fixed(D=np.zeros(NTR), kt=kt)
        call = ftr_call(xi, ujm, Vj=0.0)
        exc = (ZeroDivisionError, "float division")
    elif name == "solver gives three items":
        solver = solver_returning((np.zeros(N), 0.0, 0.0))
        exc = (ValueError, "too many values to unpack (expected 2)")
    elif name == "solver gives one item":
        solver = solver_returning((np.zeros(N),))
        exc = (ValueError, "need more than 1 value to unpack")
    elif name == "solver gives no item":
        solver = solver_returning(())
        exc = (ValueError, "need more than 0 values to unpack")
    elif name == "solver result not iterable":
        solver = solver_returning(5)
        exc = (TypeError, "cannot unpack non-iterable int object")
    elif name == "solution item not a number":
        solver = solver_returning((["x"] * N, 0.0))
        exc = (TypeError, "must be real number, not str")
    else:
        raise AssertionError(name)
    return call or ftr_call(xi, ujm), mp, np_, solver, exc


FAILURES = [
    "read-only ujm", "XH2O missing", "Dscale missing", "XH2O not a number", "xi None", "ujm None",
    "count beyond 32 bits", "TraceDiff raises", "Dscale division fails", "TraceDiff None",
    "diffusivities 2-D", "Kdd int64", "Kdd read-only", "Kdd None", "ujm short of rows", "zero h23",
    "zero h12", "zero pivot", "solver gives three items", "solver gives one item",
    "solver gives no item", "solver result not iterable", "solution item not a number",
]


@pytest.mark.parametrize("name", FAILURES)
def test_failures(monkeypatch, name):
    call, mp, np_, solver, (etype, text) = _case(name)
    monkeypatch.setattr(movifront, "mp", mp)
    if np_ is not None:
        monkeypatch.setattr(movifront, "np", np_)
    if solver is not None:
        monkeypatch.setattr(movifront, "thomas_vecteurs", solver)
    with pytest.raises(etype) as info:
        run_both(call)
    assert str(info.value) == text
