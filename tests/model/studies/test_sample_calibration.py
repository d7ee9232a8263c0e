"""Simulation-based calibration of the posterior machinery.

Truths are drawn from the prior, data simulated from each truth, the
posterior computed, and the rank of the truth among posterior draws must be
uniform, the 1 and 2 sigma intervals must cover it at their nominal rates.

* With the model (a tiny grid, one field: the cooling rate, normal prior):
  the MAP fit with its prior residuals and its Laplace covariance, over
  1000 synthetic traverses. This checks the prior's residual, the MAP and
  the Laplace covariance together; where the posterior is close to normal
  (here), a miscomputed Jacobian, a prior residual with the wrong scale or
  a covariance missing the prior rows show up as ranks piling up at the
  ends or in the middle and as coverage off by far more than 3 %.
* A linear-Gaussian problem through the emcee path (starts from the
  Laplace ball, the HDF5 backend, burn-in, the chain's reshaping): the
  ranks of the truths among the ensemble's draws are uniform. This checks
  the sampler's plumbing draws from the posterior it is given, in a case
  where that posterior is known; it says nothing about the model.
"""
import pathlib

import numpy as np
import pytest
from scipy import stats

import movifront_model
from movifront_model import load_config
from movifront_model.studies.fit.joint import DataSet
from movifront_model.studies.fit.priors import parse_prior
from movifront_model.studies.fit.traverse import Traverse, Zoning

START = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit" / "start.toml"
RATE = "path.cooling_rate_K_per_day"
PRIOR_MEAN, PRIOR_SD = 12.0, 1.5
SPECIES = ("Sr", "La", "Yb")


def _uniform_ranks(ranks, bins):
    counts = np.bincount(ranks, minlength=bins)
    return stats.chisquare(counts).pvalue


@pytest.mark.big
def test_map_laplace_posterior_is_calibrated():
    base = load_config(START, {"grid.n": 41, "time.steps": 40})
    prior = parse_prior("%s=normal:%g:%g" % (RATE, PRIOR_MEAN, PRIOR_SD))
    rng = np.random.default_rng(2027)
    positions = np.arange(4.0, 40.0, 4.0)
    n_sets, n_draws = 1000, 19
    ranks, inside1, inside2 = [], 0, 0
    for _ in range(n_sets):
        truth = float(rng.normal(PRIOR_MEAN, PRIOR_SD))
        ds = movifront_model.run(base.replace({RATE: truth}))
        zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
        species = [str(s) for s in ds["species"].values]
        values, sigmas = [], []
        for s in SPECIES:
            v, _ = zoning.sample(positions, np.full(len(positions), species.index(s)), 3.0)
            sd = 0.05 * np.abs(v)
            values.append(v + sd * rng.normal(size=len(v)))
            sigmas.append(sd)
        traverse = Traverse(positions, np.column_stack(values), np.column_stack(sigmas), SPECIES, spots=3.0)
        fit = movifront_model.fit(base.replace({RATE: PRIOR_MEAN}), [DataSet("x", traverse)], RATE,
                                  priors=[prior])
        m, s = fit.estimate[RATE], fit.sigma[RATE]
        draws = rng.normal(m, s, n_draws)
        ranks.append(int(np.sum(draws < truth)))
        inside1 += abs(truth - m) <= s
        inside2 += abs(truth - m) <= 2 * s
    assert _uniform_ranks(np.array(ranks), n_draws + 1) > 0.01
    assert abs(inside1 / n_sets - 0.6827) <= 0.03
    assert abs(inside2 / n_sets - 0.9545) <= 0.03


class LinearGaussian:
    """y = A theta + noise (unit sigma), prior N(0, I): what the samplers see
    of a JointProblem (log_posterior, inside, bounds)."""

    names = ("a", "b")
    jacobian = "none"

    def __init__(self, a, y):
        self.a, self.y = a, y
        self.lower = np.full(2, -np.inf)
        self.upper = np.full(2, np.inf)
        self._cache = {}
        self.rows = len(y)

    def inside(self, theta):
        return True

    def log_posterior(self, theta, gradient=False):
        r = self.a @ theta - self.y
        pointwise = -0.5 * r * r
        return float(pointwise.sum() - 0.5 * theta @ theta), None, pointwise

    def posterior(self):
        prec = self.a.T @ self.a + np.eye(2)
        cov = np.linalg.inv(prec)
        return cov @ self.a.T @ self.y, cov


def test_emcee_path_draws_the_posterior_it_is_given():
    pytest.importorskip("emcee")
    from movifront_model.studies.sample.chains import run_emcee

    rng = np.random.default_rng(11)
    a = rng.normal(size=(6, 2)) * np.array([2.0, 0.7])
    n_sets, keep = 150, 64
    ranks = []
    for k in range(n_sets):
        truth = rng.normal(size=2)
        problem = LinearGaussian(a, a @ truth + rng.normal(size=6))
        mean, cov = problem.posterior()
        raw = run_emcee(problem, mean, cov, walkers=8, draws=160, seed=k, path=None)
        # Burn-in 40 steps, then one step in 15 of every walker: nearly independent draws.
        chain = raw["chain"][:, 40::15].reshape(-1, 2)
        chain = chain[rng.permutation(len(chain))[:keep]]
        ranks.append(np.sum(chain < truth[None, :], axis=0))
    ranks = np.array(ranks)
    for j in range(2):
        assert _uniform_ranks(ranks[:, j] * 10 // (keep + 1), 10) > 0.01
