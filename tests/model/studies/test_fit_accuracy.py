"""A fit's discretisation bias and its stopped trial runs: the bias a fit
estimates against the one it has (data of a fine run), the refinement it
makes and the fit it refuses to call converged; trial runs stopping on a
check reported, an optimum held at their edge not converged, and a start
that stops on a check refined or refused with what to change."""
import json

import numpy as np
import pytest

from movifront_model import ConfigError, DataError, HealthCheckFailed, load_config
from movifront_model.cli import main
from movifront_model.runner import run
from movifront_model.studies.fit import Traverse, Zoning, accuracy, fit

RATE = "path.cooling_rate_K_per_day"
SMALL = {"path.kind": "hold-cool", RATE: 12.0, "sensitivity.parameters": [], "output.plots": False,
         "health.peclet": "warn", "health.boundary_rows": "warn"}
SPECIES = ("Sr", "La", "Yb")


def zoning_data(n, steps):
    """(positions, noise-free values) of the small problem's run at this resolution."""
    ds = run(load_config(SMALL, {"grid.n": n, "time.steps": steps}))
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
    positions = np.linspace(3.0, zoning.radius - 2.0, 12)
    names = list(ds["species"].values)
    return positions, np.column_stack([zoning.sample(positions, np.full(len(positions), names.index(s)), 2.0)[0]
                                       for s in SPECIES])


def traverse(n, steps):
    positions, values = zoning_data(n, steps)
    return Traverse(positions, values, 0.03 * values, SPECIES, spots=2.0, source="synthetic")


@pytest.fixture(scope="module")
def fine_data():
    """Data (3 % sigma, no noise) of a run fine enough to stand for the exact model at 12 K/day."""
    return zoning_data(225, 2560)


def test_the_estimated_bias_is_the_one_the_fit_has_and_refinement_brings_it_below_the_limit(fine_data, tmp_path):
    start = load_config(SMALL, {"grid.n": 41, "time.steps": 80, RATE: 10.0})
    data = Traverse(*fine_data, 0.03 * fine_data[1], SPECIES, spots=2.0, source="synthetic")
    coarse = fit(start, data, [RATE], bias="off")
    sigma = coarse.sigma[RATE]
    actual = (coarse.estimate[RATE] - 12.0) / sigma
    assert abs(actual) > 1.0  # well past the limit: the case the estimate is for
    result = fit(start, data, [RATE], out=tmp_path, plots=False)
    disc = result.extra["discretisation"]
    first, last = disc["rounds"][0], disc["rounds"][-1]
    # The first round is the plain fit; its estimate of the bias matches the bias it has.
    assert first["estimate"][RATE] == pytest.approx(coarse.estimate[RATE], rel=1e-6)
    assert first["bias_sigma"][RATE] == pytest.approx(actual, rel=0.15)
    assert first["bias_sigma"][RATE] == pytest.approx(first["bias_time_sigma"][RATE] + first["bias_space_sigma"][RATE])
    # Refined until below the limit, estimated and in fact; the fitted config is the refined resolution.
    assert result.success and disc["refinements"] >= 1
    assert abs(last["bias_sigma"][RATE]) < accuracy.BIAS_LIMIT
    assert abs(result.estimate[RATE] - 12.0) < accuracy.BIAS_LIMIT * result.sigma[RATE]
    assert result.config["grid.n"] == last["resolution"]["grid.n"] > 41
    assert result.config["time.steps"] == last["resolution"]["time.steps"] > 80
    doc = json.loads((tmp_path / "fit.json").read_text())
    assert doc["discretisation"]["bias_sigma"][RATE] == pytest.approx(last["bias_sigma"][RATE])
    assert doc["discretisation"]["resolution"] == last["resolution"]
    text = result.summary()
    assert "discretisation bias at grid.n 41, 80 steps" in text and "(refined)" in text
    assert "not converged" not in text


