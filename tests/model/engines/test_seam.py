"""The seam between the package and the C++ engine: one table of names.

Every field of the dicts _native.run takes, and of the stop it returns, is
in src/engine/seam.def; the module reads the dicts field by field from it
and exports it, and engine.seam builds the dicts from the exported lists.
These tests hold the two sides to each other: the C++ reader checks every
field of the table, with the shape the Python side makes; a producer that
misnames a field is refused before any step; every cause of a stop has its
error; and on the native engine the monitor tests a handed step on the
loop's figures instead of forming its own.
"""
import math

import numpy as np
import pytest

from movifront_model import _native, errors, load_config, problem, properties
from movifront_model.engine import native, python as python_engine, seam
from movifront_model.health.monitor import Monitor
from movifront_model.runner.hooks import RunHooks

REFERENCE = properties.load(properties.REFERENCE)

SMALL = {"grid.n": 31, "time.steps": 40, "output.save_every": 7,
         "sensitivity.parameters": ["path.offset", "species.La.D0"]}


@pytest.fixture
def call():
    """The three dicts of a native run with checks, for a model with trace
    species and two parameters (one moving a trace law directly)."""
    cfg = load_config(None, SMALL)
    model = problem.build(cfg, REFERENCE)
    P, ntr, saved = len(model.parameters), model.trace0.shape[1], np.asarray(model.saved)
    inputs = native._inputs(model, ntr, P, saved)
    outputs = native._outputs(model.steps, len(model.xi), ntr, P, len(saved))
    checks = RunHooks(model, cfg).native_checks(model.steps, 0, outputs["rim"]).arrays
    return dict(inputs=inputs, outputs=outputs, checks=checks)


def shape_text(shape):
    return "(" + "".join("%d," % e for e in shape) + ")"


@pytest.mark.parametrize("label, fields", [("inputs", seam.MODEL), ("outputs", seam.RECORDS),
                                           ("checks", seam.PLAN)])
def test_the_module_checks_every_field_of_the_table_with_the_shape_python_makes(call, label, fields):
    assert [f.name for f in fields] == list(call[label])
    for f in fields:
        good = call[label][f.name]
        if f.kind in ("reals", "ints", "reals_out", "ints_out"):
            assert good.shape == seam.shape(f, seam.extents(31, 40, 6, 2, len(call["outputs"]["U"]),
                                                            parameters=True, direct=True, trace=True)), f.name
            bad, message = np.zeros(good.shape + (1,), dtype=good.dtype), "must have the shape " + shape_text(good.shape)
        else:
            bad, message = None, "is missing"
        if bad is None:
            del call[label][f.name]
        else:
            call[label][f.name] = bad
        with pytest.raises(ValueError) as info:
            _native.run(call["inputs"], call["outputs"], lambda *a: None, call["checks"])
        assert str(info.value) == "%s['%s'] %s" % (label, f.name, message)
        call[label][f.name] = good
        assert math.isnan(call["outputs"]["Xs"][0])  # nothing ran


@pytest.mark.parametrize("drop, add, message", [("kpl", None, r"missing \['kpl'\], unknown \[\]"),
                                               ("kpl", "Kpl", r"missing \['kpl'\], unknown \['Kpl'\]")])
def test_a_record_with_a_misnamed_field_is_refused_naming_it(drop, add, message):
    values = {f.name: None if f.kind.startswith(("reals", "ints")) else 1 for f in seam.PLAN}
    del values[drop]
    if add:
        values[add] = 1.0
    with pytest.raises(KeyError, match=message):
        seam.record(seam.PLAN, values, seam.extents(5, 3, trace=False))


@pytest.mark.parametrize("cause", seam.CAUSES)
def test_every_cause_of_a_stop_has_its_error(cause):
    cfg = load_config(None, SMALL)
    model = problem.build(cfg, REFERENCE)
    P, ntr, saved = len(model.parameters), model.trace0.shape[1], np.asarray(model.saved)
    out = native._outputs(model.steps, len(model.xi), ntr, P, len(saved))
    fields = dict(cause=cause, step=3, t=float(model.times[3]), Xs=2.0, R=50.0, last=1.0, where="",
                  verdict="slow", updates=[1.0, 0.5, 0.25], floor=None, test=1e-12)
    error = native._stop(seam.Stop(**fields), model, out, saved, ntr)
    assert isinstance(error, errors.RunStopped) and error.raw.steps_done == 2


def test_the_monitor_takes_the_loops_figures_on_the_steps_handed_to_it(monkeypatch):
    # Steps that warn (so many are handed on) and full checks: the Python
    # engine's monitor forms every figure; the native engine's takes the
    # loop's, and ends in the same state.
    cfg = load_config(None, {**SMALL, "path.points": [[0, 1100], [1.5, 1100], [2.5, 900]],
                             "health.boundary_rows": "warn", "health.peclet": "warn", "health.negative": "warn"})
    model = problem.build(cfg, REFERENCE)
    reference = RunHooks(model, cfg)
    python_raw = python_engine.run_model(model, hooks=reference)

    def formed(*args):
        raise AssertionError("the monitor formed a figure the loop had formed")

    monkeypatch.setattr(Monitor, "_rows_estimate", formed)
    monkeypatch.setattr(Monitor, "_peclet_bound", formed)
    hooks = RunHooks(model, cfg)
    handed = []
    check_step = Monitor.check_step

    def spy(self, k, *args, tested=None, **kw):
        handed.append(tested)
        return check_step(self, k, *args, tested=tested, **kw)

    monkeypatch.setattr(Monitor, "check_step", spy)
    native_raw = native.run_model(model, hooks=hooks)
    assert len(handed) > len(hooks.full) and all(isinstance(t, seam.Figures) for t in handed)
    assert np.array_equal(native_raw.Xs, python_raw.Xs) and hooks.monitor.warnings
    assert hooks.monitor.attributes() == reference.monitor.attributes()
    ours, theirs = hooks.monitor.state(), reference.monitor.state()
    assert ours["values"] == theirs["values"] and ours["arrays"].keys() == theirs["arrays"].keys()
    for name, a in ours["arrays"].items():
        assert a.tobytes() == theirs["arrays"][name].tobytes(), name
