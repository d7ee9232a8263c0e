"""Priors and constraints on a node path for fits (--prior path=...): the
smoothness and monotone residuals and their Jacobians, the boxes as bounds,
the refusals, and a MAP fit of node temperatures with the exact Jacobian
that keeps to its box."""
import json

import numpy as np
import pytest

import movifront_model
from movifront_model import ConfigError, load_config
from movifront_model.cli import main
from movifront_model.studies.fit import Zoning
from movifront_model.studies.fit.joint import DataSet, JointProblem
from movifront_model.studies.fit.pathpriors import PathPrior
from movifront_model.studies.fit.priors import Priors, parse_prior, parse_table
from movifront_model.studies.fit.traverse import synthetic_traverse

# Uneven node times; node 2 heats.
NODES = [[0.0, 1100.0], [1.0, 1080.0], [3.0, 1090.0], [4.0, 1040.0], [7.0, 1020.0], [10.0, 1000.0]]
CFG = load_config({"path.kind": "nodes", "path.nodes": NODES, "grid.n": 61, "time.steps": 100})
KEYS = ["path.node.%d.T" % k for k in range(len(NODES))]


def bound(texts, names=KEYS, cfg=CFG):
    return Priors(movifront_model.studies.fit.pathpriors.bind([parse_prior(t) for t in texts], cfg, names), names)


@pytest.mark.parametrize("texts, names", [
    (["path=smooth:5"], KEYS),
    (["path=smooth:5", "path=monotone:0.5"], KEYS),
    (["path=monotone:2", "path=smooth:20"], KEYS[1:5]),      # the end nodes fixed at the config's values
])
def test_residuals_and_their_jacobian(texts, names):
    p = bound(texts, names)
    x = {k: CFG[k] for k in names}
    z, jac = p.residuals(x)
    for i, n in enumerate(names):
        up, down = dict(x), dict(x)
        up[n] += 1e-3
        down[n] -= 1e-3
        np.testing.assert_allclose(jac[:, i], (p.residuals(up)[0] - p.residuals(down)[0]) / 2e-3, atol=1e-9)
    assert p.log_density(x) == pytest.approx(-0.5 * z @ z)


def test_smoothness_is_the_second_difference_and_monotone_charges_heating_only():
    equal = load_config({"path.kind": "nodes", "path.nodes": [[2.0 * k, T] for k, T in enumerate([1100, 1080, 1090,
                                                                                                     1040])]})
    keys = KEYS[:4]
    z, _ = bound(["path=smooth:4", "path=monotone:0.5"], keys, equal).residuals({k: equal[k] for k in keys})
    T = np.array([1100.0, 1080.0, 1090.0, 1040.0])
    np.testing.assert_allclose(z[:2], (T[:-2] - 2 * T[1:-1] + T[2:]) / 4.0)
    np.testing.assert_allclose(z[2:], [0.0, 10.0 / 0.5, 0.0])
    # A straight path costs nothing: the prior is improper, no draws.
    p = bound(["path=smooth:4"], keys, equal)
    np.testing.assert_allclose(p.residuals({k: 1100.0 - 7.0 * i for i, k in enumerate(keys)})[0], 0.0, atol=1e-12)
    with pytest.raises(ConfigError, match="improper"):
        p.draw(np.random.default_rng(0), 3)


def test_boxes_are_bounds_on_the_nodes_in_their_window_and_combine_with_node_priors():
    p = bound(["path=box:3:7:1000:1095", "path=box:0:4:1030:1120", "path.node.3.T=uniform:1035:1200"], KEYS)
    assert p.bounds() == {"path.node.0.T": (1030.0, 1120.0), "path.node.1.T": (1030.0, 1120.0),
                          "path.node.2.T": (1030.0, 1095.0), "path.node.3.T": (1035.0, 1095.0),
                          "path.node.4.T": (1000.0, 1095.0)}
    # The path priors do not make a node's own prior a second one, nor count as one for sampling.
    both = bound(["path=smooth:5", "path.node.3.T=normal:1040:5"])
    assert both.covered == {"path.node.3.T"} and both.rows == 4 + 1


