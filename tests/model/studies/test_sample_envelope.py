"""Sampling a node path: NUTS under a proper path prior writes the
posterior and its envelope (drawn again from posterior.nc alone), and the
identifiability ratios flag a node the data cannot see."""
import importlib.util
import json

import numpy as np
import pytest

pytest.importorskip("arviz")

import movifront_model  # noqa: E402
from movifront_model import load_config  # noqa: E402
from movifront_model.cli import main  # noqa: E402
from movifront_model.studies.fit import Zoning  # noqa: E402
from movifront_model.studies.fit.joint import DataSet  # noqa: E402
from movifront_model.studies.fit.traverse import synthetic_traverse  # noqa: E402
from movifront_model.studies.sample import envelope  # noqa: E402
from movifront_model.studies.sample.posterior import arviz  # noqa: E402

NODES = [[0.0, 1100.0], [4.0, 1070.0], [10.0, 1000.0]]
CFG = load_config({"path.kind": "nodes", "path.nodes": NODES, "grid.n": 31, "time.steps": 30})
KEYS = ["path.node.%d.T" % k for k in range(len(NODES))]


@pytest.mark.big
def test_sampling_a_node_path_writes_the_envelope_and_the_ratios(tmp_path, capsys):
    # Looked up, not imported, and the chains run on a Dask worker: JAX in
    # this process would warn at every later fork.
    if importlib.util.find_spec("blackjax") is None:
        pytest.skip("blackjax is not installed")
    pytest.importorskip("distributed")
    ds = movifront_model.run(CFG)
    positions = np.arange(3.0, Zoning(ds["front_radius"].values, ds["rim"].values).radius - 2.0, 2.0)
    data = synthetic_traverse(ds, positions, ("Sr", "La", "Yb"), 3.0, 0.03, np.random.default_rng(3))
    priors = ["path=smooth:20", "path=level:1050:100", "path=box:0:0:1090:1110"]
    idata, diag = movifront_model.sample(CFG, [DataSet("A", data)], KEYS, priors=priors, out=tmp_path / "s",
                                         workers=1, chains=2, draws=40, predictive=0)
    assert (tmp_path / "s" / envelope.ENVELOPE_FILE).stat().st_size > 0
    # The prior group is the joint path prior: node 0 inside its box.
    assert np.all(np.abs(idata.prior[KEYS[0]].values - 1100.0) <= 10.0)
    assert set(diag.identifiability) == set(KEYS)
    assert all(0.0 < r < 1.0 for r in diag.identifiability.values())
    assert "posterior sd / prior sd per node" in diag.report()
    saved = json.loads(idata.posterior.attrs["diagnostics"])
    assert saved["identifiability"] == pytest.approx(diag.identifiability)
    # Drawn again from the file alone.
    (tmp_path / "s" / envelope.ENVELOPE_FILE).unlink()
    assert main(["plot", str(tmp_path / "s")]) == 0
    assert envelope.ENVELOPE_FILE in capsys.readouterr().out
    assert (tmp_path / "s" / envelope.ENVELOPE_FILE).stat().st_size > 0


def test_a_node_the_data_cannot_see_keeps_its_prior_spread_and_is_warned_of(tmp_path):
    """A posterior whose node 2 spreads as its prior does (the data say
    nothing of it), node 0 and 1 narrowed tenfold."""
    az = arviz()
    rng = np.random.default_rng(0)
    prior = {k: rng.normal(1050.0, 30.0, (1, 4000)) for k in KEYS}
    post = {KEYS[0]: rng.normal(1100.0, 3.0, (2, 2000)), KEYS[1]: rng.normal(1070.0, 3.0, (2, 2000)),
            KEYS[2]: rng.normal(1000.0, 30.0, (2, 2000))}
    attrs = {"fitted": json.dumps(KEYS), "config_toml": CFG.to_toml(),
             "priors": json.dumps([{"kind": "path", "boxes": [{"t1": 0.0, "t2": 0.0, "low": 1090.0,
                                                                "high": 1110.0}]}])}
    idata = az.from_dict(posterior=post, prior=prior)
    idata.posterior.attrs.update(attrs)
    ratios = envelope.identifiability(idata)
    assert ratios[KEYS[0]] == pytest.approx(0.1, rel=0.05) and ratios[KEYS[2]] == pytest.approx(1.0, rel=0.05)
    warning = envelope.unseen_warning(ratios)
    assert KEYS[2] in warning and KEYS[0] not in warning and KEYS[1] not in warning
    grid, b = envelope.bands(idata)
    at4 = np.argmin(np.abs(grid - 4.0))
    assert b["low95"][at4] < b["low68"][at4] < b["median"][at4] < b["high68"][at4] < b["high95"][at4]
    assert b["median"][at4] == pytest.approx(1070.0, abs=0.5)
    envelope.envelope_figure(idata, tmp_path / "e.png", truth=NODES)
    assert (tmp_path / "e.png").stat().st_size > 0
