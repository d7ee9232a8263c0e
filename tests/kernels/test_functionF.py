"""functionF: boundary velocities and the step system of the main species."""
import math

import numpy as np
import pytest

import movifront
from boundary_cases import same_doubles

OOB = "Out of bounds on buffer access (axis 0)"
KEYS = [("gamma", "Cm"), ("gamma", "Dj"), ("gamma", "dXdt"), ("constants", "Czirc"), ("constants", "kpl")]


def arr(*values):
    return np.array(values, dtype=np.float64)


def call(gamma, ujm, u, R0, Xs0, xi, dt, constants):
    Vk, Wk, upper, lower, diagonal, sm = movifront.functionF(gamma, ujm, u, R0, Xs0, xi, dt, constants)
    assert type(Vk) is float and type(Wk) is float
    return Vk, Wk, np.asarray(upper), np.asarray(lower), np.asarray(diagonal), np.asarray(sm)


def functionF_ref(gamma, ujm, u, R0, Xs0, xi, dt, constants):
    """The step system in plain Python floats, each grouping spelled out."""
    Cm, Dj, dXdt = float(gamma["Cm"]), float(gamma["Dj"]), float(gamma["dXdt"])
    Czirc, kpl = float(constants["Czirc"]), float(constants["kpl"])
    xi = [float(v) for v in xi]
    n = len(xi)
    xiplus = [0.5 * v for v in xi]
    ximoins = [0.5 * v for v in xi]
    for i in range(n - 1):
        xiplus[i] = xiplus[i] + 0.5 * xi[i + 1]
        ximoins[i + 1] = ximoins[i + 1] + 0.5 * xi[i]
    Vk = (-Dj) * (float(u[1]) - Cm) / (xi[1] - xi[0]) / (R0 - Xs0) / (Cm - Czirc)
    Wk = (-dXdt) / 3.0 / (R0 * R0)
    R = R0 + dt * Wk
    Xs = Xs0 + dt * Vk
    h = R - Xs
    upper, lower, diagonal, sm = ([0.0] * n for _ in range(4))
    diagonal[0] = 1.0
    sm[0] = Cm
    t10 = ((Vk + Vk) - Wk) * Xs - Vk * R
    for i in range(1, n - 1):
        xi23, xi12 = xiplus[i], ximoins[i]
        Ap = ((xi23 * t10 + ((xi23 * xi23) * h) * (Vk - Wk)) - Dj) - Vk * Xs
        upper[i] = (-0.5 * dt) * (h * Ap - ((2.0 * (xi23 * h + Xs)) * Dj) / (xi[i + 1] - xi[i]))
        Am = ((xi12 * t10 + ((xi12 * xi12) * h) * (Vk - Wk)) - Dj) - Vk * Xs
        lower[i] = (0.5 * dt) * (h * Am + ((2.0 * (xi12 * h + Xs)) * Dj) / (xi[i] - xi[i - 1]))
        G = (((-xi12) + 2.0) - xi23) * Xs + R * (xi12 + xi23)
        vol = (G * (h * h)) * (xi12 - xi23)
        diagonal[i] = (0.5 * vol - upper[i]) - lower[i]
        sm[i] = (((0.5 * float(ujm[i])) * G) * (h * h)) * (xi12 - xi23)
    diagonal[n - 1] = (((xi[n - 1] - xi[n - 2]) * h) * Wk) * (1.0 - kpl) + Dj
    lower[n - 1] = -Dj
    return Vk, Wk, upper, lower, diagonal, sm


def assert_within(got, expected, bound):
    got, expected = np.asarray(got), np.asarray(expected)
    err = np.abs(got - expected)
    assert np.all(err <= bound), f"worst {np.max(err / bound)} of the bound"


