"""Fits against synthetic profiles of known parameters: recovery within the
reported uncertainty, 1-sigma intervals that cover the truth about 68 % of
the time, a Jacobian equal to central differences of whole runs, honest
uncertainties for nearly degenerate parameters, and clear refusals."""
import json
import pathlib

import numpy as np
import pytest

from movifront_model import ConfigError, DataError, load_config
from movifront_model.cli import main
from movifront_model.runner import run
from movifront_model.studies.fit import FitProblem, Traverse, Zoning, fit, gauss_newton_covariance

RATE = "path.cooling_rate_K_per_day"
# A small run: hold, then cooling at 12 K/day. A grid this coarse is past the
# cell Peclet bound of the slowest species: the geometry checks warn. The
# data are this discretisation's own, so the fits here have no
# discretisation bias to refine (bias="off"; test_fit_accuracy has theirs).
TRUTH = {"grid.n": 15, "time.steps": 20, "path.kind": "hold-cool", RATE: 12.0,
         "sensitivity.parameters": [], "output.plots": False,
         "health.peclet": "warn", "health.boundary_rows": "warn"}
SPECIES = ("Sr", "La", "Yb")
SPOT = 2.0
REL_SIGMA = 0.03


@pytest.fixture(scope="module")
def truth():
    """The noise-free zoning of TRUTH at the measured positions and its sigmas."""
    cfg = load_config(TRUTH)
    ds = run(cfg)
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
    positions = np.linspace(3.0, zoning.radius - 1.0, 12)
    names = list(ds["species"].values)
    values = np.column_stack([zoning.sample(positions, np.full(len(positions), names.index(s)), SPOT)[0]
                              for s in SPECIES])
    return cfg, positions, values, REL_SIGMA * np.abs(values)


def profile(truth, seed):
    _, positions, values, sigmas = truth
    rng = np.random.default_rng(seed)
    return Traverse(positions, values + sigmas * rng.normal(size=values.shape), sigmas, SPECIES, spots=SPOT,
                   source="synthetic")


def test_recovers_the_cooling_rate_and_a_trace_diffusivity_within_three_sigma(truth):
    cfg = truth[0]
    D0 = 2.0e-5      # the reference set's La.D0
    start = cfg.replace({RATE: 9.0, "species.La.D0": 5e-5})
    result = fit(start, profile(truth, 1), [RATE, "species.La.D0"], log=["species.La.D0"], bias="off")
    assert result.success
    for name, value in ((RATE, 12.0), ("species.La.D0", D0)):
        assert abs(result.estimate[name] - value) < 3 * result.sigma[name], name
    assert result.sigma[RATE] < 0.1 * 12.0
    assert 0.3 < result.chi2_per_dof < 2.0
    assert result.dof == 3 * 12 - 2
    # The fitted config runs to the fitted profile.
    again = FitProblem(result.config, result.profile, [RATE])
    np.testing.assert_allclose(again.evaluate(again.theta_of(again.start))[0], result.model, rtol=1e-12)


def test_one_sigma_intervals_cover_the_truth_at_the_expected_rate(truth):
    # Started at the truth: the coverage is a property of the optimum.
    start = truth[0]
    seeds = 50
    covered = 0
    for seed in range(seeds):
        r = fit(start, profile(truth, 100 + seed), [RATE], bias="off")
        covered += abs(r.estimate[RATE] - 12.0) <= r.sigma[RATE]
    # 68 % of 50 with its binomial spread of 6.6 %: three of them either way.
    # Observed: 39 of 50 (0.78; the pulls have a spread of 0.82).
    assert 0.48 <= covered / seeds <= 0.88, covered / seeds


@pytest.mark.parametrize("from_rim", [False, True])
def test_the_jacobian_is_the_central_difference_of_whole_runs(truth, from_rim):
    cfg = truth[0].replace({"path.duration_days": 9.0})
    data = profile(truth, 3)
    if from_rim:
        data = Traverse(8.0 - data.positions[: 6], data.value.reshape(-1, 3)[: 6], data.sigma.reshape(-1, 3)[: 6],
                        SPECIES, spots=SPOT)
    names = [RATE, "path.duration_days", "species.Yb.D0", "main.Czirc"]
    fit_problem = FitProblem(cfg, data, names, log=["species.Yb.D0"], from_rim=from_rim)
    theta = fit_problem.theta_of(fit_problem.start)
    jac = fit_problem.jac(theta)
    for j in range(len(names)):
        eps = 1e-5
        step = np.zeros(len(names))
        step[j] = eps
        fd = (fit_problem.residuals(theta + step) - fit_problem.residuals(theta - step)) / (2 * eps)
        assert np.max(np.abs(fd)) > 0.0
        np.testing.assert_allclose(jac[:, j], fd, rtol=0, atol=1e-6 * np.max(np.abs(fd)), err_msg=names[j])


def test_nearly_degenerate_parameters_get_their_correlation_and_a_large_sigma(truth):
    # D0 and Ea of one species change its diffusivity almost alike over a
    # path of 100 K: fitted together neither is pinned down.
    cfg = truth[0]
    data = profile(truth, 5)
    alone = fit(cfg, data, ["species.La.D0"], log=["species.La.D0"], bias="off")
    both = fit(cfg, data, ["species.La.D0", "species.La.Ea"], log=["species.La.D0"], bias="off")
    assert abs(both.correlation[0, 1]) > 0.99
    assert both.sigma["species.La.D0"] > 10 * alone.sigma["species.La.D0"]


