"""The native engine against the Python engine.

The C++ loop makes the Python engine's array operations entry by entry in the
same order, over the same kernels (its Newton iterations take jacobianF's u[1]
family alone, which gives the same doubles as the full call), and takes the
property values from the same functions at the same temperatures. So every
output is the same to the last bit, with the same Newton iteration counts; a
difference anywhere is a fault of one of the two.
"""
import math
import types

import numpy as np
import pytest

from model_support import REFERENCE, build, growth_benchmark
import movifront_model
from movifront_model import _native, errors, load_config, problem, properties
from movifront_model.engine import native as native_engine
from movifront_model.engine import python as python_engine
from movifront_model.health.figures import boundary_rows
from movifront_model.health.monitor import dissolved_below
from movifront_model.health.native import NativeChecks
from movifront_model.output import checkpoint
from movifront_model.runner.hooks import RunHooks

FIELDS = ("times", "T", "Xs", "R", "V", "W", "iterations", "saved", "u", "trace", "rim",
          "dXs", "dR", "dV", "dW", "du", "dtrace", "drim", "steps_done")

SMALL = {"grid.n": 31, "time.steps": 40, "output.save_every": 7}
# Grows, dissolves in steps 8 to 16 (giving back what the crystal held), regrows.
RESORBING = {"path.points": [[0, 1100], [0.02, 1100], [0.06, 1150], [0.12, 1150], [0.3, 1080]],
             "geometry.cell_loss": 0.0, "time.power": 1.0}
ALL_PARAMETERS = list(problem.PARAMETERS)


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
    return python_engine.run_model(model, **kw), native_engine.run_model(model, **kw)


def _first(laws, ntr):
    """The laws (a module or a with_parameters set) cut to their first ntr species."""
    cut = types.SimpleNamespace(SPECIES=tuple(laws.SPECIES)[:ntr])
    for name in properties.FUNCTIONS:
        setattr(cut, name, (lambda f: lambda *a: f(*a)[:ntr])(getattr(laws, name)))
    return cut


def first_species(ntr):
    """The reference set cut to its first ntr species, named parameters and all."""
    ref = REFERENCE.module
    module = _first(ref, ntr)
    module.PARAMETERS = {k: v for k, v in ref.PARAMETERS.items() if k.split(".")[0] in module.SPECIES}
    module.PARAMETER_INFO = ref.PARAMETER_INFO
    module.with_parameters = lambda values: _first(ref.with_parameters(values), ntr)
    module.parameter_derivatives = lambda *a: tuple(d[:ntr] for d in ref.parameter_derivatives(*a))
    return properties.PropertySet(REFERENCE.name, module)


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
    # resorption: the zoning's tangents and the trace laws' own parameters in what the front gives back
    ({**RESORBING, "sensitivity.parameters": ["species.Yb.D0", "main.Czirc", "path.offset", "geometry.cell_loss"]},
     None),
    ({**RESORBING, "sensitivity.parameters": []}, 3),
    ({**RESORBING, "sensitivity.parameters": ["species.Rb.A"]}, 1),
])
def test_engines_agree_bit_for_bit(overrides, ntr):
    cfg = load_config(None, {**SMALL, **overrides})
    pset = REFERENCE if ntr is None else first_species(ntr)
    model = problem.build(cfg, pset)
    assert model.trace0.shape[1] == (ntr or 6)
    py, native = both(model)
    assert_same(py, native)
    assert native.steps_done == cfg["time.steps"]
    assert native.iterations[1:].min() >= 1


