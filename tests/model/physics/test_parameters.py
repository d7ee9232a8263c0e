"""Every sensitivity parameter's tangent is the derivative of the whole run:
central differences of two runs with the parameter moved either way (the
initial profile, the path, the step times and the trace laws all moving
with it) agree with it to 1e-6 relative, in one run carrying all of them.
Every run is made on each engine."""
import types

import numpy as np
import pytest

from model_support import ENGINES, REFERENCE, run_on
from movifront_model import ConfigError, load_config, problem
from movifront_model.properties.parameters import field_range, value_of

BASE = {"grid.n": 41, "time.steps": 60, "solver.tol": 1e-13, "path.kind": "hold-cool"}

# Parameter and the step of its central difference, balancing truncation
# (second order in the step) against the rounding carried through the runs.
TABLE = [
    ("path.offset", 1e-2),
    ("path.cooling_rate_K_per_day", 1e-3),
    ("path.duration_days", 1e-4),
    ("path.hold_days", 1e-4),
    ("path.start_K", 1e-2),
    ("main.D0", 1.3e-7),
    ("main.Ea", 1.0),
    ("main.water_factor", 3e-5),
    ("main.Cref", 1e-4),
    ("main.Tref", 1e-2),
    ("main.Hs", 10.0),
    ("main.Czirc", 1e-2),
    ("geometry.cell_loss", 3e-5),
    ("species.Rb.D0", 1e-7),
    ("species.Sr.Ea", 1.0),
    ("species.Ba.b", 3e-5),
    ("species.La.A", 1e-4),
    ("species.Yb.B", 0.5),
]
NAMES = [k for k, _ in TABLE]


def run(cfg, engine):
    return run_on(engine, problem.build(cfg, REFERENCE))


@pytest.fixture(scope="module", params=ENGINES)
def carried(request):
    """(engine, config, Records) of the run carrying every parameter of the table."""
    cfg = load_config(BASE, {"sensitivity.parameters": NAMES})
    return request.param, cfg, run(cfg, request.param)


def relative_error(tangent, fd):
    scale = np.max(np.abs(fd))
    # A quantity the parameter does not move: its differences are rounding.
    if scale < 1e-9:
        return np.max(np.abs(tangent))
    return np.max(np.abs(tangent - fd)) / scale


@pytest.mark.parametrize("index", range(len(TABLE)), ids=NAMES)
def test_tangent_is_the_central_difference_of_whole_runs(carried, index):
    engine, cfg, res = carried
    key, eps = TABLE[index]
    plain = cfg.replace({"sensitivity.parameters": []})
    v = value_of(cfg, key, REFERENCE)
    plus, minus = run(plain.replace({key: v + eps}), engine), run(plain.replace({key: v - eps}), engine)
    assert np.any(res.dXs[index] != 0.0) or key.startswith("species.")
    for name in ("Xs", "R", "V", "W", "rim", "u", "trace"):
        first = 0 if name in ("rim", "u", "trace") else 1    # the start has no velocities
        fd = (getattr(plus, name) - getattr(minus, name))[first:] / (2 * eps)
        tangent = getattr(res, "d" + name)[index][first:]
        assert relative_error(tangent, fd) < 1e-6, name
    assert np.max(np.abs(res.drim[index][1:])) > 0.0


def test_a_parameter_of_the_laws_moves_the_trace_species_only(carried):
    _, _, res = carried
    p = NAMES.index("species.Rb.D0")
    assert np.all(res.dXs[p] == 0.0) and np.all(res.du[p] == 0.0)
    moved = np.max(np.abs(res.dtrace[p]), axis=(0, 1))
    assert moved[0] > 0.0 and np.all(moved[1:] == 0.0)


@pytest.mark.parametrize("engine", ENGINES)
def test_values_of_the_laws_set_in_the_config_reach_the_run(engine):
    cfg = load_config(BASE, {"time.steps": 10})
    D0 = REFERENCE.module.PARAMETERS["Rb.D0"]
    base, changed = run(cfg, engine), run(cfg.replace({"species.Rb.D0": 2 * D0}), engine)
    assert not np.array_equal(base.trace[-1][:, 0], changed.trace[-1][:, 0])
    np.testing.assert_array_equal(base.trace[-1][:, 1:], changed.trace[-1][:, 1:])
    np.testing.assert_array_equal(base.Xs, changed.Xs)


def test_a_law_value_not_in_the_config_is_its_property_sets_own():
    # Without a set given, the config's own set is loaded for it.
    cfg = load_config(BASE)
    D0 = REFERENCE.module.PARAMETERS["Rb.D0"]
    assert value_of(cfg, "species.Rb.D0") == value_of(cfg, "species.Rb.D0", REFERENCE) == D0
    assert field_range(cfg, "species.Rb.D0") == field_range(cfg, "species.Rb.D0", REFERENCE)
    assert value_of(cfg.replace({"species.Rb.D0": 2 * D0}), "species.Rb.D0") == 2 * D0


def bare_set():
    """The reference laws without the named-parameter protocol."""
    m = REFERENCE.module
    module = types.SimpleNamespace(SPECIES=m.SPECIES, TraceDiff=m.TraceDiff, DTraceDiff=m.DTraceDiff,
                                   Kdd=m.Kdd, DKdd=m.DKdd)
    return REFERENCE.__class__("bare", module)


@pytest.mark.parametrize("overrides, pset, match", [
    ({"sensitivity.parameters": ["species.Rb.D0"]}, "bare",
     "species.Rb.D0: the property set bare declares no named parameters"),
    ({"species.Rb.D0": 1e-4}, "bare", "species.Rb.D0: the property set bare declares no named parameters"),
    ({"sensitivity.parameters": ["species.Xx.D0"]}, "ref",
     r"species.Xx.D0: the property set movifront_model.reference has no parameter Xx.D0 \(it has: species.Rb.D0"),
    ({"path.kind": "points", "sensitivity.parameters": ["path.cooling_rate_K_per_day"]}, "ref",
     'path.cooling_rate_K_per_day needs path.kind = "hold-cool"'),
    ({"time.dt": 3600.0, "sensitivity.parameters": ["path.duration_days"]}, "ref",
     "path.duration_days needs time.steps"),
])
def test_parameters_a_run_cannot_carry_are_refused_by_name(overrides, pset, match):
    cfg = load_config(BASE, overrides)
    with pytest.raises(ConfigError, match=match):
        problem.build(cfg, bare_set() if pset == "bare" else REFERENCE)


@pytest.mark.parametrize("engine", ENGINES)
def test_a_set_without_named_parameters_still_runs(engine):
    cfg = load_config(BASE, {"time.steps": 10, "sensitivity.parameters": ["path.offset"]})
    a, b = run_on(engine, problem.build(cfg, bare_set())), run(cfg, engine)
    np.testing.assert_array_equal(a.trace, b.trace)
    np.testing.assert_array_equal(a.dtrace, b.dtrace)


@pytest.mark.parametrize("value", ["x", True, float("nan")])
def test_a_law_value_must_be_a_number(value):
    with pytest.raises(ConfigError, match="species.Rb.D0 = .*: expected a finite number"):
        load_config(BASE, {"species.Rb.D0": value})
