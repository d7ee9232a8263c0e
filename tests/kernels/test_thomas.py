"""thomas_vecteurs: the Thomas algorithm for one tridiagonal system.

Row i reads lower[i]*x[i-1] + diago[i]*x[i] + upper[i]*x[i+1] = sm[i].
"""
import math

import numpy as np
import pytest

import movifront
from boundary_cases import same_doubles

OOB = "Out of bounds on buffer access (axis 0)"


def arr(*values):
    return np.array(values, dtype=np.float64)


def solve(lower, diago, upper, sm):
    x, nx2 = movifront.thomas_vecteurs(lower, diago, upper, sm)
    assert type(nx2) is float
    return np.asarray(x), nx2


def thomas_ref(lower, diago, upper, sm):
    """Plain-Python Thomas elimination, every operation on IEEE doubles in
    the order the module must use (two true divisions per row)."""
    lower, diago, upper, sm = ([float(v) for v in a] for a in (lower, diago, upper, sm))
    n = len(sm)
    if n == 0:
        return [], 0.0
    if n == 1:
        x = [sm[0] / diago[0]]
    else:
        cp = [0.0] * (n - 1)
        dp = [0.0] * n
        cp[0] = upper[0] / diago[0]
        dp[0] = sm[0] / diago[0]
        for i in range(1, n - 1):
            d = diago[i] - lower[i] * cp[i - 1]
            cp[i] = upper[i] / d
            dp[i] = (sm[i] - lower[i] * dp[i - 1]) / d
        x = [0.0] * n
        x[n - 1] = (sm[n - 1] - lower[n - 1] * dp[n - 2]) / (diago[n - 1] - lower[n - 1] * cp[n - 2])
        for i in range(n - 2, -1, -1):
            x[i] = dp[i] - cp[i] * x[i + 1]
    nx2 = 0.0
    for v in x:
        nx2 = nx2 + v * v
    return x, nx2


def random_system(rng, n, dominant=True):
    lower = rng.uniform(-1.0, 1.0, n)
    upper = rng.uniform(-1.0, 1.0, n)
    diago = rng.uniform(-1.0, 1.0, n)
    if dominant:
        diago += np.sign(diago) * 2.5
    sm = rng.uniform(-10.0, 10.0, n)
    return lower, diago, upper, sm


class TestSolutions:
    @pytest.mark.parametrize("outside", [0.0, 7.0, math.nan, math.inf])
    def test_worked_example_ignores_lower0_and_last_upper(self, outside):
        x, nx2 = solve(arr(outside, 1, 1), arr(1, 2, 2), arr(1, 1, outside), arr(2, 4, 3))
        assert x.tolist() == [1.0, 1.0, 1.0]
        assert nx2 == 3.0

    def test_identity_returns_rhs_and_its_squared_norm(self):
        sm = arr(3.0, -1.5, 0.1, 2.0e-3, 7.25)
        x, nx2 = solve(np.zeros(5), np.ones(5), np.zeros(5), sm)
        assert x.tolist() == sm.tolist()
        expected = 0.0
        for v in sm.tolist():
            expected = expected + v * v
        assert nx2 == expected

    def test_two_rows(self):
        lower, diago, upper, sm = arr(math.nan, 0.3), arr(1.7, -2.9), arr(0.45, math.nan), arr(1.1, -0.7)
        c0 = 0.45 / 1.7
        d0 = 1.1 / 1.7
        x1 = (-0.7 - 0.3 * d0) / (-2.9 - 0.3 * c0)
        x0 = d0 - c0 * x1
        x, nx2 = solve(lower, diago, upper, sm)
        assert x.tolist() == [x0, x1]
        assert nx2 == (0.0 + x0 * x0) + x1 * x1

    @pytest.mark.parametrize("n", [3, 4, 17, 200])
    @pytest.mark.parametrize("seed", [0, 1, 2])
    def test_random_systems_bit_for_bit(self, n, seed):
        rng = np.random.default_rng(1000 * n + seed)
        system = random_system(rng, n)
        x, nx2 = solve(*system)
        x_ref, nx2_ref = thomas_ref(*system)
        assert x.tolist() == x_ref, f"seed {seed}"
        assert nx2 == nx2_ref
        # and it is a solution of the system
        lower, diago, upper, sm = system
        dense = np.diag(diago) + np.diag(lower[1:], -1) + np.diag(upper[:-1], 1)
        np.testing.assert_allclose(dense @ x, sm, rtol=0, atol=1e-12 * np.abs(sm).max())

    @pytest.mark.parametrize(
        "diago0, expected",
        [(4.0, 0.75), (-0.5, -6.0), (3.0, 1.0), (math.inf, 0.0), (math.nan, math.nan)],
    )
    def test_one_row_is_solved(self, diago0, expected):
        x, nx2 = solve(None, arr(diago0), None, arr(3.0))
        assert same_doubles(x, [expected])
        assert same_doubles(nx2, expected * expected)

    @pytest.mark.parametrize("sm", [None, np.zeros(0)])
    def test_no_rows(self, sm):
        x, nx2 = solve(None, None, None, sm)
        assert x.shape == (0,)
        assert nx2 == 0.0

    @pytest.mark.parametrize(
        "pivot",
        [1e-300, math.inf, math.nan],
        ids=["tiny", "inf", "nan"],
    )
    def test_odd_pivots_are_used_as_they_come(self, pivot):
        system = (arr(0, 0.5, 0.25, 1), arr(pivot, 3, 3, 4), arr(1, 0.5, 2, 0), arr(1, 2, 3, 4))
        x, nx2 = solve(*system)
        x_ref, nx2_ref = thomas_ref(*system)
        assert same_doubles(x, x_ref)
        assert same_doubles(nx2, nx2_ref)


