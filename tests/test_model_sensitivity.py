"""The forward sensitivity that the driver carries through a whole run is the
derivative of the run: it matches central differences of two runs with the
parameter moved either way."""
import sys

import numpy as np
import pytest

from model_support import EXAMPLES, example_props  # noqa: F401

if str(EXAMPLES) not in sys.path:
    sys.path.append(str(EXAMPLES))

import model  # noqa: E402

# Hold, then cooling with a shrinking cell: every coefficient of the step and
# both boundaries move, and the trace laws follow the temperature.
STEPS = 60


@pytest.fixture
def setup(example_props):
    scenario = model.CoolingScenario()
    xi = model.make_grid(41)
    times = model.make_times(0.0, scenario.path.end, STEPS, 2.0)
    state = scenario.initial_state(xi, len(example_props.SPECIES))
    return scenario, xi, times, state


# Steps balance the differences' truncation against rounding carried through the runs.
@pytest.mark.parametrize("parameter, eps", [("T", 1e-2), ("Dmain", 3e-4), ("Csat", 1e-3), ("shrink", 3e-4)])
def test_sensitivity_matches_central_difference_of_two_runs(setup, parameter, eps):
    scenario, xi, times, state = setup
    res = model.run(scenario, xi, times, state, parameter=parameter, tol=1e-13)
    plus = model.run(scenario.perturbed(parameter, eps), xi, times, state, tol=1e-13)
    minus = model.run(scenario.perturbed(parameter, -eps), xi, times, state, tol=1e-13)

    def fd(name):
        return (getattr(plus, name)[-1] - getattr(minus, name)[-1]) / (2 * eps)

    assert res.dXs[-1] != 0.0
    assert res.dXs[-1] == pytest.approx(fd("Xs"), rel=1e-5)
    assert res.dR[-1] == pytest.approx(fd("R"), rel=1e-5, abs=1e-12)
    np.testing.assert_allclose(res.du[-1], fd("u"), rtol=0, atol=1e-5 * np.max(abs(fd("u"))))
    trace = fd("trace")
    for k in range(trace.shape[1]):
        np.testing.assert_allclose(res.dtrace[-1][:, k], trace[:, k], rtol=0,
                                   atol=1e-5 * np.max(abs(trace[:, k])), err_msg="species %d" % k)


def test_sensitivity_leaves_the_run_itself_unchanged(setup):
    scenario, xi, times, state = setup
    plain = model.run(scenario, xi, times, state)
    carried = model.run(scenario, xi, times, state, parameter="T")
    assert plain.dXs is None and plain.du is None
    np.testing.assert_array_equal(carried.Xs, plain.Xs)
    np.testing.assert_array_equal(carried.u, plain.u)
    # The trace step with its derivative may differ from the plain one in the last bits.
    np.testing.assert_allclose(carried.trace, plain.trace, rtol=1e-9)


def test_unknown_parameter_is_refused(setup):
    scenario, xi, times, state = setup
    with pytest.raises(ValueError, match="unknown parameter 'Czirc'"):
        model.run(scenario, xi, times, state, parameter="Czirc")
