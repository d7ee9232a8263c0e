"""The native engine against the Python engine.

The C++ loop makes the Python engine's array operations entry by entry in the
same order, over the same kernels (its Newton iterations take jacobianF's u[1]
family alone, which gives the same doubles as the full call), and takes the
property values from the same functions at the same temperatures. So every
output is the same to the last bit, with the same Newton iteration counts; a
difference anywhere is a fault of one of the two.
"""
import math

import numpy as np
import pytest

from model_support import REFERENCE, build, growth_benchmark
import movifront_model
from movifront_model import (ConfigError, _native, api, checkpoint, engine, engine_native, errors, load_config,
                             properties, scenario)

FIELDS = ("times", "T", "Xs", "R", "V", "W", "iterations", "saved", "u", "trace", "rim",
          "dXs", "dR", "dV", "dW", "du", "dtrace", "drim", "steps_done")

SMALL = {"grid.n": 31, "time.steps": 40, "output.save_every": 7}
ALL_PARAMETERS = list(scenario.PARAMETERS)


def assert_same(a, b):
    for name in FIELDS:
        x, y = getattr(a, name), getattr(b, name)
        if x is None or y is None:
            assert x is None and y is None, name
            continue
        x, y = np.asarray(x), np.asarray(y)
        assert x.shape == y.shape and x.dtype == y.dtype, name
        assert np.array_equal(x, y, equal_nan=True), name


def both(model, **kw):
    return engine.run_model(model, **kw), engine_native.run_model(model, **kw)


@pytest.mark.parametrize("overrides, ntr", [
    ({}, None),                                                        # default sensitivity, 6 species
    ({"sensitivity.parameters": []}, None),
    ({"path.kind": "hold-cool", "sensitivity.parameters": ALL_PARAMETERS}, None),
    # the trace laws' own parameters (the main species does not see them)
    # beside ones that move the step directly: the crystal's composition, the
    # duration's stretch
    ({"path.kind": "hold-cool",
      "sensitivity.parameters": ["species.La.D0", "main.Czirc", "species.Rb.Ea", "path.duration_days",
                                 "species.Sr.A"]}, None),
    ({"sensitivity.parameters": ["species.Sr.A", "path.offset"]}, 3),
    ({"grid.law": "power", "grid.power": 2.5, "sensitivity.parameters": ["main.D0"]}, 1),
    ({"grid.law": "uniform", "sensitivity.parameters": ["main.Cref", "path.offset"]}, 3),
    ({"time.power": 1.0, "main.kpl": 0.2, "sensitivity.parameters": ["geometry.cell_loss"]}, 3),
    ({"path.kind": "hold-cool", "output.save_every": 1}, 6),
    ({"grid.n": 101, "time.steps": 30}, None),                        # the kernels' plain-pointer rows
    ({"solver.tol": 1e-17}, 2),                                       # steps accepted on the round-off floor
    ({"grid.n": 401, "time.steps": 10, "sensitivity.parameters": []}, None),  # long Newton iterations
])
def test_engines_agree_bit_for_bit(overrides, ntr):
    cfg = load_config(None, {**SMALL, **overrides})
    pset = REFERENCE
    if ntr is not None:
        # The first ntr species of the reference set: its functions still
        # return all six values, of which the run uses the first ntr.
        pset = properties.PropertySet(REFERENCE.name, REFERENCE.module)
        pset.species = REFERENCE.species[:ntr]
    model = scenario.build(cfg, pset)
    assert model.trace0.shape[1] == (ntr or 6)
    py, native = both(model)
    assert_same(py, native)
    assert native.steps_done == cfg["time.steps"]
    assert native.iterations[1:].min() >= 1