class TestLengths:
    def test_extra_entries_are_ignored(self):
        base = (arr(9, 1, 1), arr(1, 2, 2), arr(1, 1), arr(2, 4, 3))
        longer = tuple(np.concatenate([a, [math.nan] * 3]) for a in base[:3]) + (base[3],)
        assert solve(*base)[0].tolist() == [1.0, 1.0, 1.0]
        assert solve(*longer)[0].tolist() == [1.0, 1.0, 1.0]

    @pytest.mark.parametrize(
        "which, length",
        [("lower", 4), ("lower", 1), ("lower", 0), ("diago", 4), ("diago", 1), ("upper", 3), ("upper", 0)],
    )
    def test_short_input_raises(self, which, length):
        system = dict(lower=np.ones(5), diago=np.full(5, 4.0), upper=np.ones(5), sm=np.ones(5))
        system[which] = system[which][:length]
        with pytest.raises(IndexError) as info:
            movifront.thomas_vecteurs(**system)
        assert str(info.value) == OOB

    @pytest.mark.parametrize("which", ["lower", "diago", "upper"])
    def test_none_input_with_two_rows_raises(self, which):
        system = dict(lower=arr(0, 1), diago=arr(2, 2), upper=arr(1, 0), sm=arr(1, 1))
        system[which] = None
        with pytest.raises(IndexError) as info:
            movifront.thomas_vecteurs(**system)
        assert str(info.value) == OOB

    def test_one_row_with_empty_diagonal_raises(self):
        with pytest.raises(IndexError) as info:
            movifront.thomas_vecteurs(None, None, None, arr(1.0))
        assert str(info.value) == OOB


class TestZeroPivots:
    @pytest.mark.parametrize("zero", [0.0, -0.0])
    def test_first_pivot_zero_on_a_regular_system(self, zero):
        # [[0, 1], [1, 1]] is regular, but the elimination does not pivot
        with pytest.raises(ZeroDivisionError) as info:
            movifront.thomas_vecteurs(arr(0, 1), arr(zero, 1), arr(1, 0), arr(1, 2))
        assert str(info.value) == "float division"

    def test_eliminated_pivot_zero(self):
        # d_1 = 1 - 1*(1/1) = 0
        with pytest.raises(ZeroDivisionError) as info:
            movifront.thomas_vecteurs(arr(0, 1, 1), arr(1, 1, 3), arr(1, 1, 0), arr(1, 1, 1))
        assert str(info.value) == "float division"

    def test_last_row_denominator_zero(self):
        # diago[2] - lower[2]*cp[1] = 2 - 2*1 = 0
        with pytest.raises(ZeroDivisionError) as info:
            movifront.thomas_vecteurs(arr(0, 0, 2), arr(1, 1, 2), arr(0, 1, 0), arr(1, 1, 1))
        assert str(info.value) == "float division"

    def test_one_row_zero_pivot(self):
        with pytest.raises(ZeroDivisionError) as info:
            movifront.thomas_vecteurs(None, arr(0.0), None, arr(1.0))
        assert str(info.value) == "float division"

    # With lower = 0 every pivot is diago[i]. A zero pivot at row p and an
    # input cut short so that row k is the first to miss an entry: the row
    # reached first decides, and within one row the reads come before the
    # pivot's test.
    @pytest.mark.parametrize(
        "pivot_row, which, length, error",
        [
            (0, "upper", 0, IndexError),
            (0, "diago", 0, IndexError),
            (0, "upper", 1, ZeroDivisionError),
            (2, "upper", 2, IndexError),
            (2, "lower", 2, IndexError),
            (2, "upper", 3, ZeroDivisionError),
            (1, "lower", 3, ZeroDivisionError),
            (4, "upper", 3, IndexError),
            (4, "lower", 4, IndexError),
            (4, "diago", 4, IndexError),
            (4, "upper", 4, ZeroDivisionError),
        ],
    )
    def test_which_failure_comes_first(self, pivot_row, which, length, error):
        system = dict(lower=np.zeros(5), diago=np.ones(5), upper=np.ones(5), sm=np.ones(5))
        system["diago"][pivot_row] = 0.0
        system[which] = system[which][:length]
        with pytest.raises(error) as info:
            movifront.thomas_vecteurs(**system)
        assert str(info.value) == (OOB if error is IndexError else "float division")