def test_run_uses_the_native_engine_by_default_and_both_give_one_dataset(monkeypatch):
    assert load_config()["engine"] == "native"
    used = []
    native_run = native_engine.run_model
    monkeypatch.setattr(native_engine, "run_model",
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


def test_engines_agree_on_the_similarity_growth_case():
    _, _, native = growth_benchmark(0.5, engine="native", n=41, steps=40)
    _, _, py = growth_benchmark(0.5, engine="python", n=41, steps=40)
    assert_same(py, native)
    assert native.trace is None and native.steps_done == 40


def stopping(overrides):
    return lambda: build({**SMALL, "grid.n": 21, **overrides})


def zero_divisor():
    # Cm = Czirc: the front velocity divides by zero in the first step.
    xi = problem.make_grid(11)
    return problem.constant_model(xi, problem.make_times(0.0, 1.0, 5), np.ones(11), 5.0, 1.0,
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
    for eng in (python_engine, native_engine):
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
    for eng in (python_engine, native_engine):
        calls = seen[eng] = []

        def progress(k, steps, t, Xs):
            calls.append((k, steps, t, Xs))
            if k == 9:
                raise KeyboardInterrupt

        with pytest.raises(errors.Interrupted, match="after step 9 of 40") as info:
            eng.run_model(model, progress=progress)
        assert info.value.raw.steps_done == 9
        seen[eng].append(info.value.raw)
    *py_calls, py_raw = seen[python_engine]
    *native_calls, native_raw = seen[native_engine]
    assert native_calls == py_calls and len(py_calls) == 9
    assert_same(py_raw, native_raw)


def test_property_tables_call_each_temperature_once(monkeypatch):
    model = build({**SMALL, "path.kind": "hold-cool", "path.hold_days": 5.0})
    calls = []
    module = model.pset.module
    original = module.TraceDiff
    monkeypatch.setattr(module, "TraceDiff", lambda T, x: calls.append(T) or original(T, x))
    diff, ddiff = native_engine.property_tables(model, 6, 0)
    assert len(calls) == len(set(model.T[1:])) < model.steps
    assert all(type(T) is float for T in calls)
    np.testing.assert_array_equal(diff[-1], original(float(model.T[-1]), model.constants["XH2O"]))
    assert diff.shape == (model.steps, 6) and ddiff.shape == (0, 6)


def test_a_short_property_array_is_refused_naming_the_set(monkeypatch):
    model = build(SMALL)
    monkeypatch.setattr(model.pset.module, "TraceDiff", lambda T, x: np.ones(2))
    with pytest.raises(errors.PropertySetError, match=r"movifront_model.reference: TraceDiff\(.*expected 6"):
        native_engine.run_model(model)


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
    inputs = native_engine._inputs(model, ntr, P, saved)
    outputs = native_engine._outputs(model.steps, len(model.xi), ntr, P, len(saved))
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
    model = problem.build(cfg, REFERENCE)
    return model, cfg, RunHooks(model, cfg, **kw)


def assert_same_monitor(a, b):
    """Two monitors carry the same running state, to the bit (Monitor.state)."""
    sa, sb = a.state(), b.state()
    assert sa["values"] == sb["values"]
    assert sa["arrays"].keys() == sb["arrays"].keys()
    for name, x in sa["arrays"].items():
        y = sb["arrays"][name]
        assert x.shape == y.shape and x.tobytes() == y.tobytes(), name


UNIFORM = {"time.power": 1.0, "time.steps": 200}
GEOMETRY_WARNS_ONLY = {"health.boundary_rows": "warn", "health.peclet": "warn"}
GEOMETRY_WARNS = {**COOLING, **GEOMETRY_WARNS_ONLY}
# A table of runs that pass, warn and stop: (overrides, the stop's type or None, steps done).
CHECKED_RUNS = [
    pytest.param({}, None, 40, id="ok"),
    pytest.param(COOLING, errors.HealthCheckFailed, 35, id="health-stop"),
    # The geometric checks warn: the trace profiles' own test runs every step, until their sign fails.
    pytest.param(GEOMETRY_WARNS, errors.HealthCheckFailed, 36, id="geometry-warns"),
    pytest.param({**GEOMETRY_WARNS, "health.negative": "warn", "health.finite": "warn"}, None, 40,
                 id="everything-warns"),
    pytest.param({**COOLING, "health.boundary_rows": "off", "health.peclet": "off", "health.negative": "off",
                  "health.budget": "off"}, None, 40, id="checks-off"),
    pytest.param({"solver.tol": 1e-17}, None, 40, id="floor"),
    # What leaves through the outer boundary, in the budget at every step.
    pytest.param({"main.kpl": 0.2, "health.budget_max": 1e-9}, None, 40, id="kpl-budget-warns"),
    pytest.param({"main.kpl": 0.2, "health.budget": "error", "health.budget_max": 1e-2}, errors.HealthCheckFailed,
                 11, id="budget-stop"),
    # Equal steps: most steps pass the cheap path.
    pytest.param(UNIFORM, None, 200, id="uniform-steps"),
    pytest.param({**UNIFORM, "main.kpl": 0.2, "health.budget_max": 1e-9, "solver.tol": 1e-17}, None, 200,
                 id="uniform-kpl-floor"),
    # The crystal counts as dissolved (health.monitor.dissolved_below) where the C++ loop hands the step on.
    pytest.param({"path.points": [[0, 1100], [0.1, 1100], [0.3, 1200]], "health.peclet": "warn"},
                 errors.PhysicsEvent, 34, id="counts-as-dissolved"),
    pytest.param({"path.points": [[0, 1100], [1, 1100], [10, 1250]]}, errors.PhysicsEvent, 17, id="dissolves"),
]


@pytest.mark.parametrize("overrides, stopped, done", CHECKED_RUNS)
def test_engines_run_the_same_checks(overrides, stopped, done):
    runs = []
    for eng in (python_engine, native_engine):
        model, cfg, hooks = hooked(overrides)
        try:
            raw, stop = eng.run_model(model, hooks=hooks), None
        except errors.RunStopped as e:
            raw, stop = e.raw, e
        runs.append((raw, None if stop is None else (type(stop), str(stop)), hooks.monitor))
    (py, py_stop, py_mon), (native, native_stop, native_mon) = runs
    assert_same(py, native)
    assert native_stop == py_stop and native_mon.attributes() == py_mon.attributes()
    assert_same_monitor(native_mon, py_mon)
    assert (native_stop and native_stop[0]) is stopped and native.steps_done == done
    if stopped is errors.HealthCheckFailed:
        assert done not in model.saved     # the stopped run keeps the state before the failed step
    if "solver.tol" in overrides:
        assert native_mon.figures["newton_floor_steps"] > 0
    if "warns" in str(overrides) or "budget_max" in overrides:
        assert native_mon.warnings


def spy_checks(monkeypatch):
    """The `checks` dict each native run hands to the C++ loop."""
    seen = []
    real = _native.run

    def run(inputs, outputs, hook=None, checks=None, *args, **kw):
        seen.append(checks)
        return real(inputs, outputs, hook, checks, *args, **kw)

    monkeypatch.setattr(native_engine, "_native", types.SimpleNamespace(run=run))
    return seen


def monitor_reason(hooks, raw, j):
    """Why the monitor's own cheap tests would look into step j (the C++
    loop's `handed` codes: 0 none, 1 a full check, 2 the minimum radius, 3
    the boundary rows' figure, 4 the Peclet bound, 5 finite, 6 negative), and
    the figures it tests (dominance, pivot bound, Peclet bound, the exact
    pivot figure where the bounds ask for it; NaN where not formed)."""
    mon, model = hooks.monitor, hooks.model
    Xs, R, V, W = (float(getattr(raw, name)[j]) for name in ("Xs", "R", "V", "W"))
    on, nan = mon._active, math.nan
    dt = model.times[j] - model.times[j - 1]
    cmin, cmax, dmin, _, emin, emax = hooks.bounds[j - 1]
    dominance, estimate = mon._rows_estimate(Xs, R, V, W, dt, cmin, cmax, dmin, emin, emax) \
        if on["boundary_rows"] else (nan, nan)
    exact = nan
    if on["boundary_rows"] and (dominance >= 1.0 or estimate >= mon.settings.boundary_rows_max):
        exact = boundary_rows(mon.xi, Xs, R, V, W, dt, hooks.D[j - 1], model.Kd[j - 1])[0]
    bound = mon._peclet_bound(Xs, R, V, W, dmin) if on["peclet"] else nan
    figures = (dominance, estimate, bound, exact)
    if j in hooks.full:
        return 1, figures
    if Xs < hooks.min_radius or (V < 0.0 and Xs <= dissolved_below(Xs, R, V, dt, mon._dxi_front, hooks.min_radius)):
        return 2, figures
    if exact >= mon.settings.boundary_rows_max:
        return 3, figures
    if on["peclet"] and bound >= mon.settings.peclet_max:
        return 4, figures
    u, trace = raw.u[j], raw.trace[j]
    umin = float(u.min())
    tmin, tmax = (0.0, 0.0) if mon._implied else (float(trace.min()), float(trace.max()))
    if on["finite"] and not (tmax - tmin - umin + Xs + R < math.inf):
        return 5, figures
    return (6 if on["negative"] and (umin < 0.0 or tmin < 0.0) else 0), figures


@pytest.mark.parametrize("overrides, reasons", [
    (UNIFORM, {0, 1}),
    # Longer steps: the exact pivot figure's largest phi lies rows deep into the elimination.
    ({"time.power": 1.0, "time.steps": 60, "grid.n": 201}, {0, 1}),
    # (its content far off: the budget only warns, wherever it gets)
    ({**GEOMETRY_WARNS, "health.negative": "warn", "time.steps": 120, "health.budget_stop": 1e6}, {0, 1, 3, 4}),
    ({**UNIFORM, "health.peclet": "off", "grid.n": 31}, {0, 1}),
    # Only the profiles' own tests: the trace species turn negative unflagged by the geometry.
    ({**COOLING, "health.boundary_rows": "off", "health.peclet": "off", "health.negative": "warn"}, {0, 1, 6}),
], ids=["uniform", "long-steps", "warns", "peclet-off", "negative"])
def test_the_loop_hands_on_exactly_the_steps_the_monitor_looks_into(monkeypatch, overrides, reasons):
    model, cfg, hooks = hooked({**overrides, "output.save_every": 1})
    seen = spy_checks(monkeypatch)
    raw = native_engine.run_model(model, hooks=hooks)
    handed, figures = seen[0]["handed"], seen[0]["figures"]
    expected = [monitor_reason(hooks, raw, j) for j in range(1, model.steps + 1)]
    assert handed[1:].tolist() == [reason for reason, _ in expected]
    for j, (_, fig) in enumerate(expected, start=1):
        # The bounds are the monitor's doubles (NaN where a check is off).
        assert np.array(fig).tobytes() == figures[j].tobytes(), j
    codes = [reason for reason, _ in expected]
    assert reasons <= set(codes) and codes.count(0) > len(codes) // 3  # the C++ loop checks most steps itself


class CountingHooks:
    """Hooks of one's own: they see every step."""

    def __init__(self):
        self.steps, self.records = [], []

    def after_step(self, j, state, result):
        self.steps.append((j, float(state.u[-1]), result.step.Vk))

    def recorded(self, j, record):
        self.records.append(j)


class OwnChecks(RunHooks):
    def after_step(self, j, state, result):
        self.seen = getattr(self, "seen", 0) + 1
        super().after_step(j, state, result)


@pytest.mark.parametrize("own", [CountingHooks, OwnChecks])
def test_hooks_of_ones_own_see_every_step(monkeypatch, own):
    seen = spy_checks(monkeypatch)
    if own is CountingHooks:
        model = build(SMALL)
        hooks = [CountingHooks() for _ in range(2)]
        python_engine.run_model(model, hooks=hooks[0])
        native_engine.run_model(model, hooks=hooks[1])
        assert hooks[0].steps == hooks[1].steps and len(hooks[1].steps) == model.steps
        assert hooks[1].records == list(range(1, model.steps + 1))
    else:
        model, cfg, _ = hooked({})
        hooks = OwnChecks(model, cfg)
        native_engine.run_model(model, hooks=hooks)
        assert hooks.seen == model.steps
    assert seen == [None]


def test_a_progress_bar_with_an_interval_is_called_at_most_that_often():
    model = build(SMALL)
    calls = []

    def bar(k, steps, t, Xs):
        calls.append(k)
    bar.every = 3600.0
    raw = native_engine.run_model(model, progress=bar)
    assert calls == [1, model.steps]         # the first and the last step
    bar.every = 0.0                          # no interval: every step
    calls.clear()
    assert_same(raw, native_engine.run_model(model, progress=bar))
    assert calls == list(range(1, model.steps + 1))


def test_ctrl_c_stops_a_run_that_calls_no_python():
    # An alarm set at the first step, whose handler raises KeyboardInterrupt
    # as Ctrl-C does: the C++ loop, calling no Python between, sees it after
    # the step it falls in and stops with the record up to there.
    import signal

    model = build({"grid.n": 101, "time.steps": 3000, "sensitivity.parameters": []})

    def ctrl_c(signum, frame):
        raise KeyboardInterrupt

    calls = []

    def bar(k, steps, t, Xs):
        calls.append(k)
        signal.setitimer(signal.ITIMER_REAL, 0.02)
    bar.every = 3600.0
    previous = signal.signal(signal.SIGALRM, ctrl_c)
    try:
        with pytest.raises(errors.Interrupted) as info:
            native_engine.run_model(model, progress=bar)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    raw = info.value.raw
    assert 1 < raw.steps_done < model.steps and calls == [1]
    assert str(info.value) == "interrupted after step %d of %d" % (raw.steps_done, model.steps)
    whole = native_engine.run_model(model)
    np.testing.assert_array_equal(raw.Xs, whole.Xs[:raw.steps_done + 1])
    assert raw.saved[-1] == raw.steps_done and raw.u.shape == (len(raw.saved), 101)


@pytest.mark.parametrize("change, message", [
    ({"checks": "plan"}, r"checks and progress_every need a hook"),
    ({"checks": "plan", "hook": "hook", "drop": "marked"}, r"checks\['marked'\] is missing"),
    ({"checks": "plan", "hook": "hook", "state": np.zeros(3)}, r"checks\['state'\] must have the shape \(5,\)"),
    ({"progress_every": -1.0, "hook": "hook"}, r"progress_every must be None or a number >= 0"),
])
def test_native_module_checks_its_plan(change, message):
    model, cfg, hooks = hooked({})
    P, ntr = len(model.parameters), model.trace0.shape[1]
    saved = np.asarray(model.saved)
    inputs = native_engine._inputs(model, ntr, P, saved)
    outputs = native_engine._outputs(model.steps, len(model.xi), ntr, P, len(saved))
    checks = NativeChecks(hooks.monitor, hooks.native_plan(), model.steps, 0, outputs["rim"]).arrays
    if "drop" in change:
        del checks[change["drop"]]
    if "state" in change:
        checks["state"] = change["state"]
    with pytest.raises(ValueError, match=message):
        _native.run(inputs, outputs, (lambda *a: None) if "hook" in change else None,
                    checks if "checks" in change else None, change.get("progress_every"))
    assert math.isnan(outputs["Xs"][0])  # nothing ran


@pytest.mark.parametrize("writer, resumer", [(native_engine, native_engine), (python_engine, native_engine),
                                             (native_engine, python_engine)])
@pytest.mark.parametrize("overrides", [{}, {**GEOMETRY_WARNS, "health.negative": "warn", "main.kpl": 0.2},
                                       {**RESORBING, **GEOMETRY_WARNS_ONLY}],
                         ids=["default", "warns", "resorbing"])
def test_a_checkpoint_resumes_bit_for_bit_on_either_engine(tmp_path, writer, resumer, overrides):
    model, cfg, hooks = hooked({**overrides, "checkpoint.every": 10})
    whole = python_engine.run_model(model, hooks=hooks)
    whole_monitor = hooks.monitor

    def power_cut(k, steps, t, Xs):
        if k == 25:
            raise RuntimeError("power cut")

    written = {}
    for eng in {writer, python_engine}:
        _, _, hooks = hooked({**overrides, "checkpoint.every": 10}, folder=tmp_path / eng.__name__)
        with pytest.raises(RuntimeError, match="power cut"):
            eng.run_model(model, progress=power_cut, hooks=hooks)
        written[eng] = checkpoint.load(tmp_path / eng.__name__)
    saved = written[writer]
    assert saved.steps_done == 20
    # The monitor in the checkpoint is the same whichever engine wrote it.
    for name, value in written[python_engine].arrays.items():
        if name.startswith("monitor_"):
            assert value.tobytes() == saved.arrays[name].tobytes(), name
    _, _, hooks = hooked({**overrides, "checkpoint.every": 10})
    saved.restore_monitor(hooks.monitor)
    resumed = resumer.run_model(model, hooks=hooks, resume=saved.raw(model))
    assert_same(whole, resumed)
    assert hooks.monitor.attributes() == whole_monitor.attributes()
    assert_same_monitor(hooks.monitor, whole_monitor)