def random_case(seed, n=None):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 40)) if n is None else n
    xi = np.concatenate([[0.0], np.sort(rng.uniform(0.0, 1.0, n - 2)), [1.0]])
    R0 = float(rng.uniform(1.0, 3.0))
    Cm = float(rng.uniform(0.5, 2.0))
    return dict(
        gamma={"Cm": Cm, "Dj": float(rng.uniform(0.1, 2.0)), "dXdt": float(rng.uniform(-2.0, 2.0))},
        ujm=rng.uniform(0.0, 2.0, n),
        u=rng.uniform(0.0, 2.0, n),
        R0=R0,
        Xs0=float(rng.uniform(0.1, 0.9)) * R0,
        xi=xi,
        dt=float(rng.uniform(1e-3, 0.1)),
        constants={"Czirc": Cm + float(rng.uniform(0.5, 3.0)), "kpl": float(rng.uniform(0.0, 1.0))},
    )


EXAMPLE_1 = dict(
    gamma={"Cm": 1.0, "Dj": 1.0, "dXdt": 0.0},
    ujm=arr(1, 1, 1),
    u=arr(1, 1, 1),
    R0=2.0,
    Xs0=1.0,
    xi=arr(0, 0.5, 1),
    dt=1.0,
    constants={"Czirc": 2.0, "kpl": 0.0},
)

EXAMPLE_2 = dict(
    gamma={"Cm": 2.0, "Dj": 1.0, "dXdt": -3.0},
    ujm=arr(0, 1, 1, 0),
    u=arr(2, 1, 0, 0),
    R0=1.0,
    Xs0=0.5,
    xi=arr(0, 0.25, 0.5, 1),
    dt=0.0625,
    constants={"Czirc": 4.0, "kpl": 0.5},
)


class NumpyLog:
    """Stands in for the module's `np`, recording the calls made through it."""

    def __init__(self):
        self.calls = []

    def zeros(self, *args):
        self.calls.append(("zeros",) + args)
        return np.zeros(*args)

    def shape(self, obj):
        self.calls.append(("shape",))
        return np.shape(obj)


@pytest.fixture
def np_log(monkeypatch):
    log = NumpyLog()
    monkeypatch.setattr(movifront, "np", log)
    return log


def after(n_zeros, n=5):
    """The np calls made up to a point: the shape of xi, then n_zeros allocations of n."""
    return [("shape",)] + [("zeros", n)] * n_zeros


class TestWorkedExamples:
    def test_uniform_profile(self):
        Vk, Wk, upper, lower, diagonal, sm = call(**EXAMPLE_1)
        assert Vk == 0.0
        assert Wk == 0.0 and math.copysign(1.0, Wk) == -1.0
        assert upper.tolist() == [0.0, 4.0, 0.0]
        assert lower.tolist() == [0.0, 2.0, -1.0]
        assert diagonal.tolist() == [1.0, -6.75, 1.0]
        assert sm.tolist() == [1.0, -0.75, 0.0]

    def test_uniform_profile_stays_uniform(self):
        _, _, upper, lower, diagonal, sm = movifront.functionF(**EXAMPLE_1)
        x, nx2 = movifront.thomas_vecteurs(lower, diagonal, upper, sm)
        assert np.asarray(x).tolist() == pytest.approx([1.0, 1.0, 1.0], rel=0, abs=4e-16)
        assert nx2 == pytest.approx(3.0, rel=1e-15)

    def test_moving_boundaries(self):
        Vk, Wk, upper, lower, diagonal, sm = call(**EXAMPLE_2)
        assert (Vk, Wk) == (-4.0, 1.0)
        assert upper.tolist() == [0.0, 0.13413429260253906, 0.12735748291015625, 0.0]
        assert lower.tolist() == [0.0, 0.09262657165527344, 0.14320945739746094, -1.0]
        assert diagonal.tolist() == [1.0, -0.301544189453125, -0.4455986022949219, 1.203125]
        assert sm.tolist() == [2.0, -0.0747833251953125, -0.1750316619873047, 0.0]

    @pytest.mark.parametrize("example", [EXAMPLE_1, EXAMPLE_2], ids=["uniform", "moving"])
    def test_result_views_go_straight_into_the_solver(self, example):
        _, _, upper, lower, diagonal, sm = movifront.functionF(**example)
        copies = [np.array(v) for v in (lower, diagonal, upper, sm)]
        x, nx2 = movifront.thomas_vecteurs(lower, diagonal, upper, sm)
        x_ref, nx2_ref = movifront.thomas_vecteurs(*copies)
        assert np.asarray(x).tolist() == np.asarray(x_ref).tolist()
        assert nx2 == nx2_ref


