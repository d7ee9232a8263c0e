"""MAP fits with priors and joint fits over several data sets: the prior
residuals' Jacobians, the Laplace covariance combining data and prior, one
run per crystal per evaluation, and the joint Jacobian against differences."""
import json
import pathlib

import numpy as np
import pytest

import movifront_model
from movifront_model import ConfigError
from movifront_model.cli import main
from movifront_model.studies.fit.joint import DataSet, JointProblem
from movifront_model.studies.fit.priors import MvNormal, Priors, parse_prior, parse_table
from movifront_model.studies.fit.traverse import Traverse

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit"
START = EXAMPLES / "start.toml"
RATE = "path.cooling_rate_K_per_day"


@pytest.mark.parametrize("priors, values", [
    ([parse_prior("a=normal:2:0.5")], {"a": 2.7}),
    ([parse_prior("a=lognormal:3e-5:0.4")], {"a": 5e-5}),
    ([MvNormal(["a", "b"], [np.log(2e-5), 2.0e5], [[0.25, 0.4 * 0.5 * 1e4], [0.4 * 0.5 * 1e4, 1e8]], log=["a"])],
     {"a": 4e-5, "b": 2.1e5}),
])
def test_prior_residuals_jacobian_and_density(priors, values):
    names = list(values)
    p = Priors(priors, names)
    z, jac = p.residuals(values)
    for i, n in enumerate(names):
        h = 1e-6 * values[n]
        up, down = dict(values), dict(values)
        up[n] += h
        down[n] -= h
        fd = (p.residuals(up)[0] - p.residuals(down)[0]) / (2 * h)
        np.testing.assert_allclose(jac[:, i], fd, rtol=1e-6, atol=1e-12 / h)
    # -z.z/2 is the log density up to a constant independent of the values
    # for priors on the values; a log prior's density carries 1/x.
    moved = {n: v * 1.1 for n, v in values.items()}
    logs = sum(np.log(values[k] / moved[k]) for k in p.log_keys)
    dz = -0.5 * (p.residuals(moved)[0] @ p.residuals(moved)[0] - z @ z)
    assert p.log_density(moved) - p.log_density(values) == pytest.approx(dz + logs, rel=1e-9, abs=1e-9)


def test_prior_refusals():
    for text in ["a=normal:1:0", "a=lognormal:-1:1", "a=uniform:2:1", "a=beta:1:2", "a=normal:x:1", "a"]:
        with pytest.raises(ConfigError):
            parse_prior(text)
    with pytest.raises(ConfigError, match="not positive definite"):
        MvNormal(["a", "b"], [0, 0], [[1, 2], [2, 1]])
    with pytest.raises(ConfigError, match="not fitted"):
        Priors([parse_prior("b=normal:0:1")], ["a"])
    with pytest.raises(ConfigError, match="two priors"):
        Priors([parse_prior("a=normal:0:1"), MvNormal(["a", "b"], [0, 0], np.eye(2))], ["a", "b"])
    # The config table: quoted dotted keys, bare dotted keys and a multivariate normal.
    got = parse_table({"path.offset": "normal:0:5", "main": {"D0": "lognormal:1e-3:0.3"},
                       "mvnormal": [{"keys": ["species.La.D0", "species.La.Ea"], "mean": [-10.0, 2e5],
                                     "cov": [[0.1, 0.0], [0.0, 1e8]], "log": ["species.La.D0"]}]})
    assert [p.keys for p in got] == [("path.offset",), ("main.D0",), ("species.La.D0", "species.La.Ea")]


def test_map_combines_data_and_prior_as_precisions():
    """A normal prior on a well-measured field: the Laplace precision is the
    data's plus the prior's, the MAP the precision-weighted mean (the model
    is near linear over the posterior's width)."""
    data = str(EXAMPLES / "profile_rate.csv")
    ml = movifront_model.fit(START, data, RATE, spot=3.0)
    sd = 0.5
    mp = movifront_model.fit(START, data, RATE, spot=3.0, priors=["%s=normal:11:%g" % (RATE, sd)])
    assert mp.extra["estimator"] == "MAP" and mp.success
    # At the MAP: the data's pull balances the prior's, and the Laplace
    # precision is the data's (J^T J at that point) plus 1/sd^2.
    problem, theta = mp.extra["problem"], mp.extra["theta"]
    r, jac, _ = problem.data_residuals(theta)
    jd = jac[:, 0] / problem.dvalue_dtheta(theta)[0]
    x = mp.estimate[RATE]
    assert jd @ r + (x - 11.0) / sd ** 2 == pytest.approx(0.0, abs=1e-4 * np.sqrt(jd @ jd))
    assert mp.sigma[RATE] ** 2 == pytest.approx(1.0 / (jd @ jd + 1.0 / sd ** 2), rel=1e-9)
    # To first order the precision-weighted mean of the fit and the prior.
    s_ml = ml.sigma[RATE]
    var = 1.0 / (1.0 / s_ml ** 2 + 1.0 / sd ** 2)
    assert x == pytest.approx(var * (ml.estimate[RATE] / s_ml ** 2 + 11.0 / sd ** 2), abs=0.2 * mp.sigma[RATE])
    # A uniform prior narrows the bounds and adds no residual.
    up = movifront_model.fit(START, data, RATE, spot=3.0, priors=["%s=uniform:5:12" % RATE])
    assert up.estimate[RATE] == pytest.approx(12.0, abs=1e-6)


