"""derivativeFTr: the trace step and its forward sensitivity along p.

For every species the step system A u = sm is solved, then A w = sm' - A' u
with the same matrix, A' and sm' being the entry-wise derivatives along p
(DVj, DWj, DXs, DR, alphaj = dThj/dp, vjm = dujm/dp). Returns (u, w).
"""
import functools
import re

import numpy as np
import pytest

import movifront
from trace_support import (
    DSTEP, OOB0, OOB1, STEP, Exact, Fixed, Is, Props, Recorder, balance_rows, bits_equal,
    close_rows, dtr_call, ftr_call, grid, grouped_rows, profiles, run_both)

N, NTR = 7, 3
DERIVS = ("DVj", "DWj", "DXs", "DR", "alphaj")


@pytest.fixture
def props(monkeypatch):
    p = Props(NTR)
    monkeypatch.setattr(movifront, "mp", p)
    return p


def inputs(n=N, ntr=NTR):
    xi = grid(n)
    ujm, vjm = profiles(n, ntr)
    return xi, ujm, vjm


def uw(call):
    u, w = run_both(call)
    return np.asarray(u), np.asarray(w)


class TestCallSequence:
    def test_calls_in_order_with_their_arguments(self, monkeypatch):
        rec = Recorder(monkeypatch, Props(2), {"XH2O": 1, "Dscale": 2.0})
        xi, ujm, vjm = inputs(5, 2)
        res = movifront.derivativeFTr(xi, -0.3, 0.2, 0.7, -0.4, ujm, vjm, 1.0, 0.3, 2.5, -0.2, 0.1,
                                      np.float64(1.75), 2, rec.constants)

        z = rec.zeros
        T, x = Exact(1.75), Exact(1.0)
        expected = [
            ("constants", "XH2O"),
            ("np.shape", Is(xi)),
            ("np.shape", Is(ujm)),
            ("np.zeros", Exact((Exact(5), Exact(2)))),
            ("np.zeros", Exact((Exact(5), Exact(2)))),
            ("mp.TraceDiff", T, x),
            ("constants", "Dscale"),
            ("mp.DTraceDiff", T, x),
            ("constants", "Dscale"),
            ("mp.Kdd", T),
            ("mp.DKdd", T),
        ] + [("np.zeros", Exact(5))] * 12
        # z: uTrjk, wTrjk, xiplus, ximoins, upper, lower, diagonal, sm, Dupper,
        #    Dlower, Ddiagonal, Dsm, Aprime_u, sm2
        solver_zeros = [("np.zeros", 4), ("np.zeros", 5), ("np.zeros", 5)]  # the solver's own
        for _ in range(2):
            expected.append(("thomas_vecteurs", Is(z[5]), Is(z[6]), Is(z[4]), Is(z[7])))
            expected += solver_zeros
            expected.append(("thomas_vecteurs", Is(z[5]), Is(z[6]), Is(z[4]), Is(z[13])))
            expected += solver_zeros
        assert rec.log == expected
        assert type(res) is tuple and len(res) == 2
        assert res[0].base is z[0] and res[1].base is z[1]
        assert res[0].shape == res[1].shape == (5, 2)

    def test_both_solves_and_the_copies_use_the_step_system(self, props, monkeypatch):
        xi, ujm, vjm = inputs()
        D = props.TraceDiff(1.7, 0.3) / 2.0
        kt = props.Kdd(1.7)
        rec = Recorder(monkeypatch, props)
        u, w = (np.asarray(a) for a in dtr_call(xi, ujm, vjm)())
        assert len(rec.systems) == 2 * NTR
        for k in range(NTR):
            step, deriv = rec.systems[2 * k], rec.systems[2 * k + 1]
            args = (xi, STEP["Vj"], STEP["Wj"], ujm[:, k], STEP["Xs"], STEP["R"], STEP["dts"], D[k], kt[k])
            assert close_rows(step, balance_rows(*args))
            assert all(bits_equal(g, e) for g, e in zip(step, grouped_rows(*args, sensitivity=True)))
            assert all(bits_equal(a, b) for a, b in zip(step[:3], deriv[:3]))
            assert bits_equal(u[:, k], rec.solutions[2 * k])
            assert bits_equal(w[:, k], rec.solutions[2 * k + 1])


