"""Input that does not apply, or cannot be taken, is refused in one line
with exit 2 before any work; nothing is silently ignored."""
import re

import pytest

import movifront_model
from movifront_model import ConfigError, load_config
from movifront_model.cli import main
from movifront_model.compat import tomllib

FIT = "examples/fit/"


@pytest.mark.parametrize("overrides, named", [
    ({"path.cooling_rate_K_per_day": 30.0}, "path.cooling_rate_K_per_day"),
    ({"path.start_K": 1050.0}, "path.start_K"),
    ({"path.kind": "hold-cool", "path.points": [[0.0, 1000.0], [1.0, 900.0]]}, "path.points"),
    ({"path.file": "T.csv", "path.points": [[0.0, 1000.0], [1.0, 900.0]]}, "path.points"),
])
def test_a_path_field_the_kind_does_not_read_is_refused(overrides, named):
    with pytest.raises(ConfigError, match=r"^%s = .*; leave it out$" % named.replace(".", r"\.")):
        load_config(overrides)


def test_fields_of_the_other_kind_at_their_defaults_pass():
    assert load_config({"path.kind": "hold-cool"})["path.kind"] == "hold-cool"
    assert load_config({"path.points": [[0.0, 1100.0], [2.0, 1050.0]]})["path.kind"] == "points"


def test_a_species_key_that_is_no_bare_toml_key_round_trips():
    cfg = load_config({"species.Eu2+.D0": 1e-12, "species.Sr.D0": 2e-12})
    text = cfg.to_toml()
    assert '[species."Eu2+"]' in text and "[species.Sr]" in text
    assert load_config(tomllib.loads(text)) == cfg


@pytest.mark.parametrize("argv, message", [
    (["fit", FIT + "start.toml", "--data", FIT + "profile_rate.csv", "--data", FIT + "profile_rate_La.csv",
      "--fit", "path.cooling_rate_K_per_day"], "error: fit: --data is given 2 times"),
    (["fit", FIT + "start.toml", "--data", FIT + "profile_rate.csv", "--fit", "path.cooling_rate_K_per_day",
      "--max-runs", "0", "--spot", "3"], r"error: fit: max_runs \(--max-runs\) must be a whole number >= 1, got 0"),
    (["fit", FIT + "start.toml", "--data", FIT + "profile_rate.csv", "--fit", "species.Yb.D0", "--spot", "3",
      "--set", 'properties="examples/two_species.py"'],
     "error: species.Yb.D0: the property set /.*/examples/two_species.py declares no named parameters"),
    (["run", "--set", "path.cooling_rate_K_per_day=30"], "error: path.cooling_rate_K_per_day = 30.0: it is read by"),
], ids=["repeated-data", "max-runs-0", "no-named-parameters", "path-field"])
def test_command_refusals(argv, message, tmp_path, capsys, monkeypatch):
    repo = __file__.rsplit("/tests/", 1)[0]
    monkeypatch.chdir(repo)
    status = main(argv + ["--out", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert status == 2
    assert re.match(message, err) and err.count("\n") == 1, err
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_version(capsys):
    with pytest.raises(SystemExit) as e:
        main(["--version"])
    assert e.value.code == 0
    assert capsys.readouterr().out == "movifront-model %s\n" % movifront_model.__version__


def test_the_schema_names_exactly_the_parameters_the_problem_differentiates():
    from movifront_model.config import SENSITIVITY_PARAMETERS
    from movifront_model.problem.sensitivity import PARAMETERS
    assert tuple(PARAMETERS) == SENSITIVITY_PARAMETERS


@pytest.mark.parametrize("content, message", [
    (b"[grid]\nn = 41 # caf\xe9\n", r"not UTF-8 text \(byte 0xe9 at \d+\); TOML files are UTF-8$"),
    (b"a = " + b"[" * 3000 + b"]" * 3000 + b"\n", r"its arrays or tables nest too deeply to read$"),
], ids=["latin-1", "deeply-nested"])
def test_a_config_file_that_is_no_readable_toml_is_one_line(tmp_path, content, message):
    path = tmp_path / "bad.toml"
    path.write_bytes(content)
    with pytest.raises(ConfigError, match=r"^config file %s: " % re.escape(str(path)) + message):
        load_config(path)


def test_run_draws_its_own_bar_for_progress_true(capsys):
    ds = movifront_model.run({"grid.n": 41, "time.steps": 40, "output.plots": False}, progress=True)
    assert ds.attrs["status"] == "ok" and capsys.readouterr().err == ""   # stderr is no terminal here
