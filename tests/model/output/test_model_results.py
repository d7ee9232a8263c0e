"""The run's Dataset and run.nc: named dimensions, units, provenance, the
bit-for-bit round trip, and the partial results of a run that stopped."""
import hashlib
import pathlib
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

import numpy as np
import pytest

import movifront_model
from movifront_model import Interrupted, NewtonFailure, OutputError, PhysicsEvent, load_config, reference
from movifront_model.output import results

SMALL = {"grid.n": 13, "time.steps": 9, "output.save_every": 4,
         "sensitivity.parameters": ["path.offset", "geometry.cell_loss"]}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    out = tmp_path_factory.mktemp("run")
    ds = movifront_model.run(SMALL, out=out, plots=False, command_line="movifront-model run --set x=1")
    return ds, out


def test_layout_units_and_provenance(written):
    ds, _ = written
    assert dict(ds.sizes) == {"time": 10, "saved": 4, "node": 13, "species": 6, "parameter": 2}
    assert list(ds["saved_step"].values) == [0, 4, 8, 9]
    np.testing.assert_array_equal(ds["saved"].values, ds["time"].values[[0, 4, 8, 9]])
    assert list(ds["parameter"].values) == ["path.offset", "geometry.cell_loss"]
    assert list(ds["parameter_units"].values) == ["K", "1"]
    for name in ds.data_vars:
        assert ds[name].attrs.get("units") and ds[name].attrs.get("long_name"), name
    assert ds["d_trace"].dims == ("parameter", "saved", "node", "species")
    assert ds["front_radius"].attrs["units"] == "um" and ds["d_front_radius"].attrs["units"] == "um/[parameter]"
    a = ds.attrs
    assert load_config(tomllib.loads(a["config"])) == load_config(SMALL)
    assert a["properties"] == "movifront_model.reference"
    assert a["properties_sha256"] == hashlib.sha256(pathlib.Path(reference.__file__).read_bytes()).hexdigest()
    assert a["command_line"] == "movifront-model run --set x=1" and a["status"] == "ok"
    assert a["movifront_version"] and a["started"].endswith("+00:00") and a["run_time_s"] > 0
    assert a["health_newton_iterations_max"] >= 1 and np.isfinite(a["health_budget_drift_main"])
    # No velocity or rim before the first step, but the seed's composition.
    assert np.isnan(ds["front_velocity"].values[0])
    np.testing.assert_array_equal(ds["rim"].values[0], ds["seed"].values)


def test_run_nc_reads_back_bit_for_bit(written):
    ds, out = written
    back = results.read(out / "run.nc")
    assert set(back.variables) == set(ds.variables)
    for name in ds.variables:
        a, b = ds[name].values, back[name].values
        assert a.dtype == b.dtype and a.shape == b.shape, name
        if a.dtype.kind in "fi":
            assert a.tobytes() == b.tobytes(), name
        else:
            assert list(a) == list(b), name
    assert back.attrs == ds.attrs


@pytest.mark.parametrize("form", ["dict", "path", "config"])
def test_the_api_takes_a_dict_a_path_or_a_config(written, tmp_path, form):
    ds, _ = written
    cfg = load_config(SMALL)
    source = {"dict": SMALL, "config": cfg}.get(form)
    if form == "path":
        source = tmp_path / "run.toml"
        source.write_text(cfg.to_toml())
    again = movifront_model.run(source)
    for name in ("front_radius", "main", "trace", "d_trace", "d_rim"):
        np.testing.assert_array_equal(again[name].values, ds[name].values)
    assert again.attrs["config"] == ds.attrs["config"] and again.attrs["command_line"] == ""


def test_without_sensitivities_there_are_no_derivatives():
    ds = movifront_model.run(dict(SMALL, **{"sensitivity.parameters": []}))
    assert "parameter" not in ds.dims and not [v for v in ds.data_vars if v.startswith("d_")]


# Runs that stop after their start: the cause, its status, and the results so far.
# The grid is coarse for the trace species: their geometric health checks only
# warn here (tests/model/health/test_run_health.py has the runs they stop).
COARSE = {"health.peclet": "warn", "health.boundary_rows": "warn", "health.negative": "warn"}
STOPS = [
    ({"path.points": [[0, 1100], [1, 1100], [3, 1250]], "time.steps": 100, "solver.maxiter": 4, **COARSE},
     NewtonFailure, 3, "newton", "did not converge"),
    ({"geometry.seed_radius": 100.0, "geometry.cell_radius": 120.0, "geometry.cell_loss": 0.9, "time.steps": 100,
      **COARSE}, PhysicsEvent, 4, "shell-closed", "the shell closed"),
]


@pytest.mark.parametrize("changes, error, status, cause, message", STOPS, ids=[s[3] for s in STOPS])
def test_a_stopped_run_keeps_its_results_up_to_the_last_good_step(tmp_path, changes, error, status, cause, message):
    cfg = dict(SMALL, **{"grid.n": 21, "output.save_every": 10}, **changes)
    with pytest.raises(error, match=message) as info:
        movifront_model.run(cfg, out=tmp_path, plots=True)
    e = info.value
    assert e.exit_status == status and e.cause == cause
    ds = e.dataset
    done = ds.attrs["steps_done"]
    assert 0 < done < 100 and ds.attrs["status"] == cause and message in ds.attrs["message"]
    assert ds.sizes["time"] == done + 1 and int(ds["saved_step"].values[-1]) == done
    assert np.all(np.isfinite(ds["front_radius"].values)) and np.all(np.isfinite(ds["main"].values))
    back = results.read(tmp_path / "run.nc")
    np.testing.assert_array_equal(back["trace"].values, ds["trace"].values)
    assert (tmp_path / "front.png").exists()


def test_an_interrupted_run_is_written_with_its_steps_so_far(tmp_path):
    def stop_at_three(k, steps, t, Xs):
        if k == 3:
            raise KeyboardInterrupt

    with pytest.raises(Interrupted) as info:
        movifront_model.run(SMALL, out=tmp_path, plots=False, progress=stop_at_three)
    assert info.value.exit_status == 130
    back = results.read(tmp_path / "run.nc")
    assert back.attrs["status"] == "interrupted" and back.sizes["time"] == 4
    assert list(back["saved_step"].values) == [0, 3]


def test_a_bad_output_folder_is_refused_before_the_first_step(tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    steps = []
    with pytest.raises(OutputError, match="output folder .*a-file/out is not writable") as info:
        movifront_model.run(SMALL, out=blocker / "out", progress=lambda *a: steps.append(a))
    assert info.value.exit_status == 2 and steps == []