@pytest.fixture(scope="module")
def two_crystals():
    a = Traverse.read(EXAMPLES / "profile_rate_La.csv", spot=3.0)
    b = Traverse.read(EXAMPLES / "profile_rate_La2.csv")
    return [DataSet("A/1", a), DataSet("A/2", b), DataSet("B", a, from_rim=True)]


def test_joint_jacobian_matches_differences_one_run_per_crystal(two_crystals):
    names = [RATE, "species.La.D0", "B:path.hold_days"]
    problem = JointProblem(START, two_crystals, names, log=["species.La.D0"],
                           priors=["species.La.D0=lognormal:4e-5:0.5"], crystal_sets={"B": {"grid.n": 91}})
    assert problem.crystals == ["A", "B"]
    theta = problem.theta_of(problem.start)
    r = problem.residuals(theta)
    assert problem.runs == 2       # A's two traverses share its run
    jac = problem.jac(theta)
    assert jac.shape == (problem.rows + 1, 3)
    # The A rows do not move with B's own hold.
    assert np.all(jac[:len(two_crystals[0]) + len(two_crystals[1]), 2] == 0.0)
    for i in range(3):
        h = 1e-5 * max(1.0, abs(theta[i]))
        up, down = theta.copy(), theta.copy()
        up[i] += h
        down[i] -= h
        fd = (problem.residuals(up) - problem.residuals(down)) / (2 * h)
        np.testing.assert_allclose(jac[:, i], fd, rtol=2e-4, atol=2e-4 * np.max(np.abs(fd)))
    assert np.all(np.isfinite(r))
    logp, grad, _ = problem.log_posterior(theta, gradient=True)
    assert np.isfinite(logp)
    for i in range(3):
        h = 1e-5 * max(1.0, abs(theta[i]))
        up, down = theta.copy(), theta.copy()
        up[i] += h
        down[i] -= h
        fd = (problem.log_posterior(up)[0] - problem.log_posterior(down)[0]) / (2 * h)
        assert grad[i] == pytest.approx(fd, rel=2e-4, abs=1e-3)


def test_joint_refusals(two_crystals):
    with pytest.raises(ConfigError, match="crystal C"):
        JointProblem(START, two_crystals, [RATE, "C:path.hold_days"])
    with pytest.raises(ConfigError, match="fitted for every crystal"):
        JointProblem(START, two_crystals, [RATE], crystal_sets={"B": {RATE: 3.0}})
    with pytest.raises(ConfigError, match="named twice"):
        JointProblem(START, two_crystals + [two_crystals[0]], [RATE])


def test_fit_command_joint_form(tmp_path, capsys):
    bare = ["fit", str(START), "--data", str(EXAMPLES / "profile_rate_La.csv"), "--data",
            str(EXAMPLES / "profile_rate_La2.csv"), "--fit", RATE, "--spot", "3", "--no-plots"]
    assert main(bare + ["--out", str(tmp_path / "bare")]) == 2
    assert "names each data set" in capsys.readouterr().err
    named = ["fit", str(START), "--data", "A/1=%s" % (EXAMPLES / "profile_rate_La.csv"), "--data",
             "A/2=%s" % (EXAMPLES / "profile_rate_La2.csv"), "--fit", RATE + ",species.La.D0",
             "--log", "species.La.D0", "--spot", "3", "--prior", RATE + "=normal:10:4", "--out", str(tmp_path / "j")]
    assert main(named) == 0
    doc = json.loads((tmp_path / "j" / "fit.json").read_text())
    assert doc["estimator"] == "MAP" and [d["name"] for d in doc["data"]] == ["A/1", "A/2"]
    assert doc["points"] == 66 + 45
    assert abs(doc["parameters"][RATE]["estimate"] - 12.0) < 3 * doc["parameters"][RATE]["sigma"]
    assert sorted(p.name for p in (tmp_path / "j").glob("*.png")) == ["fit-A-1.png", "fit-A-2.png"]


def test_joint_fit_on_dask_matches_the_local_one(two_crystals):
    distributed = pytest.importorskip("distributed")
    names = [RATE, "B:path.hold_days"]
    here = movifront_model.fit(START, two_crystals, names, crystal_sets={"B": {"grid.n": 91}})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cl, \
            distributed.Client(cl) as client:
        there = movifront_model.fit(START, two_crystals, names, crystal_sets={"B": {"grid.n": 91}}, client=client)
    assert there.estimate == here.estimate and there.runs == here.runs


