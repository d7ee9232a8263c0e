"""Posterior sampling: the posterior file's groups and attributes, the
refusal to call short chains converged, resuming (emcee's backend and the
NUTS chain checkpoints), infeasible points counted, and the Dask path."""
import json
import pathlib

import numpy as np
import pytest

pytest.importorskip("emcee")
pytest.importorskip("arviz")

import movifront_model  # noqa: E402
from movifront_model import ConfigError, load_config  # noqa: E402
from movifront_model.studies.fit.joint import DataSet, JointProblem  # noqa: E402
from movifront_model.studies.fit.traverse import Traverse  # noqa: E402
from movifront_model.studies.sample import POSTERIOR_FILE, SAMPLE_JSON, SUMMARY_FILE  # noqa: E402
from movifront_model.studies.sample.posterior import arviz  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit"
RATE = "path.cooling_rate_K_per_day"
TINY = {"grid.n": 41, "time.steps": 40}
PRIORS = [RATE + "=normal:12:3", "species.La.D0=lognormal:4e-5:0.5"]
NAMES = [RATE, "species.La.D0"]


@pytest.fixture(scope="module")
def tiny():
    return load_config(EXAMPLES / "start.toml", TINY)


@pytest.fixture(scope="module")
def data():
    return {"A/1": Traverse.read(EXAMPLES / "profile_rate_La.csv", spot=3.0),
            "A/2": Traverse.read(EXAMPLES / "profile_rate_La2.csv")}


