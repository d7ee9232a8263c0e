"""Content budgets of a run along the default temperature path: nothing
leaves the cell (the outer phases take none of either species), so crystal
plus melt stay constant up to the discretisation error. Every run is made
on each engine."""
import math

import numpy as np
import pytest

from model_support import ENGINES, REFERENCE, build, run_on
from movifront_model.output import results


def drifts(law, engine):
    main, trace = [], []
    for n, steps in ((41, 100), (81, 400), (161, 1600)):
        res = run_on(engine, build({"grid.n": n, "grid.law": law, "time.steps": steps,
                                    "output.save_every": steps, "sensitivity.parameters": []}))
        m, t = results.budgets(res)
        main.append(abs(m[-1] / m[0] - 1))
        trace.append(np.max(abs(t[-1] / t[0] - 1)))
    return main, trace


def orders(errors):
    return [math.log2(a / b) for a, b in zip(errors, errors[1:])]


@pytest.mark.parametrize("engine", ENGINES)
def test_budgets_close_at_second_order_on_the_default_grid(engine):
    # Steps grow as the square of the points: backward Euler is first order.
    main, trace = drifts("ends", engine)
    assert main[-1] < 3e-3 and trace[-1] < 1e-3
    assert min(orders(main)) >= 1.8, main
    assert min(orders(trace)) >= 1.8, trace


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("seed, initial", [([], 1.0), ([0.5, 1.0, 2.0, 3.0, 4.0, 5.0], [1.0, 2.0, 0.5, 1.0, 3.0, 1.5])])
def test_rim_is_the_front_partition_of_the_melt(seed, initial, engine):
    model = build({"grid.n": 21, "time.steps": 8, "output.save_every": 1, "trace.seed": seed,
                   "trace.initial": initial})
    res = run_on(engine, model)
    np.testing.assert_array_equal(res.trace[0], np.broadcast_to(initial, res.trace[0].shape))
    # Without a composition of its own, the seed is in equilibrium with the initial melt.
    np.testing.assert_array_equal(res.rim[0], np.array(seed) if seed else REFERENCE.Kdd(res.T[0]) * initial)
    for k in range(1, len(res.times)):
        np.testing.assert_array_equal(res.rim[k], REFERENCE.Kdd(res.T[k]) * res.trace[k][0])
