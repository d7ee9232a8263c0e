"""A node path's tangents (path.kind = "nodes"): each node's temperature and
each inner node's time moves the whole run as central differences of two
runs say, on a path that cools, reheats until the crystal dissolves for a
while, and cools again (the first node sets the initial state, the lowest
one the other phases' volume). Every run is made on each engine."""
import numpy as np
import pytest

from model_support import ENGINES, REFERENCE, run_on
from movifront_model import load_config, problem

NODES = [[0.0, 1100.0], [2.0, 1060.0], [4.5, 1125.0], [7.0, 1010.0], [10.0, 1000.0]]
BASE = {"grid.n": 41, "time.steps": 80, "solver.tol": 1e-13, "path.kind": "nodes", "path.nodes": NODES}
# Steps of the differences: 1e-2 K, 1e-4 days.
TABLE = [("path.node.%d.T" % k, 1e-2) for k in range(len(NODES))] + [("path.node.%d.t" % k, 1e-4) for k in (1, 2, 3)]
NAMES = [k for k, _ in TABLE]


def run(cfg, engine):
    return run_on(engine, problem.build(cfg, REFERENCE))


@pytest.fixture(scope="module", params=ENGINES)
def carried(request):
    """(engine, config, Records) of the run carrying every node."""
    cfg = load_config(BASE, {"sensitivity.parameters": NAMES + ["path.offset"]})
    return request.param, cfg, run(cfg, request.param)


def test_the_path_dissolves_the_crystal_for_a_while(carried):
    # The reheating segment is the case the node path exists for.
    V = carried[2].V[1:]
    assert np.any(V < 0.0) and V[-1] > 0.0


@pytest.mark.parametrize("index", range(len(TABLE)), ids=NAMES)
def test_node_tangent_is_the_central_difference_of_whole_runs(carried, index):
    engine, cfg, res = carried
    key, eps = TABLE[index]
    plain = cfg.replace({"sensitivity.parameters": []})
    plus, minus = run(plain.replace({key: cfg[key] + eps}), engine), run(plain.replace({key: cfg[key] - eps}), engine)
    for name in ("Xs", "R", "V", "W", "rim", "u", "trace"):
        first = 0 if name in ("rim", "u", "trace") else 1
        fd = (getattr(plus, name) - getattr(minus, name))[first:] / (2 * eps)
        tangent = getattr(res, "d" + name)[index][first:]
        assert np.max(np.abs(tangent - fd)) < 2e-6 * np.max(np.abs(fd)), name


def test_all_node_temperatures_together_are_the_offset(carried):
    # Moving every node by 1 K is the offset (the other phases' volume,
    # which follows the drop from the first temperature, stays).
    _, _, res = carried
    nodes = [NAMES.index("path.node.%d.T" % k) for k in range(len(NODES))]
    for name in ("dXs", "dR", "drim", "dtrace"):
        d = getattr(res, name)
        np.testing.assert_allclose(d[nodes].sum(axis=0), d[-1], rtol=1e-9,
                                   atol=1e-12 * np.max(np.abs(d[nodes])), err_msg=name)


@pytest.mark.parametrize("engine", ENGINES)
def test_a_node_path_runs_as_the_same_points(engine):
    nodes = run(load_config(BASE), engine)
    given = {k: v for k, v in BASE.items() if k not in ("path.kind", "path.nodes")}
    points = run(load_config(given, {"path.points": NODES}), engine)
    np.testing.assert_array_equal(nodes.Xs, points.Xs)
    np.testing.assert_array_equal(nodes.trace, points.trace)