def _table_config(tmp_path, data_toml):
    """A config beside a copy of the example traverses, with [[data]] tables."""
    import shutil

    for name in ("profile_rate_La.csv", "profile_rate_La2.csv"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    f = tmp_path / "joint.toml"
    f.write_text(START.read_text() + '\n[priors]\n"%s" = "normal:10:4"\n' % RATE + data_toml)
    return f


TABLES = '''
[[data]]
name = "A/1"
file = "profile_rate_La.csv"
spot_um = 3.0
[[data]]
name = "A/2"
file = "profile_rate_La2.csv"
[[data]]
name = "B"
file = "profile_rate_La.csv"
spot_um = 3.0
from_rim = true
set = { grid = { n = 91 } }
fit = ["path.hold_days"]
'''


def test_data_tables_say_what_the_command_line_says(tmp_path, two_crystals, capsys):
    from movifront_model.studies.fit.joint import inputs

    f = _table_config(tmp_path, TABLES)
    cfg, data, names, priors, sets = inputs(f, None, [RATE])
    assert names == [RATE, "B:path.hold_days"] and sets == {"B": {"grid.n": 91}}
    assert [(d.name, d.crystal, d.from_rim) for d in data] == [("A/1", "A", False), ("A/2", "A", False),
                                                                ("B", "B", True)]
    assert [p.keys for p in priors] == [(RATE,)]
    table = JointProblem(cfg, data, names, priors=priors, crystal_sets=sets)
    given = JointProblem(START, two_crystals, [RATE, "B:path.hold_days"], priors=["%s=normal:10:4" % RATE],
                         crystal_sets={"B": {"grid.n": 91}})
    theta = given.theta_of(given.start)
    np.testing.assert_array_equal(table.residuals(theta), given.residuals(theta))
    # The command line reads the tables too: no --data, the nuisance fitted.
    assert main(["fit", str(f), "--fit", RATE, "--no-plots", "--out", str(tmp_path / "fit")]) == 0
    doc = json.loads((tmp_path / "fit" / "fit.json").read_text())
    assert [d["name"] for d in doc["data"]] == ["A/1", "A/2", "B"] and "B:path.hold_days" in doc["parameters"]
    capsys.readouterr()
    assert main(["fit", str(f), "--fit", RATE, "--data", "A=%s" % (EXAMPLES / "profile_rate_La.csv"),
                 "--out", str(tmp_path / "both")]) == 2
    assert "[[data]] tables (A/1, A/2, B) and by --data" in capsys.readouterr().err


@pytest.mark.parametrize("tables, args, message", [
    ('[[data]]\nname = "A"\nfile = "profile_rate_La.csv"\nspot = 3\n', {},
     "data\\[0\\] \\(A\\): unknown key 'spot' \\(did you mean spot_um\\?\\)"),
    ('[data]\nname = "A"\nfile = "profile_rate_La.csv"\n', {}, "a single \\[data\\] table"),
    ('[[data]]\nname = "A"\n', {}, "data\\[0\\] \\(A\\): file must be given"),
    ('[[data]]\nname = "A:1"\nfile = "profile_rate_La.csv"\n', {}, "CRYSTAL or CRYSTAL/TRAVERSE"),
    ('[[data]]\nname = "A"\nfile = "profile_rate_La.csv"\nfit = ["B:path.hold_days"]\n', {}, "without CRYSTAL:"),
    ('[[data]]\nname = "A"\nfile = "profile_rate_La.csv"\n[[data]]\nname = "A"\nfile = "profile_rate_La2.csv"\n',
     {}, "data\\[1\\] \\(A\\): the data set A is named twice"),
    ('[[data]]\nname = "A/1"\nfile = "profile_rate_La.csv"\nset = {"grid.n" = 91}\n'
     '[[data]]\nname = "A/2"\nfile = "profile_rate_La2.csv"\nset = {"grid.n" = 101}\n', {},
     "data\\[1\\] \\(A/2\\): set.grid.n = 101, but data\\[0\\] \\(A/1\\) sets crystal A's grid.n = 91"),
    (TABLES, {"spot": 2.0}, "data\\[0\\] \\(A/1\\): spot_um = 3 and --spot 2 both give the spot"),
    (TABLES, {"from_rim": True}, "data\\[2\\] \\(B\\): from_rim and --from-rim both"),
    (TABLES, {"crystal_sets": {"B": {"grid.n": 71}}}, "set.grid.n and --set B:grid.n=... both change"),
    (TABLES, {"names": [RATE, "B:path.hold_days"]}, "fit names path.hold_days and --fit B:path.hold_days"),
])
def test_data_table_refusals(tmp_path, tables, args, message):
    from movifront_model.studies.fit.joint import inputs

    f = _table_config(tmp_path, tables)
    args = dict(args)
    names = args.pop("names", [RATE])
    with pytest.raises(ConfigError, match=message):
        inputs(f, None, names, **args)