def moved(eps, xi, ujm, vjm, direction):
    """The inputs at p + eps when only `direction` (or all) moves."""
    s = dict(STEP)
    pairs = {"DVj": "Vj", "DWj": "Wj", "DXs": "Xs", "DR": "R", "alphaj": "Thj"}
    d = {k: (DSTEP[k] if direction in (k, "all") else 0.0) for k in DERIVS}
    for dk, k in pairs.items():
        s[k] = s[k] + eps * d[dk]
    v = vjm if direction in ("vjm", "all") else np.zeros_like(vjm)
    return dtr_call(xi, ujm + eps * v, v, **s, **d)


class TestSensitivity:
    @pytest.mark.parametrize("direction", DERIVS + ("vjm", "all"))
    def test_difference_quotient_tends_to_w(self, props, direction):
        xi, ujm, vjm = inputs()
        _, w = uw(moved(0.0, xi, ujm, vjm, direction))
        assert np.max(np.abs(w)) > 1e-3
        errors = []
        for eps in (1e-2, 1e-3):
            up, _ = uw(moved(eps, xi, ujm, vjm, direction))
            um, _ = uw(moved(-eps, xi, ujm, vjm, direction))
            errors.append(np.max(np.abs((up - um) / (2 * eps) - w)))
        scale = np.max(np.abs(w))
        assert errors[1] < 1e-6 * scale
        # Second order until rounding (u is linear in ujm, so along vjm alone
        # the quotient is exact from the start).
        assert errors[1] <= max(errors[0] / 50, 1e-11 * scale)

    def test_w_is_linear_in_the_derivatives_and_u_ignores_them(self, props):
        xi, ujm, vjm = inputs()
        u1, w1 = uw(dtr_call(xi, ujm, vjm))
        scaled = {k: 2.5 * DSTEP[k] for k in DERIVS}
        u2, w2 = uw(dtr_call(xi, ujm, 2.5 * vjm, **scaled))
        u0, w0 = uw(dtr_call(xi, ujm, np.zeros_like(vjm), **{k: 0.0 for k in DERIVS}))
        assert bits_equal(u1, u2) and bits_equal(u1, u0)
        assert np.max(np.abs(w2 - 2.5 * w1)) <= 1e-13 * np.max(np.abs(w2))
        assert np.array_equal(w0, np.zeros((N, NTR)))

    def test_u_agrees_with_functionFTr_to_rounding(self, props):
        xi, ujm, vjm = inputs()
        u, _ = uw(dtr_call(xi, ujm, vjm))
        f = np.asarray(run_both(ftr_call(xi, ujm)))
        assert np.max(np.abs(u - f)) <= 1e-13 * np.max(np.abs(f))

    def test_kt_one_keeps_dkt_in_the_first_derivative_row(self, props, monkeypatch):
        """With kt = 1 the first step row is D u0 - D u1 = 0, but A'[0, 0]
        still holds Dkt*alphaj*h*dx0*Vj, so sm2[0] moves with Dkt."""
        xi, ujm, vjm = inputs()
        D, DD = props.TraceDiff(1.7, 0.3), props.DTraceDiff(1.7, 0.3)
        sm2 = {}
        for c in (0.0, 0.8):
            rec = Recorder(monkeypatch, Fixed(D=D, DD=DD, kt=np.ones(NTR), Dkt=np.full(NTR, c)))
            u, _ = (np.asarray(a) for a in dtr_call(xi, ujm, vjm)())
            step = rec.systems[0]
            assert (step[1][0], step[2][0]) == (D[0] / 2.0, -D[0] / 2.0)
            sm2[c] = rec.systems[1][3][0]
        h, dx0 = STEP["R"] - STEP["Xs"], xi[1] - xi[0]
        expected = -(0.8 * DSTEP["alphaj"]) * (h * dx0 * STEP["Vj"]) * u[0, 0]
        assert sm2[0.8] - sm2[0.0] == pytest.approx(expected, rel=1e-12)