class TestRows:
    @pytest.mark.parametrize("seed", range(8))
    def test_random_inputs_bit_for_bit(self, seed):
        case = random_case(seed)
        got = call(**case)
        ref = functionF_ref(**case)
        assert got[:2] == ref[:2], f"seed {seed}"
        for g, r in zip(got[2:], ref[2:]):
            assert g.tolist() == r, f"seed {seed}"

    @pytest.mark.parametrize(
        "change",
        [
            dict(xi=arr(0, 0.6, 0.3, 1, 0.8)),  # not increasing
            dict(R0=0.5, Xs0=2.0),  # inner radius outside the outer one
            dict(dt=math.inf),
            dict(gamma={"Cm": 1.0, "Dj": math.nan, "dXdt": 0.5}),
            dict(ujm=arr(0, math.inf, -1, 2, 0)),
        ],
        ids=["xi_unsorted", "R0_below_Xs0", "dt_inf", "Dj_nan", "ujm_inf"],
    )
    def test_extreme_values_pass_untested(self, change):
        case = random_case(11, n=5)
        case.update(change)
        got = call(**case)
        ref = functionF_ref(**case)
        for g, r in zip(got, ref):
            assert same_doubles(g, r)

    def test_two_nodes_have_only_boundary_rows(self):
        case = dict(
            gamma={"Cm": 1.5, "Dj": 0.7, "dXdt": -0.4},
            ujm=None,
            u=arr(math.nan, 0.9),
            R0=1.3,
            Xs0=0.4,
            xi=arr(0.0, 1.0),
            dt=0.05,
            constants={"Czirc": 3.0, "kpl": 0.25},
        )
        Vk = (-0.7) * (0.9 - 1.5) / (1.0 - 0.0) / (1.3 - 0.4) / (1.5 - 3.0)
        Wk = 0.4 / 3.0 / (1.3 * 1.3)
        h = (1.3 + 0.05 * Wk) - (0.4 + 0.05 * Vk)
        for ujm in (None, np.zeros(0)):
            case["ujm"] = ujm
            got = call(**case)
            assert got[:2] == (Vk, Wk)
            assert got[2].tolist() == [0.0, 0.0]
            assert got[3].tolist() == [0.0, -0.7]
            assert got[4].tolist() == [1.0, (((1.0 - 0.0) * h) * Wk) * (1.0 - 0.25) + 0.7]
            assert got[5].tolist() == [1.5, 0.0]

    def test_outer_boundary_at_rest(self):
        case = random_case(5)
        case["gamma"]["dXdt"] = 0.0
        case["u"][1] = case["gamma"]["Cm"]  # the inner boundary at rest too
        Vk, Wk, upper, lower, diagonal, sm = call(**case)
        assert Wk == 0.0 and math.copysign(1.0, Wk) == -1.0
        assert Vk == 0.0
        # the last row reads Dj*u[n-1] - Dj*u[n-2] = 0
        Dj = case["gamma"]["Dj"]
        assert (lower[-1], diagonal[-1]) == (-Dj, Dj)
        # R = R0 and Xs = Xs0: the cell terms are those of the old shell
        R, Xs, xi = case["R0"], case["Xs0"], case["xi"].tolist()
        h = R - Xs
        for i in range(1, len(xi) - 1):
            xi23, xi12 = 0.5 * xi[i] + 0.5 * xi[i + 1], 0.5 * xi[i] + 0.5 * xi[i - 1]
            G = ((2.0 - xi12) - xi23) * Xs + R * (xi12 + xi23)
            assert sm[i] == (((0.5 * case["ujm"][i]) * G) * (h * h)) * (xi12 - xi23)

    def test_full_partition_leaves_diffusion_only_in_last_row(self):
        case = random_case(6)
        case["constants"]["kpl"] = 1.0
        _, Wk, _, lower, diagonal, _ = call(**case)
        assert Wk != 0.0
        assert (lower[-1], diagonal[-1]) == (-case["gamma"]["Dj"], case["gamma"]["Dj"])

    def test_estimate_at_inner_concentration_stops_inner_boundary(self):
        case = random_case(7)
        case["u"][1] = case["gamma"]["Cm"]
        got = call(**case)
        assert got[0] == 0.0
        ref = functionF_ref(**case)
        for g, r in zip(got[2:], ref[2:]):
            assert g.tolist() == r

    def test_unread_entries_have_no_effect(self):
        case = random_case(8, n=7)
        expected = call(**case)
        case["u"][[0, 2, 3, 4, 5, 6]] = math.nan
        case["ujm"][[0, 6]] = math.nan
        got = call(**case)
        assert got[:2] == expected[:2]
        for g, e in zip(got[2:], expected[2:]):
            assert g.tolist() == e.tolist()

    @pytest.mark.parametrize("layout", ["strided", "reversed"])
    def test_inputs_read_with_their_strides(self, layout):
        case = random_case(9, n=9)
        expected = call(**case)
        for name in ("xi", "u", "ujm"):
            a = case[name]
            if layout == "strided":
                buf = np.full(3 * a.size, math.nan)
                buf[::3] = a
                case[name] = buf[::3]
            else:
                case[name] = a[::-1].copy()[::-1]
        got = call(**case)
        assert got[:2] == expected[:2]
        for g, e in zip(got[2:], expected[2:]):
            assert g.tolist() == e.tolist()

    def test_mapping_that_is_not_a_dict(self):
        class Mapping:
            def __init__(self, d):
                self.d = d

            def __getitem__(self, key):
                return self.d[key]

        case = random_case(10)
        expected = call(**case)
        case["gamma"] = Mapping(case["gamma"])
        case["constants"] = Mapping({k: np.float64(v) for k, v in case["constants"].items()})
        got = call(**case)
        assert got[:2] == expected[:2]
        for g, e in zip(got[2:], expected[2:]):
            assert g.tolist() == e.tolist()

    def test_arguments_unchanged(self):
        case = random_case(12)
        before = {k: (v.copy() if isinstance(v, np.ndarray) else dict(v) if isinstance(v, dict) else v)
                  for k, v in case.items()}
        call(**case)
        for k, v in case.items():
            if isinstance(v, np.ndarray):
                assert v.tobytes() == before[k].tobytes()
            else:
                assert v == before[k]