def test_run_uses_the_native_engine_by_default_and_both_give_one_dataset(monkeypatch):
    assert load_config()["engine"] == "native"
    used = []
    native_run = engine_native.run_model
    monkeypatch.setattr(engine_native, "run_model",
                        lambda model, **kw: used.append(1) or native_run(model, **kw))
    # The coarse grid makes the health checks warn: the same warnings from both.
    small = {**SMALL, "health.peclet": "warn"}
    native = movifront_model.run(small)
    python = movifront_model.run({**small, "engine": "python"})
    assert "peclet" in native.attrs["health_warnings"]
    assert used == [1]
    assert native.attrs.pop("config") != python.attrs.pop("config")  # they differ in the engine only
    assert (native.attrs.pop("engine"), python.attrs.pop("engine")) == ("native", "python")
    for ds in (native, python):
        del ds.attrs["run_time_s"], ds.attrs["started"]
    assert native.identical(python)


def test_engines_agree_on_the_similarity_growth_case(monkeypatch):
    monkeypatch.setattr(engine, "run_model", engine_native.run_model)
    _, _, native = growth_benchmark(0.5, n=41, steps=40)
    monkeypatch.undo()
    _, _, py = growth_benchmark(0.5, n=41, steps=40)
    assert_same(py, native)
    assert native.trace is None and native.steps_done == 40


def stopping(overrides):
    return lambda: build({**SMALL, "grid.n": 21, **overrides})


def zero_divisor():
    # Cm = Czirc: the front velocity divides by zero in the first step.
    xi = scenario.make_grid(11)
    return scenario.constant_model(xi, scenario.make_times(0.0, 1.0, 5), np.ones(11), 5.0, 1.0,
                                   Cm=1.0, Dj=1.0, Czirc=1.0)


@pytest.mark.parametrize("make, error, cause, done", [
    # the crystal dissolves between saved steps
    (stopping({"path.offset": 60.0, "time.steps": 600}), errors.PhysicsEvent, "crystal-dissolved", 27),
    # ... and within a step's Newton iterations
    (stopping({"path.offset": 60.0, "geometry.seed_radius": 5.0, "time.steps": 60}), errors.PhysicsEvent,
     "crystal-dissolved", 4),
    (stopping({"solver.maxiter": 1}), errors.NewtonFailure, "newton", 0),
    # still converging at maxiter, the floor known: its figures in the message
    (stopping({"solver.maxiter": 4, "solver.tol": 1e-17}), errors.NewtonFailure, "newton", 1),
    (zero_divisor, errors.NewtonFailure, "newton", 0),
], ids=["dissolved", "dissolving-in-newton", "maxiter", "slow", "zero-divisor"])
def test_engines_stop_alike_and_keep_the_steps_before(make, error, cause, done):
    model = make()
    stops = []
    for eng in (engine, engine_native):
        with pytest.raises(error) as info:
            eng.run_model(model)
        stops.append(info.value)
    py, native = stops
    assert str(native) == str(py) and native.cause == py.cause == cause
    assert native.raw.steps_done == done
    assert_same(py.raw, native.raw)


def test_progress_and_interruption_as_the_python_engine():
    model = build(SMALL)
    seen = {}
    for eng in (engine, engine_native):
        calls = seen[eng] = []

        def progress(k, steps, t, Xs):
            calls.append((k, steps, t, Xs))
            if k == 9:
                raise KeyboardInterrupt

        with pytest.raises(errors.Interrupted, match="after step 9 of 40") as info:
            eng.run_model(model, progress=progress)
        assert info.value.raw.steps_done == 9
        seen[eng].append(info.value.raw)
    *py_calls, py_raw = seen[engine]
    *native_calls, native_raw = seen[engine_native]
    assert native_calls == py_calls and len(py_calls) == 9
    assert_same(py_raw, native_raw)


def test_property_tables_call_each_temperature_once(monkeypatch):
    model = build({**SMALL, "path.kind": "hold-cool", "path.hold_days": 5.0})
    calls = []
    module = model.pset.module
    original = module.TraceDiff
    monkeypatch.setattr(module, "TraceDiff", lambda T, x: calls.append(T) or original(T, x))
    diff, ddiff = engine_native.property_tables(model, 6, 0)
    assert len(calls) == len(set(model.T[1:])) < model.steps
    assert all(type(T) is float for T in calls)
    np.testing.assert_array_equal(diff[-1], original(float(model.T[-1]), model.constants["XH2O"]))
    assert diff.shape == (model.steps, 6) and ddiff.shape == (0, 6)


