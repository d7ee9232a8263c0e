"""A fit's trial runs: the Model reused where only the property set's law
parameters move gives the records of a fresh build to the bit, and the
zoning sampled from the engine's records is the one sampled through the
run's Dataset."""
import dataclasses

import numpy as np
import pytest

from movifront_model import load_config, problem
from movifront_model.runner import run_records
from movifront_model.studies.fit import FitProblem, Traverse, Zoning

RATE = "path.cooling_rate_K_per_day"
BASE = {"grid.n": 21, "time.steps": 40, "path.kind": "hold-cool", RATE: 12.0, "output.plots": False,
        "health.peclet": "warn", "health.boundary_rows": "warn"}


def same_records(a, b):
    for f in dataclasses.fields(a):
        if f.name in ("model", "run_time_s"):
            continue
        x, y = getattr(a, f.name), getattr(b, f.name)
        assert (x is None) == (y is None), f.name
        if x is not None:
            assert np.array_equal(x, y, equal_nan=True) and np.shape(x) == np.shape(y), f.name


@pytest.mark.parametrize("engine, parameters, changes", [
    ("native", [RATE, "species.La.D0"], {"species.La.D0": 5e-5}),
    ("native", [RATE, "species.La.D0", "species.Yb.A"], {"species.La.D0": 3e-5, "species.Yb.A": 0.5}),
    ("python", ["species.Sr.Ea"], {"species.Sr.Ea": 2.1e5}),
    ("native", [], {"species.La.D0": 5e-5, "trace.seed": [0.5, 1.0, 2.0, 1.0, 1.0, 1.0]}),
], ids=["D0", "D0-and-Kd-law", "python-Ea", "given-seed-no-sensitivity"])
def test_a_reused_model_gives_the_records_of_a_fresh_build(engine, parameters, changes):
    first_cfg = load_config(BASE, {"engine": engine, "sensitivity.parameters": parameters,
                                   **{k: v for k, v in changes.items() if not k.startswith("species.")}})
    first = run_records(first_cfg)
    cfg = first_cfg.replace(changes)
    assert problem.only_trace_laws_differ(first.cfg, cfg)
    reused = run_records(cfg, reuse=first)
    assert reused.model.xi is first.model.xi      # the main species' part was not built again
    fresh = run_records(cfg)
    same_records(reused.raw, fresh.raw)
    assert not np.array_equal(reused.raw.rim, first.raw.rim)
    # And again from the reused one: nothing of the first run's trace part is left in it.
    same_records(run_records(first_cfg, reuse=reused).raw, first.raw)


def test_a_change_beyond_the_trace_laws_builds_the_model_again():
    first = run_records(load_config(BASE, {"sensitivity.parameters": [RATE]}))
    cfg = first.cfg.replace({RATE: 10.0, "species.La.D0": 5e-5})
    assert not problem.only_trace_laws_differ(first.cfg, cfg)
    again = run_records(cfg, reuse=first)
    assert again.model.xi is not first.model.xi
    same_records(again.raw, run_records(cfg).raw)


def test_the_zoning_from_the_records_is_the_one_through_the_dataset():
    cfg = load_config(BASE, {"sensitivity.parameters": []})
    positions = np.linspace(2.0, 8.0, 7)
    values = np.ones((7, 2))
    traverse = Traverse(positions, values, 0.1 * values, ("La", "Yb"), spots=2.0, source="synthetic")
    names = [RATE, "species.La.D0"]
    records = FitProblem(cfg, traverse, names)
    dataset = FitProblem(cfg, traverse, names, run_options={"plots": False})   # runner.run's Dataset
    theta = records.theta_of(records.start) * 1.1
    a, b = records.evaluate_records(theta), dataset.evaluate_records(theta)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    # The Dataset a fit reports is made from the same records: the values of runner.run's.
    assert records.evaluate(theta)[3].equals(b[3])


def test_a_joint_fits_crystal_run_samples_what_the_dataset_holds():
    from movifront_model.runner import run
    from movifront_model.studies.fit.joint import crystal_evaluate

    cfg = load_config(BASE, {RATE: 11.0})
    keys = [RATE, "species.La.D0"]
    sampler = (np.linspace(2.0, 8.0, 5), ["La", "Yb", "La", "Sr", "Yb"], np.full(5, 2.0), False)
    answer = crystal_evaluate(cfg, keys, [sampler], True)
    ds = run(cfg.replace({"sensitivity.parameters": keys}))
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values, ds["d_front_radius"].values, ds["d_rim"].values)
    species = list(ds["species"].values)
    model, jac = zoning.sample(sampler[0], [species.index(s) for s in sampler[1]], sampler[2])
    assert np.array_equal(answer["parts"][0][0], model) and np.array_equal(answer["parts"][0][1], jac)
    assert np.array_equal(answer["front"], ds["front_radius"].values) and np.array_equal(answer["rim"], ds["rim"])