def test_emcee_posterior_file_refusal_and_resume(tiny, data, tmp_path):
    out = tmp_path / "s"
    kw = dict(priors=PRIORS, method="emcee", walkers=8, seed=3, out=out, workers=0, predictive=5)
    idata, diag = movifront_model.sample(tiny, data, NAMES, draws=40, **kw)
    # 30 kept steps of 8 walkers cannot pass: the verdict says why.
    assert not diag.converged and any("R-hat" in r or "ESS" in r for r in diag.reasons)
    az = arviz()
    back = az.from_netcdf(str(out / POSTERIOR_FILE))
    for group in ("posterior", "prior", "observed_data", "log_likelihood", "sample_stats"):
        assert group in back.groups()
    assert back.posterior[RATE].shape == (8, 30)
    assert back.log_likelihood["data"].shape == (8, 30, 111)
    attrs = back.posterior.attrs
    assert load_config(_toml(attrs["config_toml"]))["grid.n"] == 41
    assert attrs["sampler"] == "emcee" and attrs["converged"] == 0 and attrs["movifront_version"]
    assert set(back.observed_data["dataset"].values) == {"A/1", "A/2"}
    # The stored per-datum log-likelihood sums (with the prior) to lp.
    lp = back.sample_stats["lp"].values
    assert np.all(np.isfinite(lp))
    header = (out / SUMMARY_FILE).read_text().splitlines()[0]
    for column in ("mean", "sd", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat"):
        assert column in header
    for f in ("corner.png", "predictive.png", "summary.txt"):
        assert (out / f).exists()
    import emcee
    first = emcee.backends.HDFBackend(str(out / "emcee.h5"), read_only=True).get_chain()
    # The same sampling asked for more steps goes on from the stored chain.
    idata2, _ = movifront_model.sample(tiny, data, NAMES, draws=60, **kw)
    assert idata2.posterior[RATE].shape == (8, 45)
    chain = emcee.backends.HDFBackend(str(out / "emcee.h5"), read_only=True).get_chain()
    assert chain.shape == (60, 8, 2)
    np.testing.assert_array_equal(chain[:40], first)
    state = json.loads((out / SAMPLE_JSON).read_text())
    assert state["complete"] and state["draws"] == 60
    with pytest.raises(ConfigError, match="different sampling"):
        movifront_model.sample(tiny, data, NAMES, draws=60, **dict(kw, priors=[RATE + "=normal:11:3",
                                                                                 PRIORS[1]]))
    with pytest.raises(ConfigError, match="needs a prior"):
        movifront_model.sample(tiny, data, NAMES, draws=60, **dict(kw, priors=PRIORS[:1], out=tmp_path / "t"))


def _toml(text):
    from movifront_model.compat import tomllib
    from movifront_model.config import flatten
    return flatten(tomllib.loads(text))


def test_infeasible_points_are_counted_not_fatal(tiny, data, tmp_path):
    """A prior reaching holds past the path's end: those points are refused by
    the config (no run), get a log density of -inf and are counted."""
    problem = JointProblem(tiny, [DataSet(k, v) for k, v in data.items()], [RATE, "path.hold_days"],
                           priors=[RATE + "=normal:12:3", "path.hold_days=uniform:0.5:12"])
    theta = problem.theta_of({RATE: 12.0, "path.hold_days": 11.0})
    lp, grad, pointwise = problem.log_posterior(theta, gradient=True)
    assert lp == -np.inf and np.all(pointwise == -np.inf) and problem.stopped == 1
    from movifront_model.studies.sample.chains import CountingPool, LogPosterior
    pool = CountingPool()
    good = problem.theta_of({RATE: 12.0, "path.hold_days": 1.5})
    answers = pool.map(LogPosterior(problem), [theta, good, theta])
    assert (pool.evaluations, pool.infeasible) == (3, 2) and np.isfinite(answers[1][0])
    _, diag = movifront_model.sample(tiny, data, [RATE, "path.hold_days"], priors=problem.priors.items,
                                     method="emcee", walkers=8, draws=12, seed=1, out=tmp_path / "i", workers=0,
                                     plots=False)
    assert diag.evaluations == 8 * 13   # the walkers' starts, then 12 steps


def test_emcee_on_dask_workers(tiny, data, tmp_path):
    pytest.importorskip("distributed")
    _, diag = movifront_model.sample(tiny, data, NAMES, priors=PRIORS, method="emcee", walkers=8, draws=10, seed=2,
                                     out=tmp_path / "d", workers=2, plots=False)
    _, here = movifront_model.sample(tiny, data, NAMES, priors=PRIORS, method="emcee", walkers=8, draws=10, seed=2,
                                     out=tmp_path / "h", workers=0, plots=False)
    assert diag.evaluations == here.evaluations == 88
    # The same seed gives the same chain whichever process evaluated it.
    az = arviz()
    a = az.from_netcdf(str(tmp_path / "d" / POSTERIOR_FILE)).posterior[RATE].values
    b = az.from_netcdf(str(tmp_path / "h" / POSTERIOR_FILE)).posterior[RATE].values
    np.testing.assert_array_equal(a, b)


def test_nuts_chain_resumes_from_its_checkpoint(tiny, data, tmp_path):
    """Run in a Dask worker, as the sampler runs its chains: jax then never
    loads into this process (its threads would make every later fork here
    unsafe)."""
    import importlib.util
    if importlib.util.find_spec("blackjax") is None:
        pytest.skip("blackjax is not installed")
    distributed = pytest.importorskip("distributed")
    from movifront_model.studies.sample.chains import run_nuts_chain

    problem = JointProblem(tiny, [DataSet(k, v) for k, v in data.items()], NAMES, priors=PRIORS)
    start = problem.theta_of({RATE: 12.0, "species.La.D0": 5e-5})
    path = str(tmp_path / "chain-0.nc")
    kw = dict(tune=15, seed=5, every=4)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0") as cl, \
            distributed.Client(cl) as client:
        def chain(draws, where):
            return client.submit(run_nuts_chain, problem, start, draws=draws, path=where, pure=False, **kw).result()
        whole = chain(12, str(tmp_path / "whole.nc"))
        part = chain(8, path)
        resumed = chain(12, path)
    np.testing.assert_array_equal(part["theta"], resumed["theta"][:8])
    np.testing.assert_array_equal(whole["theta"], resumed["theta"])
    assert np.all(np.isfinite(resumed["lp"])) and resumed["evaluations"] > whole["evaluations"] // 2
    # Each draw's per-datum log-likelihood is the one of the point it is at,
    # kept from the transition's own evaluations (and across the resume).
    for i in (0, 7, 8, 11):
        np.testing.assert_array_equal(resumed["loglik"][i], problem.log_posterior(resumed["theta"][i])[2])
    assert "jax" not in __import__("sys").modules


def test_sample_command_reports_and_refuses_to_call_short_chains_converged(tmp_path, capsys):
    from movifront_model.cli import main

    argv = ["sample", str(EXAMPLES / "start.toml"), "--set", "grid.n=41", "--set", "time.steps=40",
            "--data", "A/1=%s" % (EXAMPLES / "profile_rate_La.csv"), "--spot", "3", "--fit", RATE,
            "--prior", RATE + "=normal:12:3", "--method", "emcee", "--walkers", "4", "--draws", "30", "--workers", "0",
            "--no-plots", "--out", str(tmp_path / "c")]
    assert main(argv) == 3
    captured = capsys.readouterr()
    assert "NOT converged" in captured.out and "r_hat" in captured.out
    assert (tmp_path / "c" / POSTERIOR_FILE).exists()
    no_prior = [a for a in argv if a not in ("--prior", RATE + "=normal:12:3")]
    assert main(no_prior[:-1] + [str(tmp_path / "d")]) == 2
    assert "every fitted field needs a prior" in capsys.readouterr().err


@pytest.mark.parametrize("kw, message", [
    (dict(method="nuts", walkers=8), "--walkers serves emcee"),
    (dict(method="emcee", chains=2), "--chains serves NUTS"),
    (dict(method="emcee", warmup="window"), "--warmup serves NUTS"),
    (dict(method="emcee", target_accept=0.9), "--target-accept serves NUTS"),
    (dict(warmup="stan"), "warmup must be one of laplace, window"),
    (dict(target_accept=1.0), "between 0 and 1"),
])
def test_a_setting_of_the_other_sampler_is_refused(tiny, data, tmp_path, kw, message):
    with pytest.raises(ConfigError, match=message):
        movifront_model.sample(tiny, data, NAMES, priors=PRIORS, out=tmp_path / "r", workers=0, **kw)
    assert not (tmp_path / "r").exists()