@pytest.mark.parametrize("texts, names, cfg, message", [
    (["path=box:2:4:1000:1100"], KEYS, CFG, r"edge at 2 days falls between node 1 \(1 days\) and node 2 \(3 days\)"),
    (["path=box:0:1:1000:1090"], KEYS[1:], CFG, r"node 0 is not fitted and lies at 1100 K, outside the box"),
    (["path=box:11:12:1000:1090"], KEYS, CFG, r"no node lies in its window"),
    (["path=box:0:3:1000:1050", "path=box:0:1:1060:1100"], KEYS, CFG, r"the boxes leave node 0 no temperature"),
    (["path=smooth:5", "path=smooth:2"], KEYS, CFG, r"path=smooth is given twice"),
    (["path=smooth:5"], ["path.offset"], CFG, r"no node temperature is fitted"),
    (["path=smooth:5"], KEYS + ["path.node.2.t"], CFG, r"path\.node\.2\.t is fitted; fix the times"),
    (["path=smooth:5"], ["path.offset"], load_config(), r"path priors need path\.kind = \"nodes\""),
    (["path=box:0:1:1000:1030", "path.node.1.T=uniform:1035:1200"], KEYS, CFG,
     r"^path\.node\.1\.T: its priors' bounds leave it no value \(1035\.\.1200 and 1000\.\.1030\)$"),
])
def test_path_prior_refusals(texts, names, cfg, message):
    with pytest.raises(ConfigError, match=message):
        bound(texts, names, cfg).bounds()


@pytest.mark.parametrize("text, message", [
    ("path=smooth:0", "SCALE must be > 0 K"), ("path=box:4:2:1000:1100", "T1 <= T2"),
    ("path=box:0:2:1100:1000", "LOW <= HIGH"), ("path=smooth", "expected path=smooth:SCALE, path=box"),
    ("path=wiggle:3", "expected path=smooth"), ("path=monotone:x", "must be numbers"),
])
def test_path_term_syntax_refusals(text, message):
    with pytest.raises(ConfigError, match=message):
        parse_prior(text)


def test_the_priors_table_takes_one_path_term_or_a_list():
    got = parse_table({"path": ["smooth:10", "box:0:0:1090:1110"], "path.node.2.T": "normal:1080:10"})
    assert [p.describe() for p in got] == ["smooth:10", "box:0:0:1090:1110", "normal:1080:10"]
    assert parse_table({"path": "monotone:1"})[0].keys == ("path.monotone",)


@pytest.fixture(scope="module")
def measured():
    """A traverse of Sr, La, Yb (3 %, noise) of the crystal grown along NODES."""
    ds = movifront_model.run(CFG)
    positions = np.arange(3.0, Zoning(ds["front_radius"].values, ds["rim"].values).radius - 2.0, 2.0)
    return synthetic_traverse(ds, positions, ("Sr", "La", "Yb"), 3.0, 0.03, np.random.default_rng(7))


def test_the_map_jacobian_with_path_priors_is_exact(measured):
    priors = ["path=smooth:10", "path=monotone:1", "path=box:0:1:1070:1110"]
    problem = JointProblem(CFG, [DataSet("A", measured)], KEYS, priors=priors)
    theta = problem.theta_of(problem.start)
    jac = problem.jac(theta)
    # The data's rows, then 4 of smoothness and 5 of the monotone constraint
    # (node 2 heats: one of them active).
    assert jac.shape == (len(measured) + 4 + 5, len(KEYS))
    for i in range(len(KEYS)):
        # Small steps: the zoning is sampled from the front's piecewise-linear
        # record, whose knots larger ones cross.
        h = np.zeros(len(KEYS))
        h[i] = 5e-7
        fd = (problem.residuals(theta + h) - problem.residuals(theta - h)) / 1e-6
        np.testing.assert_allclose(jac[:, i], fd, rtol=0, atol=1e-6 * np.max(np.abs(fd)))


