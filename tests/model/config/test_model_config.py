"""The run config: sources, overrides, the TOML round trip, and the refusals,
each one line naming the field, its value and what is allowed."""
import os
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

import pytest

import movifront_model
from movifront_model import Config, ConfigError, cli, load_config
from movifront_model.config import SCHEMA, default_toml


def test_default_toml_is_the_default_config_with_a_comment_per_field():
    text = default_toml()
    assert load_config(tomllib.loads(text)) == load_config()
    comments = [line for line in text.splitlines() if line.startswith("# ")]
    assert len(comments) == len(SCHEMA)
    assert "# main-species diffusivity prefactor" in text and "[m^2/s]" in text


@pytest.mark.parametrize("form", ["nested", "flat", "file", "config"])
def test_every_source_gives_the_same_config(tmp_path, form):
    changes = {"grid.n": 51, "path.points": [[0, 1150], [2, 1050.5]], "sensitivity.parameters": ["main.D0"],
               "output.plots": False}
    want = load_config(None, changes)
    nested = {"grid": {"n": 51}, "path": {"points": [[0, 1150], [2, 1050.5]]},
              "sensitivity": {"parameters": ["main.D0"]}, "output": {"plots": False}}
    if form == "nested":
        source = nested
    elif form == "flat":
        source = changes
    elif form == "file":
        source = tmp_path / "run.toml"
        source.write_text(want.to_toml())
    else:
        source = want
    cfg = load_config(source)
    assert cfg == want
    assert cfg["path.points"] == [[0.0, 1150.0], [2.0, 1050.5]] and cfg["grid.n"] == 51
    assert load_config(tomllib.loads(cfg.to_toml())) == cfg == load_config(cfg.to_dict())


@pytest.mark.parametrize("text, key, value", [
    ("grid.n=401", "grid.n", 401),
    ("main.D0=2e-3", "main.D0", 2e-3),
    ("grid.law=power", "grid.law", "power"),                 # a bare word is a string
    ('grid.law="uniform"', "grid.law", "uniform"),
    ("sensitivity.parameters=[]", "sensitivity.parameters", []),
    ("path.points=[[0, 1000], [1, 990]]", "path.points", [[0.0, 1000.0], [1.0, 990.0]]),
    ("output.plots=false", "output.plots", False),
])
def test_set_reads_values_as_toml(text, key, value):
    assert load_config(None, [text])[key] == value


def test_relative_files_follow_the_config_file(tmp_path, monkeypatch):
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "run.toml").write_text('properties = "props/mine.py"\n[path]\nfile = "T.csv"\n')
    cfg = load_config(tmp_path / "cfg" / "run.toml")
    assert cfg["properties"] == str(tmp_path / "cfg" / "props" / "mine.py")
    assert cfg["path.file"] == str(tmp_path / "cfg" / "T.csv")
    monkeypatch.chdir(tmp_path)
    assert load_config(None, ['path.file="here.csv"'])["path.file"] == os.path.join(str(tmp_path), "here.csv")
    # A dotted module name is not a file.
    assert load_config(None, {"properties": "my.props"})["properties"] == "my.props"


def test_config_is_immutable_and_replace_validates():
    cfg = load_config()
    cfg["path.points"].append([20.0, 900.0])
    assert len(cfg["path.points"]) == 3
    other = cfg.replace({"grid.n": 11})
    assert other["grid.n"] == 11 and cfg["grid.n"] == 201 and other != cfg
    with pytest.raises(ConfigError, match="grid.n = 1"):
        cfg.replace({"grid.n": 1})
    assert isinstance(other, Config) and cfg.keys() == list(SCHEMA)


# Each refusal: the override, then what its one line says.
ERRORS = [
    ("grid.nn=5", "unknown config key grid.nn (did you mean grid.n?)"),
    ("main.d0=1e-3", "unknown config key main.d0 (did you mean main.D0?)"),
    ("grid.n=2", "grid.n = 2: expected an integer >= 3"),
    ("grid.n=20.5", "grid.n = 20.5: expected an integer >= 3"),
    ('grid.n="many"', 'grid.n = "many": expected an integer >= 3'),
    ("geometry.seed_radius=-1", "geometry.seed_radius = -1: expected a number > 0"),
    ("geometry.seed_radius=300", "geometry.seed_radius = 300: the seed must be smaller than the cell "
                                 "(geometry.cell_radius = 250)"),
    ("path.points=[[0, 1100], [2, 1050], [1, 1000]]", "path.points = [[0, 1100], [2, 1050], [1, 1000]]: "
                                                      "times must increase (point 3 at 1 days comes after 2 days)"),
    ("path.points=[[0, 1100], [1, 1100], [1, 1000]]", "zero-length path segment"),
    ("path.points=[[0, 1100]]", "a path needs at least two points"),
    ("path.points=[[0, 1100], [1, -5]]", "point 2: temperatures must be > 0 K"),
    ("path.offset=-2000", "path.offset = -2000: the path would reach -1000 K"),
    ("path.kind=hold-cool --set path.cooling_rate_K_per_day=-10 --set path.offset=-1150",
     "path.offset = -1150: the path would reach -50 K"),
    ("path.kind=hold-cool --set path.cooling_rate_K_per_day=200", "path.cooling_rate_K_per_day = 200: the path "
                                                                 "would end at -600 K"),
    ("grid.power=0.5", "grid.power = 0.5: expected a number >= 1"),
    ("output.save_every=-1", "output.save_every = -1: expected an integer >= 0"),
    ("time.steps=0", "time.steps = 0: expected an integer >= 1"),
    ("time.dt=-5", "time.dt = -5: expected a number >= 0"),
    ("main.D0=nan", "main.D0 = nan: expected a finite number"),
    ("grid.law=cubic", 'grid.law = "cubic": expected one of "ends", "power", "uniform"'),
    ("engine=fortran", 'engine = "fortran": expected one of "native", "python"'),
    ("output.plots=maybe", 'output.plots = "maybe": expected true or false'),
    ("geometry.cell_loss=1.5", "geometry.cell_loss = 1.5: expected a number >= 0 and <= 1"),
    ('sensitivity.parameters=["main.kpl"]', 'unknown parameter "main.kpl"'),
    ('sensitivity.parameters=["main.D0", "main.D0"]', "a parameter is named twice"),
    ("trace.initial=[1, 2]", "trace.initial = [1.0, 2.0]: expected one value or 6 (one per trace species), got 2"),
    ("path.kind=hold-cool --set path.hold_days=12", "path.hold_days = 12: the hold must end before "
                                                    "path.duration_days = 10"),
    ("grid.n", "override 'grid.n': expected KEY=VALUE"),
]