def test_a_short_property_array_is_refused_naming_the_set(monkeypatch):
    model = build(SMALL)
    monkeypatch.setattr(model.pset.module, "TraceDiff", lambda T, x: np.ones(2))
    with pytest.raises(errors.PropertySetError, match=r"movifront_model.reference: TraceDiff\(.*expected 6"):
        engine_native.run_model(model)


@pytest.mark.parametrize("key, value, message", [
    ("xi", None, r"inputs\['xi'\] is missing"),
    ("xi", np.zeros(5), r"inputs\['xi'\] must have the shape \(31,\)"),
    ("u0", np.zeros(31, dtype=np.float32), r"inputs\['u0'\] must be an array of float64"),
    ("slot", np.zeros(41), r"inputs\['slot'\] must be an array of int64"),
])
def test_native_module_checks_its_arrays(key, value, message):
    model = build(SMALL)
    P, ntr = len(model.parameters), model.trace0.shape[1]
    saved = np.asarray(model.saved)
    inputs = engine_native._inputs(model, ntr, P, saved)
    outputs = engine_native._outputs(model.steps, len(model.xi), ntr, P, len(saved))
    if value is None:
        del inputs[key]
    else:
        inputs[key] = value
    with pytest.raises(ValueError, match=message):
        _native.run(inputs, outputs)
    assert math.isnan(outputs["Xs"][0])  # nothing ran


# The per-step hooks: the same health checks and checkpoints on both engines.
HOOKED = {**SMALL, "grid.n": 41, "output.save_every": 8, "sensitivity.parameters": ["path.offset", "main.D0"]}
COOLING = {"path.points": [[0, 1100], [1.5, 1100], [2.5, 900]]}   # stops on a health check at step 36


def hooked(overrides, **kw):
    cfg = load_config(None, {**HOOKED, **overrides})
    model = scenario.build(cfg, REFERENCE)
    return model, cfg, checkpoint.RunHooks(model, cfg, **kw)


@pytest.mark.parametrize("overrides", [{}, COOLING, {"solver.tol": 1e-17}], ids=["ok", "health-stop", "floor"])
def test_engines_run_the_same_checks(overrides):
    runs = []
    for eng in (engine, engine_native):
        model, cfg, hooks = hooked(overrides)
        try:
            raw, stop = eng.run_model(model, hooks=hooks), None
        except errors.RunStopped as e:
            raw, stop = e.raw, e
        runs.append((raw, None if stop is None else (type(stop), str(stop)), hooks.monitor.attributes()))
    (py, py_stop, py_attrs), (native, native_stop, native_attrs) = runs
    assert_same(py, native)
    assert native_stop == py_stop and native_attrs == py_attrs
    if overrides is COOLING:
        assert native_stop[0] is errors.HealthCheckFailed and native.steps_done == 35
        assert 35 not in model.saved     # the stopped run keeps the state before the failed step
    if "solver.tol" in overrides:
        assert native_attrs["health_newton_floor_steps"] > 0


@pytest.mark.parametrize("writer, resumer", [(engine_native, engine_native), (engine, engine_native),
                                             (engine_native, engine)])
def test_a_checkpoint_resumes_bit_for_bit_on_either_engine(tmp_path, writer, resumer):
    model, cfg, hooks = hooked({"checkpoint.every": 10})
    whole = engine.run_model(model, hooks=hooks)
    whole_attrs = hooks.monitor.attributes()

    def power_cut(k, steps, t, Xs):
        if k == 25:
            raise RuntimeError("power cut")

    _, _, hooks = hooked({"checkpoint.every": 10}, folder=tmp_path)
    with pytest.raises(RuntimeError, match="power cut"):
        writer.run_model(model, progress=power_cut, hooks=hooks)
    saved = checkpoint.load(tmp_path)
    assert saved.steps_done == 20
    _, _, hooks = hooked({"checkpoint.every": 10})
    saved.restore_monitor(hooks.monitor)
    resumed = resumer.run_model(model, hooks=hooks, resume=saved.raw(model))
    assert_same(whole, resumed)
    assert hooks.monitor.attributes() == whole_attrs