class TestWhatTheRowsState:
    """The rows are the backward-Euler finite-volume balance in the moving
    shell; these hold to rounding whatever grouping produced them."""

    @pytest.mark.parametrize("seed", range(20, 26))
    def test_identities(self, seed):
        case = random_case(seed)
        Vk, Wk, upper, lower, diagonal, sm = call(**case)
        g, c = case["gamma"], case["constants"]
        Cm, Dj, dXdt, Czirc, kpl = g["Cm"], g["Dj"], g["dXdt"], c["Czirc"], c["kpl"]
        xi, u, ujm, R0, Xs0, dt = case["xi"], case["u"], case["ujm"], case["R0"], case["Xs0"], case["dt"]
        close = dict(rtol=1e-12, atol=1e-14)

        # interface balance at the inner boundary, volume balance at the outer
        np.testing.assert_allclose((Cm - Czirc) * Vk, -Dj * (u[1] - Cm) / ((xi[1] - xi[0]) * (R0 - Xs0)), **close)
        np.testing.assert_allclose(Wk, -dXdt / (3 * R0**2), **close)

        R, Xs = R0 + dt * Wk, Xs0 + dt * Vk
        h = R - Xs
        r = lambda f: Xs + f * h  # noqa: E731
        w = lambda f: Vk + f * (Wk - Vk)  # noqa: E731
        i = np.arange(1, len(xi) - 1)
        xi23, xi12 = 0.5 * (xi[i] + xi[i + 1]), 0.5 * (xi[i] + xi[i - 1])
        h23, h12 = xi[i + 1] - xi[i], xi[i] - xi[i - 1]
        M = 0.5 * h * (r(xi23) ** 2 - r(xi12) ** 2)

        # Rounding bounds: a small multiple of the size of the terms each value
        # is made of (a wrong sign or factor is off by the size itself).
        tol = 1e-10
        adv_size = 0.5 * dt * h * ((abs(Vk) + abs(Wk)) * (abs(Xs) + abs(h)) * 3 + Dj)
        M_size = 0.5 * abs(h) * (r(xi23) ** 2 + r(xi12) ** 2)
        diff_up, adv_up = dt * r(xi23) * Dj / h23, 0.5 * dt * h * (w(xi23) * r(xi23) + Dj)
        diff_lo, adv_lo = dt * r(xi12) * Dj / h12, -0.5 * dt * h * (w(xi12) * r(xi12) + Dj)
        assert_within(upper[i], diff_up + adv_up, tol * (abs(diff_up) + adv_size))
        assert_within(lower[i], diff_lo + adv_lo, tol * (abs(diff_lo) + adv_size))
        size = M_size + abs(upper[i]) + abs(lower[i])
        assert_within(diagonal[i], -M - upper[i] - lower[i], tol * size)
        assert_within(sm[i], -M * ujm[i], tol * M_size * abs(ujm[i]) + 1e-300)

        # any profile v: row i is M*(v_i - ujm_i) = upper*(v_{i+1} - v_i) + lower*(v_{i-1} - v_i)
        v = np.random.default_rng(seed).uniform(0.0, 2.0, len(xi))
        residual = lower[i] * v[i - 1] + diagonal[i] * v[i] + upper[i] * v[i + 1] - sm[i]
        balance = upper[i] * (v[i + 1] - v[i]) + lower[i] * (v[i - 1] - v[i]) - M * (v[i] - ujm[i])
        assert_within(residual, balance, tol * 4 * (size + M_size * abs(ujm[i])))

        # first row holds Cm; last row: Dj*(v_{n-1} - v_{n-2})/(dxi*h) = -(1 - kpl)*Wk*v_{n-1}
        assert (upper[0], diagonal[0], sm[0]) == (0.0, 1.0, Cm)
        assert (upper[-1], sm[-1]) == (0.0, 0.0)
        last = lower[-1] * v[-2] + diagonal[-1] * v[-1]
        expected = (Dj * (v[-1] - v[-2]) / ((xi[-1] - xi[-2]) * h) + (1 - kpl) * Wk * v[-1]) * (xi[-1] - xi[-2]) * h
        np.testing.assert_allclose(last, expected, rtol=1e-12, atol=1e-13)


