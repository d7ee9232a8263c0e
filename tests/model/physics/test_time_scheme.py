"""time.scheme = "bdf2": variable-step BDF2 as backward-Euler solves from a
combination of the last two states. Both engines make it to the same bit,
its tangents are the derivatives of the run it computes, its time error
falls at second order, and the error estimate extrapolates at that order."""
import numpy as np
import pytest

from model_support import REFERENCE, run_on
from movifront_model import load_config, problem
from movifront_model.engine import native as native_engine
from movifront_model.engine import python as python_engine

SMALL = {"grid.n": 31, "time.steps": 40, "output.save_every": 7, "time.scheme": "bdf2"}
# Grows, dissolves (the front gives back what the crystal held), regrows.
RESORBING = {"path.points": [[0, 1100], [0.02, 1100], [0.06, 1150], [0.12, 1150], [0.3, 1080]],
             "geometry.cell_loss": 0.0, "time.power": 1.0}
FIELDS = ("Xs", "R", "V", "W", "iterations", "u", "trace", "rim", "dXs", "dR", "dV", "dW", "du", "dtrace", "drim")


@pytest.mark.parametrize("overrides", [
    {},
    {"path.kind": "hold-cool", "sensitivity.parameters": list(problem.PARAMETERS)},
    {**RESORBING, "sensitivity.parameters": ["species.Yb.D0", "main.Czirc", "path.offset", "geometry.cell_loss"]},
    {"path.kind": "hold-cool", "time.power": 1.0, "main.kpl": 0.2,
     "sensitivity.parameters": ["geometry.cell_loss", "path.duration_days"]},
], ids=["default", "hold-cool-all", "resorbing", "uniform-steps"])
def test_bdf2_engines_agree_bit_for_bit(overrides):
    model = problem.build(load_config(None, {**SMALL, **overrides}), REFERENCE)
    py, native = python_engine.run_model(model), native_engine.run_model(model)
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(py, name), getattr(native, name), err_msg=name)
    # The scheme is in force: the run differs from backward Euler's after the first step.
    euler = native_engine.run_model(problem.build(load_config(None, {**SMALL, **overrides,
                                                                     "time.scheme": "euler"}), REFERENCE))
    assert native.Xs[1] == euler.Xs[1] and native.Xs[2] != euler.Xs[2]


@pytest.mark.parametrize("path, key, eps", [(RESORBING, "path.offset", 1e-3), (RESORBING, "main.Czirc", 1e-5),
                                            ({"path.kind": "hold-cool"}, "path.duration_days", 1e-4)])
def test_bdf2_tangents_match_central_differences(path, key, eps):
    # Whole runs that grow, dissolve and regrow; the stretch of the duration
    # moves every step by the same fraction, so the step ratios stay.
    base = {**SMALL, **path, "grid.n": 41, "time.steps": 60, "solver.tol": 1e-14}
    cfg = load_config(None, {**base, "sensitivity.parameters": [key]})
    res = run_on("native", problem.build(cfg, REFERENCE))
    if path is RESORBING:
        assert np.min(np.diff(res.Xs)) < 0.0 < np.max(np.diff(res.Xs))
    plain = {**base, "sensitivity.parameters": []}
    plus, minus = (run_on("native", problem.build(load_config(None, {**plain, key: cfg[key] + s}), REFERENCE))
                   for s in (eps, -eps))
    fd = {name: (getattr(plus, name)[-1] - getattr(minus, name)[-1]) / (2 * eps) for name in ("Xs", "R", "u", "trace")}
    assert res.dXs[0, -1] == pytest.approx(fd["Xs"], rel=1e-6)
    # The profiles as test_model_sensitivity.py holds backward Euler's: to 1e-5 of their largest.
    np.testing.assert_allclose(res.du[0, -1], fd["u"], rtol=0, atol=1e-5 * np.max(abs(fd["u"])))
    np.testing.assert_allclose(res.dtrace[0, -1], fd["trace"], rtol=0, atol=1e-5 * np.max(abs(fd["trace"])))


def time_errors(scheme, steps_list, reference_steps):
    """Per step count: the largest relative front error over the saved
    times and the final main profile's largest error over its largest value,
    against the same grid with reference_steps BDF2 steps (time error only)."""
    def run(steps, sch):
        cfg = load_config(None, {"time.steps": steps, "time.scheme": sch, "sensitivity.parameters": [],
                                 "output.save_every": steps // 10})
        return run_on("native", problem.build(cfg, REFERENCE))
    ref = run(reference_steps, "bdf2")
    front, profile = [], []
    for steps in steps_list:
        r = run(steps, scheme)
        at = ref.saved[1:]
        assert np.allclose(ref.times[at], r.times[r.saved[1:]], rtol=1e-12)
        front.append(np.max(np.abs(r.Xs[r.saved[1:]] / ref.Xs[at] - 1.0)))
        profile.append(np.max(np.abs(r.u[-1] - ref.u[-1])) / np.max(np.abs(ref.u[-1])))
    return np.array(front), np.array(profile)


def test_bdf2_time_error_falls_at_second_order_on_the_default_problem():
    # The default grid and path; steps 250 -> 2000 against 16,000.
    steps = [250, 500, 1000, 2000]
    front, profile = time_errors("bdf2", steps, 16000)
    euler_front, _ = time_errors("euler", steps[:2], 16000)
    assert np.log2(front[:-1] / front[1:]).min() >= 1.9, front
    assert np.log2(profile[:-1] / profile[1:]).min() >= 1.9, profile
    assert np.log2(euler_front[0] / euler_front[1]) < 1.1
    assert front[1] * 10 < euler_front[1]


def test_a_bdf2_run_is_not_resumed_from_a_checkpoint():
    # Its next step needs two states; a checkpoint keeps one, and the first
    # step after it would be backward Euler's, not the uninterrupted run's.
    from movifront_model.errors import ConfigError
    from movifront_model.output import checkpoint
    with pytest.raises(ConfigError, match='time.scheme = "bdf2" cannot be resumed'):
        checkpoint.resumed_config(load_config(None, {"time.scheme": "bdf2"}), None, "out")


def test_the_error_estimate_of_a_bdf2_run_extrapolates_at_second_order(tmp_path):
    from movifront_model.runner import api
    base = {"time.steps": 200, "time.scheme": "bdf2", "sensitivity.parameters": []}
    ds = api.run(load_config(None, base), out=tmp_path / "run", estimate_error=True)
    assert ds.attrs["error_time_order"] == 2
    fine = run_on("native", problem.build(load_config(None, {**base, "time.steps": 6400}), REFERENCE))
    true = fine.Xs[-1] - float(ds["front_radius"].values[-1])
    assert ds.attrs["error_front_time"] == pytest.approx(true, rel=0.1)
