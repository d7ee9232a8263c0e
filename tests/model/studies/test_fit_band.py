"""fit.png's model band: the 1-sigma of the fitted profile from the
estimates' covariance through the run's exact Jacobian, which a fit keeps
(FitResult.covariance, .units), against central differences of two runs."""
from types import SimpleNamespace

import numpy as np
import pytest

import movifront_model
from movifront_model.studies.fit import Traverse, Zoning
from movifront_model.studies.fit.figure import fit_figure, model_band
from movifront_model.output import drawing

BASE = {"grid.n": 61, "time.steps": 150}
START = {"path.offset": 0.0, "main.D0": 1.3e-3}
NAMES = ["path.offset", "main.D0"]
POSITIONS = np.linspace(5.0, 40.0, 8)


def run_at(changes=None, sensitivities=()):
    config = dict(BASE, **START)
    config.update(changes or {})
    config["sensitivity.parameters"] = list(sensitivities)
    return movifront_model.run(config)


def zoning_at(ds, k, spot):
    return Zoning(ds["front_radius"].values, ds["rim"].values).sample(POSITIONS, np.full(len(POSITIONS), k), spot)[0]


@pytest.fixture(scope="module")
def at_estimate():
    return run_at(sensitivities=NAMES)


@pytest.mark.parametrize("spot", [0.0, 3.0])
def test_band_is_the_covariance_through_the_exact_jacobian(at_estimate, spot):
    sd = np.array([0.5, 4e-5])
    corr = np.array([[1.0, 0.3], [0.3, 1.0]])
    cov = corr * np.outer(sd, sd)
    result = SimpleNamespace(dataset=at_estimate, names=tuple(NAMES), covariance=cov)
    k = 3
    model, band = model_band(result, POSITIONS, k, spot, False)
    # The model's derivative in each field by central differences of whole runs.
    jac = []
    for name, h in (("path.offset", 0.05), ("main.D0", 1.3e-6)):
        up, down = (zoning_at(run_at({name: START[name] + d}), k, spot) for d in (h, -h))
        jac.append((up - down) / (2 * h))
    jac = np.array(jac).T
    np.testing.assert_allclose(band, np.sqrt(np.einsum("ip,pq,iq->i", jac, cov, jac)), rtol=2e-3)
    np.testing.assert_array_equal(model, zoning_at(at_estimate, k, spot))


def test_no_band_without_sensitivities_or_a_finite_covariance(at_estimate):
    bare = run_at()
    for result in (SimpleNamespace(dataset=bare, names=tuple(NAMES), covariance=np.eye(2)),
                   SimpleNamespace(dataset=at_estimate, names=tuple(NAMES), covariance=np.full((2, 2), np.inf))):
        model, band = model_band(result, POSITIONS, 0, 0.0, False)
        assert band is None and np.all(np.isfinite(model))


def test_a_fit_keeps_covariance_and_units_and_titles_them(tmp_path):
    truth = run_at()
    species = [str(s) for s in truth["species"].values]
    values = np.stack([zoning_at(truth, species.index(s), 0.0) for s in ("La", "Yb")], 1)
    data = Traverse(POSITIONS, values, 0.02 * values, ("La", "Yb"))
    result = movifront_model.fit(dict(BASE, **{"path.offset": 1.0}), data, ["path.offset"])
    assert result.units == {"path.offset": "K"}
    assert result.covariance.shape == (1, 1)
    assert np.sqrt(result.covariance[0, 0]) == pytest.approx(result.sigma["path.offset"], rel=1e-12)
    canvas = drawing.Canvas()
    fit_figure(result, tmp_path / "fit.png", canvas)
    assert canvas.figure._suptitle.get_text().startswith(
        "path.offset = %.4g ± %.2g K\n" % (result.estimate["path.offset"], result.sigma["path.offset"]))
    legends = [ax.get_legend() for ax in canvas.figure.axes if ax.get_legend()]
    assert [t.get_text() for t in legends[0].get_texts()] == ["data ±1σ", "fit", "model ±1σ"]