class TestFailures:
    @pytest.mark.parametrize("k", range(len(KEYS)))
    @pytest.mark.parametrize("fault", ["missing", "not_a_number"])
    def test_mapping_reads_in_order_before_anything_else(self, np_log, k, fault):
        case = random_case(1)
        case["xi"] = None  # would fail at np.shape, which comes after the reads
        first_bad, later = ("missing", "not_a_number") if fault == "missing" else ("not_a_number", "missing")
        for j, (mapping, key) in enumerate(KEYS):
            state = first_bad if j == k else later if j > k else "ok"
            if state == "missing":
                del case[mapping][key]
            elif state == "not_a_number":
                case[mapping][key] = "x"
        if fault == "missing":
            with pytest.raises(KeyError) as info:
                movifront.functionF(**case)
            assert info.value.args == (KEYS[k][1],)
        else:
            with pytest.raises(TypeError):
                movifront.functionF(**case)
        assert np_log.calls == []

    def test_xi_none_fails_at_its_shape(self, np_log):
        with pytest.raises(IndexError) as info:
            movifront.functionF(**dict(random_case(2), xi=None))
        assert str(info.value) == "tuple index out of range"
        assert np_log.calls == [("shape",)]

    @pytest.mark.parametrize(
        "change",
        [
            dict(u=None),
            dict(u=arr(1.0)),
            dict(xi=arr(0.0)),
            dict(xi=np.zeros(0)),
            # u[1] is read before the first width is tested
            dict(u=arr(1.0), xi=arr(0, 0, 0.5, 0.75, 1)),
        ],
        ids=["u_none", "u_len1", "xi_len1", "xi_empty", "u_short_before_zero_width"],
    )
    def test_short_u_or_xi_before_any_result_array(self, np_log, change):
        case = random_case(3, n=5)
        case.update(change)
        with pytest.raises(IndexError) as info:
            movifront.functionF(**case)
        assert str(info.value) == OOB
        assert np_log.calls == after(2, n=len(case["xi"]))

    @pytest.mark.parametrize(
        "change",
        [
            dict(xi=arr(0, 0, 0.5, 0.75, 1)),
            dict(R0=1.5, Xs0=1.5),
            dict(constants={"Czirc": 1.0, "kpl": 0.5}),
            dict(R0=0.0, Xs0=-1.0),
            dict(R0=-0.0, Xs0=-1.0),
        ],
        ids=["first_width", "R0_eq_Xs0", "Cm_eq_Czirc", "R0_zero", "R0_negative_zero"],
    )
    def test_zero_divisor_in_the_velocities(self, np_log, change):
        case = random_case(4, n=5)
        case["gamma"]["Cm"] = 1.0
        case.update(change)
        with pytest.raises(ZeroDivisionError) as info:
            movifront.functionF(**case)
        assert str(info.value) == "float division"
        assert np_log.calls == after(2)

    @pytest.mark.parametrize("row", [1, 2, 3])
    def test_zero_width_in_interior_row(self, np_log, row):
        case = random_case(5, n=5)
        case["xi"][row + 1] = case["xi"][row]
        with pytest.raises(ZeroDivisionError) as info:
            movifront.functionF(**case)
        assert str(info.value) == "float division"
        assert np_log.calls == after(6)

    # Six nodes, interior rows 1..4. ujm of length L first misses at row
    # max(L, 1) when it reads ujm[row]; a zero width at row j fails at upper[j],
    # which comes before that row's ujm read.
    @pytest.mark.parametrize(
        "ujm_len, zero_row, error",
        [
            (0, None, IndexError),
            (1, None, IndexError),
            (4, None, IndexError),
            (0, 1, ZeroDivisionError),
            (2, 2, ZeroDivisionError),
            (2, 3, IndexError),
            (3, 4, IndexError),
            (4, 4, ZeroDivisionError),
        ],
    )
    def test_short_ujm_against_zero_width(self, np_log, ujm_len, zero_row, error):
        case = random_case(6, n=6)
        case["ujm"] = case["ujm"][:ujm_len]
        if zero_row is not None:
            case["xi"][zero_row + 1] = case["xi"][zero_row]
        with pytest.raises(error) as info:
            movifront.functionF(**case)
        assert str(info.value) == (OOB if error is IndexError else "float division")
        assert np_log.calls == after(6, n=6)

    def test_ujm_of_n_minus_one_entries_is_enough(self):
        case = random_case(7, n=6)
        expected = call(**case)
        case["ujm"] = case["ujm"][:5]
        got = call(**case)
        assert got[5].tolist() == expected[5].tolist()

    def test_successful_call_allocates_six_arrays(self, np_log):
        call(**random_case(8, n=5))
        assert np_log.calls == after(6)