@pytest.mark.parametrize("override, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_refused_before_any_step_with_one_line_and_status_2(tmp_path, capsys, monkeypatch, override, message):
    steps = []
    monkeypatch.setattr("movifront_model.cli.run.ProgressBar", lambda: lambda *a: steps.append(a))
    out = tmp_path / "out"
    argv = ["run", "--out", str(out), "--set", "grid.n=11", "--set", "time.steps=3"]
    for part in override.split(" --set "):
        argv += ["--set", part]
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1, err
    assert message in err
    assert steps == [] and not (out / "run.nc").exists()


def test_a_config_file_that_is_not_toml_is_refused(tmp_path, capsys):
    bad = tmp_path / "bad.toml"
    bad.write_text("[grid\nn = 3\n")
    assert cli.main(["config", str(bad)]) == 2
    assert "not valid TOML" in capsys.readouterr().err
    assert cli.main(["config", str(tmp_path / "missing.toml")]) == 2
    assert "No such file" in capsys.readouterr().err


def test_path_kinds_describe_the_same_path(tmp_path):
    from movifront_model import problem

    csv = tmp_path / "T.csv"
    csv.write_text("time_days,T_K\n0,1100\n1.5,1100\n\n10,1000\n")
    inline = load_config(None, {"path.points": [[0, 1100], [1.5, 1100], [10, 1000]]})
    from_file = load_config(None, {"path.file": str(csv)})
    ramp = load_config(None, {"path.kind": "hold-cool", "path.start_K": 1100, "path.hold_days": 1.5,
                              "path.cooling_rate_K_per_day": 100 / 8.5, "path.duration_days": 10})
    assert problem.path_points(from_file) == inline["path.points"]
    a, b = problem.make_path(inline), problem.make_path(ramp)
    t = [0.0, 86400.0, 2e5, 5e5, 864000.0]
    assert list(a(t)) == pytest.approx(list(b(t)), rel=1e-15)
    assert problem.path_points(load_config(None, {"path.kind": "hold-cool", "path.hold_days": 0})) == [
        [0.0, 1100.0], [10.0, 1100.0 - 100 / 8.5 * 10]]


@pytest.mark.parametrize("text, message", [
    ("time,T\n0,1100\n1,1000\n", "row 1: expected the header time_days,T_K, got time,T"),
    ("time_days,T_K\n0,1100\n1,hot\n", "row 3, column T_K: 'hot' is not a number"),
    ("time_days,T_K\n0,1100\n1\n", "row 3: expected 2 columns (time_days,T_K), got 1"),
    ("time_days,T_K\n0,1100\n2,1050\n1,1000\n", "row 4, column time_days: 1.0; times must increase"),
    ("time_days,T_K\n0,1100\n1,-3\n", "row 3, column T_K: -3.0; temperatures must be > 0 K"),
    ("time_days,T_K\n0,1100\n", "a path needs at least two rows of data, got 1"),
])
def test_bad_path_files_are_refused_naming_row_and_column(tmp_path, capsys, text, message):
    csv = tmp_path / "T.csv"
    csv.write_text(text)
    assert cli.main(["run", "--set", 'path.file="%s"' % csv, "--out", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: path file %s" % csv) and err.count("\n") == 1 and message in err
    assert not (tmp_path / "out" / "run.nc").exists()


@pytest.mark.parametrize("changes, steps, first", [
    ({"time.steps": 12, "time.power": 1.0}, 12, 72000.0),
    ({"time.steps": 4, "time.power": 2.0}, 4, 54000.0),
    ({"time.dt": 86400.0}, 10, 86400.0),
    ({"time.dt": 4e5}, 3, 4e5),                 # the last step is shortened to end with the path
])
def test_step_times_from_a_count_or_a_step(changes, steps, first):
    from movifront_model import problem

    cfg = load_config(None, changes)
    t = problem.make_step_times(cfg, problem.make_path(cfg))
    assert len(t) == steps + 1 and t[0] == 0.0 and t[-1] == 864000.0
    assert t[1] == pytest.approx(first, rel=1e-15)
    assert all(b > a for a, b in zip(t, t[1:]))


def test_an_offset_taking_a_path_file_below_0_K_is_refused(tmp_path):
    csv = tmp_path / "T.csv"
    csv.write_text("time_days,T_K\n0,900\n1,800\n")
    with pytest.raises(ConfigError, match="path.offset = -850: the path would reach -50 K"):
        movifront_model.run({"path.file": str(csv), "path.offset": -850})