class TestPropertyArrays:
    @pytest.mark.parametrize("failure", [None, "faces", "zero spacing", "short DKdd"])
    def test_dkdd_array_is_never_written(self, props, monkeypatch, failure):
        xi, ujm, vjm = inputs()
        D, DD, kt = props.TraceDiff(1.7, 0.3), props.DTraceDiff(1.7, 0.3), props.Kdd(1.7)
        dkt = props.DKdd(1.7) if failure != "short DKdd" else props.DKdd(1.7)[:2]
        kept = dkt.copy()
        monkeypatch.setattr(movifront, "mp", Fixed(D=D, DD=DD, kt=kt, Dkt=dkt, shared=True))
        if failure == "faces":
            xi, ujm, vjm = np.zeros(1), ujm[:1], vjm[:1]
        elif failure == "zero spacing":
            xi[4] = xi[3]
        if failure is None:
            run_both(dtr_call(xi, ujm, vjm))
        else:
            with pytest.raises((IndexError, ZeroDivisionError)):
                run_both(dtr_call(xi, ujm, vjm))
        assert bits_equal(dkt, kept)

    def test_cached_property_module_gives_the_same_results_every_call(self, props, monkeypatch):
        xi, ujm, vjm = inputs()
        fresh = uw(dtr_call(xi, ujm, vjm))

        class Cached:
            TraceDiff = staticmethod(functools.lru_cache()(props.TraceDiff))
            DTraceDiff = staticmethod(functools.lru_cache()(props.DTraceDiff))
            Kdd = staticmethod(functools.lru_cache()(props.Kdd))
            DKdd = staticmethod(functools.lru_cache()(props.DKdd))

        monkeypatch.setattr(movifront, "mp", Cached)
        for _ in range(3):
            again = uw(dtr_call(xi, ujm, vjm))
            assert bits_equal(again[0], fresh[0]) and bits_equal(again[1], fresh[1])


class TestInputs:
    def test_read_only_inputs_are_accepted(self, props):
        xi, ujm, vjm = inputs()
        expected = uw(dtr_call(xi, ujm, vjm))
        for a in (xi, ujm, vjm):
            a.setflags(write=False)
        got = uw(dtr_call(xi, ujm, vjm))
        assert bits_equal(got[0], expected[0]) and bits_equal(got[1], expected[1])

    def test_unread_rows_and_columns_have_no_effect(self, props):
        xi, ujm, vjm = inputs()
        expected = uw(dtr_call(xi, ujm, vjm))
        u2, v2 = ujm.copy(), np.hstack([vjm, np.full((N, 2), np.inf)])
        for a in (u2, v2):
            a[0] = a[N - 1] = np.nan
        got = uw(dtr_call(xi, np.asfortranarray(u2), v2[::-1][::-1]))
        assert bits_equal(got[0], expected[0]) and bits_equal(got[1], expected[1])

    def test_no_species_still_calls_every_property_function(self, monkeypatch):
        dkt = np.array([0.25, 0.5])
        p = Props(2)
        p.DKdd = lambda T: dkt
        rec = Recorder(monkeypatch, p)
        u, w = dtr_call(grid(N), np.zeros((N, 0)), np.zeros((N, 0)))()
        assert u.shape == w.shape == (N, 0)
        names = rec.names()
        assert [names.count("mp." + f) for f in ("TraceDiff", "DTraceDiff", "Kdd", "DKdd")] == [1, 1, 1, 1]
        assert "thomas_vecteurs" not in names
        assert dkt.tolist() == [0.25, 0.5]

    def test_two_nodes_give_zero_without_reading_ujm_or_vjm(self, props):
        u, w = uw(dtr_call(np.array([0.0, 1.0]), np.zeros((0, NTR)), None))
        assert np.array_equal(u, np.zeros((2, NTR))) and np.array_equal(w, np.zeros((2, NTR)))

    @pytest.mark.parametrize("n", [0, 1])
    @pytest.mark.parametrize("ntr", [0, NTR])
    def test_fewer_than_two_nodes_fail_after_the_property_calls(self, monkeypatch, n, ntr):
        rec = Recorder(monkeypatch, Props(NTR))
        with pytest.raises(IndexError, match=f"^{re.escape(OOB0)}$"):
            dtr_call(np.zeros(n), np.zeros((n, ntr)), np.zeros((n, ntr)))()
        assert rec.names()[-3:] == ["mp.DKdd", "np.zeros", "np.zeros"]

    @pytest.mark.parametrize("short, solves", [("kt", 4), ("D", 4), ("DD", 4), ("vjm columns", 4)])
    def test_short_inputs_fail_in_the_species_they_miss(self, props, monkeypatch, short, solves):
        xi, ujm, vjm = inputs()
        vals = dict(D=props.TraceDiff(1.7, 0.3), DD=props.DTraceDiff(1.7, 0.3), kt=props.Kdd(1.7),
                    Dkt=props.DKdd(1.7))
        if short in vals:
            vals[short] = vals[short][:2]
        else:
            vjm = vjm[:, :2]
        rec = Recorder(monkeypatch, Fixed(**vals))
        with pytest.raises(IndexError) as info:
            dtr_call(xi, ujm, vjm)()
        assert str(info.value) == (OOB1 if short == "vjm columns" else OOB0)
        assert rec.names().count("thomas_vecteurs") == solves


