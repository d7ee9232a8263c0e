"""The engines against the similarity solution of a sphere growing from a
supersaturated melt: Xs = lambda sqrt(D t), with lambda fixed by the
supersaturation k = 2 (Cinf - Cm) / (Czirc - Cm). Every run is made on
each engine."""
import math

import numpy as np
import pytest

from model_support import ENGINES, growth_benchmark, run_on
from movifront_model import problem
from movifront_model.output import results
from movifront_model.problem import similarity

GROWTH = [(0.1, 0.369925), (0.5, 1.077742), (1.0, 2.076034)]


class TestGrowthConstant:
    @pytest.mark.parametrize("k, lam", GROWTH)
    def test_tabulated_values(self, k, lam):
        assert similarity.growth_constant(k) == pytest.approx(lam, abs=1e-6)

    @pytest.mark.parametrize("k", [1e-8, 0.1, 1.0, 1.9, 1.99, 1.999])
    def test_solves_its_equation(self, k):
        lam = similarity.growth_constant(k)
        assert similarity.supersaturation_of(lam) == pytest.approx(k, rel=1e-12)

    @pytest.mark.parametrize("k", [-0.1, 2.0, 3.0, math.nan])
    def test_no_growth_law_outside_0_to_2(self, k):
        with pytest.raises(ValueError, match="supersaturation k must lie in"):
            similarity.growth_constant(k)

    def test_profile_meets_front_and_far_field(self):
        lam, D, t = 1.077742254305175, 2.0, 3.0
        s = math.sqrt(D * t)
        c = similarity.similarity_profile([lam * s, 40 * s], t, D, Cinf=0.25, Cm=0.05, lam=lam)
        assert c[0] == pytest.approx(0.05, abs=1e-15)
        assert c[1] == pytest.approx(0.25, abs=1e-15)

    def test_profile_satisfies_the_interface_balance(self):
        # (Czirc - Cm) dXs/dt = D dC/dr at the front, with dXs/dt = lambda sqrt(D) / (2 sqrt(t)).
        k, D, t, Cm, Czirc = 0.5, 1.5, 2.0, 0.1, 1.1
        Cinf = Cm + 0.5 * k * (Czirc - Cm)
        lam = similarity.growth_constant(k)
        X, e = lam * math.sqrt(D * t), 1e-6
        c = similarity.similarity_profile([X - e, X + e], t, D, Cinf, Cm, lam)
        flux = D * (c[1] - c[0]) / (2 * e)
        assert flux == pytest.approx((Czirc - Cm) * lam * math.sqrt(D) / (2 * math.sqrt(t)), rel=1e-7)


class TestGrids:
    @pytest.mark.parametrize("n, law, power, first", [
        (3, "uniform", 2.0, 0.5), (11, "power", 2.0, 0.01), (101, "power", 3.0, 1e-6), (101, "power", 1.0, 0.01),
        (11, "ends", 2.0, 0.028), (101, "ends", 2.0, 2.98e-4)])
    def test_runs_from_0_to_1_increasing(self, n, law, power, first):
        xi = problem.make_grid(n, law, power)
        assert len(xi) == n and xi[0] == 0.0 and xi[-1] == 1.0
        assert np.all(np.diff(xi) > 0)
        assert xi[1] == pytest.approx(first, rel=1e-12)
        if law != "power":
            np.testing.assert_allclose(xi + xi[::-1], 1.0, rtol=0, atol=1e-15)

    def test_default_grid_bunches_both_ends(self):
        xi = problem.make_grid(101)
        widths = np.diff(xi)
        assert widths[0] == pytest.approx(widths[-1], rel=1e-12)
        assert widths[0] < widths.max() / 40

    @pytest.mark.parametrize("args, message", [((2,), "at least 3 points"), ((11, "cubic"), "unknown grid law"),
                                               ((11, "power", 0.5), "grid power must be >= 1")])
    def test_refuses(self, args, message):
        with pytest.raises(ValueError, match=message):
            problem.make_grid(*args)

    def test_time_grid_bunched_toward_start(self):
        t = problem.make_times(1.0, 4.0, 10, 2.0)
        assert t[0] == 1.0 and t[-1] == 4.0 and len(t) == 11
        assert np.all(np.diff(np.diff(t)) > 0)


def observed_orders(errors):
    return [math.log2(a / b) for a, b in zip(errors, errors[1:])]


@pytest.mark.parametrize("engine", ENGINES)
class TestFrontAgainstSimilarityLaw:
    @pytest.mark.parametrize("k, lam", GROWTH)
    def test_within_one_percent_on_default_grid(self, k, lam, engine):
        # Default grid (101 points bunched toward both ends), 200 uniform steps from t0 = 1 to 4.
        computed, exact, result = growth_benchmark(k, engine=engine)
        assert exact == pytest.approx(2 * lam, rel=1e-6)
        assert abs(computed - exact) < 0.01 * exact
        assert result.Xs[0] == pytest.approx(lam, rel=1e-6)
        # The outer boundary stays put (dXdt = 0) and the front only advances.
        assert np.all(result.R == result.R[0])
        assert np.all(np.diff(result.Xs) > 0)

    @pytest.mark.parametrize("law", ["ends", "power"])
    @pytest.mark.parametrize("k", [k for k, _ in GROWTH])
    def test_second_order_in_the_grid_size(self, k, law, engine):
        # Backward Euler is first order in time, so the step count grows as
        # the square of the cell count to keep the time error in proportion.
        errors = []
        for cells in (32, 64, 128):
            computed, exact, _ = growth_benchmark(k, engine=engine, n=cells + 1, steps=cells * cells // 16, law=law)
            errors.append(abs(computed - exact) / exact)
        assert min(observed_orders(errors)) >= 1.8, (errors, observed_orders(errors))


@pytest.mark.parametrize("engine", ENGINES)
def test_closed_cell_keeps_its_mass_to_second_order(engine):
    # The front's depletion reaches the cell wall, where the outer row (a
    # flux condition, no cell volume of its own) decides the budget: the
    # default grid's bunched outer end keeps the defect second order.
    k, D, Czirc = 0.5, 1.0, 1.0
    lam = similarity.growth_constant(k)
    Xs0, R = lam, lam + 3.0
    defects = []
    for cells in (32, 64, 128):
        xi = problem.make_grid(cells + 1)
        u0 = similarity.similarity_profile(Xs0 + xi * (R - Xs0), 1.0, D, 0.5 * k, 0.0, lam)
        u0[0] = 0.0
        model = problem.constant_model(xi, problem.make_times(1.0, 4.0, cells * cells // 16), u0, R, Xs0,
                                       Cm=0.0, Dj=D, Czirc=Czirc, save_every=10 ** 9)
        res = run_on(engine, model)
        mass, _ = results.budgets(res)
        defects.append(abs(mass[-1] - mass[0]) / mass[0])
    assert res.u[-1][-1] < 0.9 * 0.5 * k      # the wall region is depleted
    assert defects[-1] < 1e-3
    assert min(observed_orders(defects)) >= 1.8, (defects, observed_orders(defects))
