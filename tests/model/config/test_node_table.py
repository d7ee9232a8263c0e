"""A node path's table (path.kind = "nodes", path.nodes) and its node keys
(path.node.K.T, path.node.K.t): read and set through the config like any
field, and every bad table or key refused in one message naming it."""
import pytest

from movifront_model import ConfigError, load_config
from movifront_model.compat import tomllib
from movifront_model.health.plausible import unit_slips
from movifront_model.runner.api import check_temperatures, prepare

NODES = [[0.0, 1100.0], [3.0, 1060.0], [6.0, 1080.0], [10.0, 1000.0]]
BASE = {"path.kind": "nodes", "path.nodes": NODES}


def test_node_keys_read_and_set_the_table_and_round_trip():
    cfg = load_config(BASE, ["path.node.2.T=1090", "path.node.1.t=2.5"])
    assert cfg["path.nodes"] == [[0.0, 1100.0], [2.5, 1060.0], [6.0, 1090.0], [10.0, 1000.0]]
    assert (cfg["path.node.2.T"], cfg["path.node.1.t"]) == (1090.0, 2.5)
    # The table is the config: a config written out and read back is equal,
    # and a fit's replace() of node keys moves the table alone.
    assert load_config(tomllib.loads(cfg.to_toml())) == cfg
    assert cfg.replace({"path.node.2.T": 1080.0, "path.node.1.t": 3.0}) == load_config(BASE)
    assert "path.node.2.T" not in cfg.keys()


@pytest.mark.parametrize("overrides, message", [
    ({"path.nodes": [[0.0, 1100.0]]}, r"^path\.nodes = \[\[0\.0, 1100\.0\]\]: a path needs at least two points$"),
    ({"path.nodes": [[0.0, 1100.0], [5.0, 1000.0], [4.0, 990.0]]},
     r"^path\.nodes = .*: times must increase \(node 2 at 4 days comes after 5 days\)$"),
    ({"path.nodes": [[0.0, 1100.0], [5.0, 1000.0], [5.0, 990.0]]}, r"node 2 ends a zero-length path segment"),
    ({"path.nodes": [[0.0, 1100.0], [5.0, -3.0]]}, r"node 1: temperatures must be > 0 K$"),
    ({"path.nodes": [[0.0, 1100.0], [5.0, 2e5]]}, r"^path\.nodes: the path reaches 200000 K; temperatures must stay"),
    ({"path.nodes": [[0.0, 1100.0], [5.0, 200.0]]}, r"^main\.D0 = .*would be 1\.87e-55 m\^2/s at 200 K"),
    ({"path.node.4.T": 1000.0}, r"^path\.node\.4\.T: path\.nodes has 4 nodes, numbered 0 to 3$"),
    ({"path.node.1.t": 7.0}, r"^path\.node\.1\.t set: path\.nodes = .*: times must increase \(node 2 at 6 days"),
    ({"path.node.1.T": "hot"}, r"^path\.node\.1\.T = 'hot': expected a finite number$"),
    ({"path.points": [[0.0, 1.0], [1.0, 2.0]]}, r"^path\.points = .*read by path\.kind = \"points\" only.*leave it out$"),
    ({"path.start_K": 1000.0}, r"^path\.start_K = .*read by path\.kind = \"hold-cool\" only"),
    ({"path.file": "T.csv"}, r"^path\.file = .*: a path file needs path\.kind = \"points\""),
    ({"sensitivity.parameters": ["path.node.0.t"]},
     r"^sensitivity\.parameters: path\.node\.0\.t: the first and the last node's times .*path\.node\.1\.t to "
     r"path\.node\.2\.t\)$"),
    ({"sensitivity.parameters": ["path.node.9.T"]}, r"^sensitivity\.parameters: path\.node\.9\.T: path\.nodes has 4"),
    ({"sensitivity.parameters": ["path.node.01.T"]}, r"unknown parameter \"path\.node\.01\.T\""),
], ids=["one-node", "unsorted", "repeated-time", "negative-K", "too-hot", "laws", "no-such-node", "moved-past",
        "not-a-number", "points-too", "hold-cool-field", "file", "end-time", "no-such-node-param", "bad-index"])
def test_bad_node_tables_and_keys_are_refused(overrides, message):
    with pytest.raises(ConfigError, match=message):
        load_config(BASE, overrides)


@pytest.mark.parametrize("overrides, message", [
    ({"path.node.1.T": 1000.0}, r"^path\.node\.1\.T: node keys need path\.kind = \"nodes\" \(this path is \"points\"\)$"),
    ({"path.nodes": NODES}, r"^path\.nodes = .*: it is read by path\.kind = \"nodes\" only, and this path is \"points\""),
    ({"sensitivity.parameters": ["path.node.1.T"]}, r"^sensitivity\.parameters: path\.node\.1\.T: node keys need"),
], ids=["key", "table", "parameter"])
def test_node_fields_on_another_path_kind_are_refused(overrides, message):
    with pytest.raises(ConfigError, match=message):
        load_config(None, overrides)


def test_messages_about_the_path_name_the_node_to_change():
    with pytest.raises(ConfigError, match=r"^path\.node\.0\.T: the melt is undersaturated at the first temperature 1200 K"):
        prepare(load_config(BASE, {"path.node.0.T": 1200.0}))
    cfg = load_config(BASE, {"path.node.2.T": 700.0, "main.Ea": 1e5})
    model = prepare(cfg)[2]
    assert unit_slips(cfg, model, check_temperatures(cfg))[0].startswith(
        "path.node.2.T: the melt reaches 700 K (at 6 days), below ~")