class TestMemory:
    @pytest.mark.parametrize("layout", ["strided", "reversed", "strided_reversed"])
    def test_inputs_read_with_their_strides(self, layout):
        rng = np.random.default_rng(7)
        system = random_system(rng, 9)
        views = []
        for a in system:
            if layout == "strided":
                buf = np.full(2 * a.size, math.nan)
                buf[::2] = a
                views.append(buf[::2])
            elif layout == "reversed":
                views.append(a[::-1].copy()[::-1])
            else:
                buf = np.full(3 * a.size, math.nan)
                buf[::3] = a[::-1]
                views.append(buf[::3][::-1])
        for v, a in zip(views, system):
            assert v.tolist() == a.tolist()
        x, nx2 = solve(*views)
        x_ref, nx2_ref = thomas_ref(*system)
        assert x.tolist() == x_ref
        assert nx2 == nx2_ref

    @pytest.mark.parametrize("zero_pivot", [False, True])
    def test_arguments_unchanged(self, zero_pivot):
        rng = np.random.default_rng(3)
        system = random_system(rng, 6)
        if zero_pivot:
            system[0][:] = 0.0
            system[1][3] = 0.0
        before = [a.copy() for a in system]
        if zero_pivot:
            with pytest.raises(ZeroDivisionError):
                movifront.thomas_vecteurs(*system)
        else:
            movifront.thomas_vecteurs(*system)
        for a, b in zip(system, before):
            assert a.tobytes() == b.tobytes()

    def test_solution_is_a_new_array_each_call(self):
        system = (arr(0, 1, 1), arr(1, 2, 2), arr(1, 1, 0), arr(2, 4, 3))
        x1, _ = movifront.thomas_vecteurs(*system)
        x2, _ = movifront.thomas_vecteurs(*system)
        a1 = np.asarray(x1)
        a1[0] = 5.0
        assert np.asarray(x2).tolist() == [1.0, 1.0, 1.0]
        assert not any(np.shares_memory(a1, s) for s in system)


class TestArraysOfAWrappedZeros:
    """When np.zeros is not NumPy's own, whoever made cp, dp and x can hold
    them: cp and dp carry the elimination's values (dp[n-1] never written),
    and x is written only by the back substitution, so a zero pivot leaves
    it all zero. A wrapper that puts NumPy's own back after its second call
    still holds cp and dp, while x is NumPy's."""

    # cp = (1, 1), dp = (2, 2, 0); with diago[2] = 2 the solution is
    # (1, 1, 1), with diago[2] = 1 the last-row denominator 1 - 1*1 is zero.
    LOWER, UPPER, SM = arr(9, 1, 1), arr(1, 1, 9), arr(2, 4, 3)

    @pytest.mark.parametrize("wrapped_calls", [3, 2])
    @pytest.mark.parametrize("last_diago, x_held", [(2.0, [1.0, 1.0, 1.0]), (1.0, [0.0, 0.0, 0.0])])
    def test_held_arrays(self, monkeypatch, wrapped_calls, last_diago, x_held):
        real = np.zeros
        held = []

        def wrapper(shape):
            a = real(shape)
            held.append(a)
            if len(held) == wrapped_calls:
                np.zeros = real
            return a

        monkeypatch.setattr(np, "zeros", wrapper)
        diago = arr(1, 2, last_diago)
        if last_diago == 1.0:
            with pytest.raises(ZeroDivisionError, match="^float division$"):
                movifront.thomas_vecteurs(self.LOWER, diago, self.UPPER, self.SM)
        else:
            x, nx2 = solve(self.LOWER, diago, self.UPPER, self.SM)
            assert (x.tolist(), nx2) == (x_held, 3.0)
        expected = [[1.0, 1.0], [2.0, 2.0, 0.0], x_held][:wrapped_calls]
        assert [a.tolist() for a in held] == expected
