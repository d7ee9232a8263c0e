"""Content budgets of a run along the example's temperature path: nothing
leaves the cell (the outer phases take none of either species), so crystal
plus melt stay constant up to the discretisation error."""
import math
import sys

import numpy as np

from model_support import EXAMPLES, example_props  # noqa: F401

if str(EXAMPLES) not in sys.path:
    sys.path.append(str(EXAMPLES))

import model  # noqa: E402


def drifts(law, props):
    scenario = model.CoolingScenario()
    main, trace = [], []
    for n, steps in ((41, 100), (81, 400), (161, 1600)):
        xi = model.make_grid(n, law)
        res = model.run(scenario, xi, model.make_times(0.0, scenario.path.end, steps, 2.0),
                        scenario.initial_state(xi, len(props.SPECIES)), save_every=steps)
        m, t = model.budgets(res, scenario.main.Czirc)
        main.append(abs(m[-1] / m[0] - 1))
        trace.append(np.max(abs(t[-1] / t[0] - 1)))
    return main, trace


def orders(errors):
    return [math.log2(a / b) for a, b in zip(errors, errors[1:])]


def test_budgets_close_at_second_order_on_the_default_grid(example_props):
    # Steps grow as the square of the points: backward Euler is first order.
    main, trace = drifts("ends", example_props)
    assert main[-1] < 3e-3 and trace[-1] < 1e-3
    assert min(orders(main)) >= 1.8, main
    assert min(orders(trace)) >= 1.8, trace


def test_rim_is_the_front_partition_of_the_melt(example_props):
    scenario = model.CoolingScenario()
    xi = model.make_grid(21)
    times = model.make_times(0.0, scenario.path.end, 8, 2.0)
    res = model.run(scenario, xi, times, scenario.initial_state(xi, len(example_props.SPECIES)), save_every=1)
    assert np.all(np.isnan(res.rim[0]))
    for k in range(1, len(times)):
        T = scenario.temperature(times[k])
        np.testing.assert_array_equal(res.rim[k], example_props.Kdd(T) * res.trace[k][0])