def test_fit_command_finds_the_map_inside_its_box(measured, tmp_path, capsys):
    rows = ["position_um,spot_um," + ",".join("%s,%s_sigma" % (s, s) for s in measured.species)]
    table = np.zeros((len(measured.positions), 2 * len(measured.species)))
    table[measured.row, 2 * measured.species_index] = measured.value
    table[measured.row, 2 * measured.species_index + 1] = measured.sigma
    for x, s, r in zip(measured.positions, measured.spots, table):
        rows.append(",".join("%.10g" % v for v in [x, s, *r]))
    (tmp_path / "data.csv").write_text("\n".join(rows) + "\n")
    start = [[t, 1100.0 - 10.0 * t] for t, _ in NODES]
    (tmp_path / "start.toml").write_text(
        "[path]\nkind = \"nodes\"\nnodes = %s\n[grid]\nn = 61\n[time]\nsteps = 100\n[output]\nplots = false\n"
        "[priors]\npath = [\"smooth:20\"]\n" % json.dumps(start))
    # The box holds node 2 below its true 1090 K.
    argv = ["fit", str(tmp_path / "start.toml"), "--data", str(tmp_path / "data.csv"), "--fit", ",".join(KEYS),
            "--prior", "path=box:3:3:1000:1085", "--out", str(tmp_path / "out"), "--no-plots"]
    assert main(argv) == 0
    assert "MAP fit of path.node.0.T" in capsys.readouterr().out
    doc = json.loads((tmp_path / "out" / "fit.json").read_text())
    est = [doc["parameters"][k]["estimate"] for k in KEYS]
    assert doc["estimator"] == "MAP" and doc["success"]
    assert est[2] <= 1085.0 and est[2] == pytest.approx(1085.0, abs=0.5)
    assert doc["priors"] == [{"kind": "path", "keys": KEYS, "smooth_K": 20.0, "monotone_K": None, "level_K": None,
                              "boxes": [{"t1": 3.0, "t2": 3.0, "low": 1000.0, "high": 1085.0}]}]
    assert load_config(tmp_path / "out" / "fitted.toml")["path.node.2.T"] == est[2]


@pytest.mark.parametrize("priors, message", [
    (["path=smooth:10"] + ["%s=normal:%g:20" % (k, CFG[k]) for k in KEYS[:3]],
     r"^sample: the path prior path=smooth:10 is improper on path\.node\.3\.T, path\.node\.4\.T, "
     r"path\.node\.5\.T .*--prior path=level:1055:200"),
    (["path=smooth:10", "path=box:0:4:1000:1200"], r"improper on path\.node\.4\.T, path\.node\.5\.T"),
    (["path=smooth:10", "path=level:1050:50", "path.node.2.T=lognormal:1080:0.1"],
     r"beside path priors a node's own prior must be normal or uniform"),
])
def test_sampling_refuses_an_improper_path_prior_before_any_run(measured, tmp_path, priors, message):
    from movifront_model.studies.sample.driver import sample
    with pytest.raises(ConfigError, match=message):
        sample(CFG, [DataSet("A", measured)], KEYS, priors=priors, out=tmp_path / "s")
    assert not any((tmp_path / "s").glob("chain-*"))


def test_the_proper_path_prior_draws_its_gaussian_within_the_boxes():
    p = bound(["path=smooth:10", "path=level:1050:40", "path=box:0:1:1070:1110", "path=monotone:1",
               "path.node.5.T=normal:1000:5"]).items[-1]
    mean, cov = p.gaussian()
    # The precision: smoothness D'D, the level's 1/40^2 and node 5's 1/5^2.
    A = p.D.T @ p.D + np.diag([1 / 40.0 ** 2] * 5 + [1 / 40.0 ** 2 + 1 / 5.0 ** 2])
    np.testing.assert_allclose(np.linalg.inv(cov), A, rtol=1e-9, atol=1e-12)
    draws = p.draw(np.random.default_rng(1), 400)
    T = np.array([draws[k] for k in KEYS])
    assert np.all((T[:2] >= 1070.0) & (T[:2] <= 1110.0))
    # The monotone term thins heating: most draws cool on every segment by more than a kelvin's worth.
    assert np.mean(np.max(np.diff(T, axis=0), axis=0) < 2.0) > 0.9
    assert bound(["path=smooth:10", "path=level:1050:40"]).covered == set(KEYS)

def test_a_command_line_smoothness_replaces_the_tables_and_boxes_add_up(tmp_path):
    import types

    from movifront_model.cli.fit import problem_inputs
    (tmp_path / "c.toml").write_text("[path]\nkind = \"nodes\"\nnodes = %s\n[priors]\npath = [\"smooth:20\", "
                                     "\"box:0:1:1000:1200\"]\n" % json.dumps(NODES))
    args = types.SimpleNamespace(config=str(tmp_path / "c.toml"), data=["d.csv"], sets=[], names=KEYS,
                                 priors=["path=smooth:5", "path=box:3:4:1000:1100"], spot=None, from_rim=False)
    priors = problem_inputs(args)[3]
    assert [p.describe() for p in priors] == ["box:0:1:1000:1200", "smooth:5", "box:3:4:1000:1100"]