class RefusesDivision:
    __array_ufunc__ = None

    def __rtruediv__(self, other):
        raise LookupError("no scale today")


def second_call_returns(value):
    orig = movifront.thomas_vecteurs
    calls = []

    def solver(*args):
        calls.append(1)
        return orig(*args) if len(calls) % 2 else value

    return solver


def _case(name):
    """(call, property module, solver, (exception type, exact text))."""
    xi, ujm, vjm = inputs()
    p = Props(NTR)
    vals = dict(D=p.TraceDiff(1.7, 0.3), DD=p.DTraceDiff(1.7, 0.3), kt=p.Kdd(1.7), Dkt=p.DKdd(1.7))
    mp, solver, call, consts, over = p, None, None, None, {}
    if name == "vjm int64":
        vjm = vjm.astype(np.int64)
        exc = (ValueError, "Buffer dtype mismatch, expected 'const double' but got 'long'")
    elif name == "XH2O missing":
        consts = {"Dscale": 2.0}
        exc = (KeyError, "'XH2O'")
    elif name == "Dscale missing":
        consts = {"XH2O": 0.3}
        exc = (KeyError, "'Dscale'")
    elif name == "DTraceDiff raises":
        def refuse(T, x):
            raise ArithmeticError("no derivative")

        mp = Fixed(**vals)
        mp.DTraceDiff = refuse
        exc = (ArithmeticError, "no derivative")
    elif name == "Dscale division fails":
        consts = {"XH2O": 0.3, "Dscale": RefusesDivision()}
        exc = (LookupError, "no scale today")
    elif name == "DTraceDiff None":
        mp = Fixed(**dict(vals, DD=None))
        exc = (TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'")
    elif name == "DKdd read-only":
        ro = vals["Dkt"]
        ro.setflags(write=False)
        mp = Fixed(**vals, shared=True)
        exc = (ValueError, "buffer source array is read-only")
    elif name == "DKdd None":
        mp = Fixed(**dict(vals, Dkt=None))
        exc = (IndexError, OOB0)
    elif name == "ujm short of rows":
        ujm = ujm[: N - 2]
        exc = (IndexError, OOB0)
    elif name == "vjm short of rows":
        vjm = vjm[: N - 2]
        exc = (IndexError, OOB0)
    elif name == "vjm None":
        vjm = None
        exc = (IndexError, OOB1)
    elif name == "zero spacing":
        xi[2] = xi[1]
        exc = (ZeroDivisionError, "float division")
    elif name == "zero pivot":
        mp = Fixed(**dict(vals, D=np.zeros(NTR)))
        over = {"Vj": 0.0}
        exc = (ZeroDivisionError, "float division")
    elif name == "first solve gives three items":
        solver = lambda *args: (np.zeros(N), 0.0, 0.0)  # noqa: E731
        exc = (ValueError, "too many values to unpack (expected 2)")
    elif name == "second solve gives one item":
        solver = second_call_returns((np.zeros(N),))
        exc = (ValueError, "need more than 1 value to unpack")
    elif name == "second solve gives no item":
        solver = second_call_returns(())
        exc = (ValueError, "need more than 0 values to unpack")
    elif name == "solution item not a number":
        solver = lambda *args: (["x"] * N, 0.0)  # noqa: E731
        exc = (TypeError, "can't multiply sequence by non-int of type 'float'")
    else:
        raise AssertionError(name)
    return call or dtr_call(xi, ujm, vjm, consts, **over), mp, solver, exc


FAILURES = [
    "vjm int64", "XH2O missing", "Dscale missing", "DTraceDiff raises", "Dscale division fails",
    "DTraceDiff None", "DKdd read-only", "DKdd None", "ujm short of rows", "vjm short of rows",
    "vjm None", "zero spacing", "zero pivot", "first solve gives three items",
    "second solve gives one item", "second solve gives no item", "solution item not a number",
]


@pytest.mark.parametrize("name", FAILURES)
def test_failures(monkeypatch, name):
    call, mp, solver, (etype, text) = _case(name)
    monkeypatch.setattr(movifront, "mp", mp)
    if solver is not None:
        monkeypatch.setattr(movifront, "thomas_vecteurs", solver)
    with pytest.raises(etype) as info:
        run_both(call)
    assert str(info.value) == text