def test_covariance_of_a_blind_direction_is_infinite():
    jac = np.array([[1.0, 0.0], [2.0, 0.0], [0.5, 0.0]])
    cov = gauss_newton_covariance(jac)
    assert cov[0, 0] == pytest.approx(1.0 / 5.25)
    assert np.isinf(cov[1, 1])


@pytest.mark.parametrize("names, log, match", [
    (["path.nonsense"], [], "fit: path.nonsense is no config field"),
    (["grid.n"], [], "fit: grid.n cannot be fitted: a run carries no sensitivity to it"),
    (["path.offset"], ["path.offset"], "path.offset: fitting in log space needs a positive start value"),
    ([RATE], ["main.D0"], "main.D0 is fitted in log space but not fitted"),
    ([RATE, RATE], [], "named twice"),
    (["species.Xx.D0"], [], "has no parameter Xx.D0"),
])
def test_fields_that_cannot_be_fitted_are_refused(truth, names, log, match):
    with pytest.raises(ConfigError, match=match):
        fit(truth[0], profile(truth, 0), names, log=log)


def test_data_outside_the_crystal_or_of_unknown_species_is_refused(truth):
    cfg = truth[0]
    far = Traverse([1.0, 500.0], [[0.1], [0.1]], [[0.01], [0.01]], ["La"], source="far.csv", lines=[2, 3])
    with pytest.raises(DataError, match="far.csv line 3, column 'position_um': 500 um lies outside"):
        fit(cfg, far, [RATE])
    alien = Traverse([5.0, 6.0], [[0.1], [0.1]], [[0.01], [0.01]], ["Zr"], source="alien.csv")
    with pytest.raises(DataError, match="column 'Zr' is no species of the property set"):
        fit(cfg, alien, [RATE])
    one = Traverse([5.0], [[0.1]], [[0.01]], ["La"], source="one.csv")
    with pytest.raises(DataError, match="1 data for 1 fitted fields leave no degree of freedom"):
        fit(cfg, one, [RATE])


def test_the_command_writes_the_fit_and_a_config_that_reproduces_it(truth, tmp_path, capsys):
    cfg = truth[0]
    data = profile(truth, 2)
    csv = tmp_path / "profile.csv"
    rows = ["position_um," + ",".join("%s,%s_sigma" % (s, s) for s in SPECIES)]
    values, sigmas = data.value.reshape(-1, 3), data.sigma.reshape(-1, 3)
    for x, v, s in zip(data.positions, values, sigmas):
        rows.append(",".join(repr(float(c)) for c in [x] + [c for pair in zip(v, s) for c in pair]))
    csv.write_text("\n".join(rows) + "\n")
    config = tmp_path / "start.toml"
    config.write_text(cfg.replace({RATE: 10.0}).to_toml())
    out = tmp_path / "out"
    status = main(["fit", str(config), "--data", str(csv), "--fit", RATE, "--spot", str(SPOT), "--out", str(out),
                   "--bias", "off"])
    assert status == 0, capsys.readouterr().err
    doc = json.loads((out / "fit.json").read_text())
    assert set(doc) >= {"parameters", "correlation", "chi2", "dof", "model_runs", "wall_time_s"}
    estimate = doc["parameters"][RATE]["estimate"]
    assert abs(estimate - 12.0) < 3 * doc["parameters"][RATE]["sigma"]
    assert doc["dof"] == 35 and doc["model_runs"] >= 2
    assert (out / "fit.png").stat().st_size > 0
    fitted = load_config(str(out / "fitted.toml"))
    assert fitted[RATE] == estimate
    # An optimiser stopped short is not a fit: status 3, its state still written.
    status = main(["fit", str(config), "--data", str(csv), "--fit", RATE, "--out", str(out), "--no-plots",
                   "--max-runs", "1", "--force", "--bias", "off"])
    assert status == 3 and "without converging" in capsys.readouterr().err
    assert json.loads((out / "fit.json").read_text())["success"] is False
    # Bad data: one line on stderr naming the line and column, status 2.
    csv.write_text("position_um,La,La_sigma\n3.0,0.1,-1\n")
    assert main(["fit", str(config), "--data", str(csv), "--fit", RATE, "--out", str(out)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err == ["error: %s line 2, column 'La_sigma': the uncertainty must be > 0, got '-1'" % csv]


def test_a_trial_point_whose_run_stops_is_a_rejected_step_but_ctrl_c_stops_the_fit(truth):
    from movifront_model.errors import Interrupted, PhysicsEvent

    fit_problem = FitProblem(truth[0], profile(truth, 0), [RATE])
    theta = fit_problem.theta_of(fit_problem.start)

    def stops(cfg, **kw):
        raise PhysicsEvent("the crystal dissolved", cause="crystal-dissolved")

    fit_problem._run_records = stops
    assert np.all(np.isnan(fit_problem.residuals(theta * 1.5)))
    # A rate that cools the path below 0 K is refused by the config: also a rejected step.
    assert np.all(np.isnan(fit_problem.residuals(theta * 100.0)))

    def interrupted(cfg, **kw):
        raise Interrupted("interrupted")

    fit_problem._run_records = interrupted
    with pytest.raises(Interrupted):
        fit_problem.residuals(theta * 1.7)


@pytest.mark.parametrize("data, names, truth", [
    ("profile_rate.csv", [RATE], {RATE: 12.0}),
    ("profile_rate_La.csv", [RATE, "species.La.D0"], {RATE: 12.0, "species.La.D0": 5e-5}),
])
def test_the_shipped_examples_recover_what_made_them(data, names, truth):
    folder = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit"
    result = fit(folder / "start.toml", folder / data, names, log=names[1:], spot=3.0)
    assert result.success
    for name, value in truth.items():
        assert abs(result.estimate[name] - value) < 3 * result.sigma[name], name