def test_a_bias_above_the_limit_without_refinement_left_is_no_converged_fit(fine_data, monkeypatch, tmp_path):
    monkeypatch.setattr(accuracy, "REFINEMENTS", 0)
    cfg = tmp_path / "start.toml"
    cfg.write_text(load_config(SMALL, {"grid.n": 29, "time.steps": 40, RATE: 10.0}).to_toml())
    data = tmp_path / "data.csv"
    positions, values = fine_data
    columns = [positions] + [c for j in range(len(SPECIES)) for c in (values[:, j], 0.03 * values[:, j])]
    data.write_text("position_um," + ",".join("%s,%s_sigma" % (s, s) for s in SPECIES) + "\n" + "\n".join(
        ",".join("%.10g" % v for v in row) for row in np.column_stack(columns)) + "\n")
    status = main(["fit", str(cfg), "--data", str(data), "--fit", RATE, "--spot", "2", "--out", str(tmp_path / "f"),
                   "--no-plots"])
    assert status == 3
    doc = json.loads((tmp_path / "f" / "fit.json").read_text())
    assert not doc["success"] and "above the 0.2 sigma limit" in doc["message"]
    assert abs(doc["discretisation"]["bias_sigma"][RATE]) > accuracy.BIAS_LIMIT
    assert main(["fit", str(cfg), "--data", str(data), "--fit", RATE, "--spot", "2", "--out", str(tmp_path / "g"),
                 "--no-plots", "--bias", "off"]) == 0
    doc = json.loads((tmp_path / "g" / "fit.json").read_text())
    assert doc["discretisation"]["method"].startswith("not estimated") and "bias_sigma" not in doc["discretisation"]
    with pytest.raises(ConfigError, match="bias"):
        fit(load_config(SMALL), str(data), [RATE], spot=2.0, bias="report")
    with pytest.raises(ConfigError, match="bias .* serves a single-traverse fit without priors"):
        fit(load_config(SMALL), {"A": str(data), "B": str(data)}, [RATE], spot=2.0, bias="off")


# The boundary rows' figure of the small problem at 15 points and 20 steps is
# 0.29 at 9 and 10.5 K/day, 0.32 at 11 and 12 K/day (0.20 at 29 points, 40
# steps): a bound of 0.30 stops its runs between the start and the truth.
EDGE = {"health.boundary_rows": "error", "health.boundary_rows_max": 0.30, "grid.n": 15, "time.steps": 20}


def test_an_optimum_held_by_trial_runs_that_stop_is_reported_and_not_converged():
    data = traverse(15, 20)
    result = fit(load_config(SMALL, dict(EDGE, **{RATE: 9.0})), data, [RATE], bias="off")
    stops = result.extra["stopped_trials"]
    assert not result.success and "edge of trial runs that stop (boundary_rows)" in result.message
    assert stops["at_edge"] and stops["edge"]["cause"] == "boundary_rows" and stops["causes"]["boundary_rows"] >= 1
    assert 9.0 < result.estimate[RATE] < stops["edge"]["values"][RATE] < 12.0
    assert stops["gauss_newton_step_sigma"][RATE] > accuracy.EDGE_STEP
    assert "trial runs that stopped: %d (boundary_rows" % stops["runs"] in result.summary()
    # Refined, the runs pass where they stopped: the fit goes on past the edge and says where it stopped.
    refined = fit(load_config(SMALL, dict(EDGE, **{RATE: 9.0})), data, [RATE])
    assert not refined.extra["stopped_trials"]["at_edge"] and refined.extra["stopped_trials"]["runs"] >= 1
    assert refined.estimate[RATE] > stops["edge"]["values"][RATE] and refined.config["grid.n"] > 15


def test_a_start_that_stops_on_a_check_is_refined_or_refused_naming_what_to_change(monkeypatch):
    data = traverse(15, 20)
    cfg = load_config(SMALL, dict(EDGE, **{RATE: 12.0}))
    result = fit(cfg, data, [RATE], bias="off")
    refined = result.extra["discretisation"]["start_refined"]
    assert refined[0]["check"] == "boundary_rows" and refined[0]["from"] == {"grid.n": 15, "time.steps": 20}
    assert result.config["grid.n"] >= 29 and result.config["time.steps"] >= 40
    assert "start: grid.n 15, 20 steps stopped on the boundary_rows check" in result.summary()
    # Past the refinements a start may take, or on a check no resolution is
    # tried for: refused, naming the start values to change; a start whose run
    # passes fits (12 K/day: its Yb stays positive at 15 points, 20 steps).
    monkeypatch.setattr(accuracy, "START_TRIES", 1)
    with pytest.raises(HealthCheckFailed, match=r"values \(path.cooling_rate_K_per_day = 12\) stop on the "
                                                r"boundary_rows check at every resolution tried \(grid.n 15, 20 "
                                                r"steps to grid.n 29, 40 steps\).*start the fit from values whose "
                                                r"run passes it"):
        fit(cfg.replace({"health.boundary_rows_max": 0.05}), data, [RATE], bias="off")
    loose = load_config(SMALL, {"grid.n": 15, "time.steps": 20, RATE: 18.0})
    with pytest.raises(HealthCheckFailed, match=r"= 18\) stop on the negative check: .*peclet and boundary_rows "
                                                r"checks only: start the fit from values whose run passes it"):
        fit(loose, data, [RATE], bias="off")
    assert fit(loose.replace({RATE: 12.0}), data, [RATE], bias="off").success
    # A start that grows a crystal smaller than the traverse: refused naming the start values.
    with pytest.raises(DataError, match=r"lies outside the modelled crystal .*the start values "
                                        r"\(path.cooling_rate_K_per_day = 0.1\) grow that crystal: start the fit "
                                        r"from values that grow one reaching the data"):
        fit(loose.replace({RATE: 0.1}), data, [RATE], bias="off")
