"""A config's study tables (a sweep's [sweep], a fit's [priors] and [[data]]):
taken out of a file or a dict, nested or dotted, before the config is read,
and handed to their readers with the folder the file names are relative to."""
import pytest

from movifront_model import ConfigError
from movifront_model.config import load_config, load_with_tables


def _reader(table, folder):
    return (table, folder)


def test_tables_are_taken_out_with_the_config_files_folder(tmp_path, monkeypatch):
    sub = tmp_path / "sub"
    sub.mkdir()
    f = sub / "c.toml"
    f.write_text('[grid]\nn = 41\n[extra]\na = 1\n[[listed]]\nname = "x"\n')
    cfg, got = load_with_tables(f, {"extra": _reader, "listed": _reader, "absent": _reader}, ["time.steps=50"])
    assert cfg == load_config({"grid.n": 41, "time.steps": 50})
    assert got == {"extra": ({"a": 1}, str(sub)), "listed": ([{"name": "x"}], str(sub))}
    # A dict: nested or dotted keys, file names relative to the working folder.
    monkeypatch.chdir(tmp_path)
    cfg, got = load_with_tables({"grid.n": 41, "extra.a": 1, "extra": {"b": 2}}, {"extra": _reader})
    assert cfg["grid.n"] == 41 and got == {"extra": ({"b": 2, "a": 1}, str(tmp_path))}
    # A file without the tables goes to load_config as it is.
    plain = tmp_path / "plain.toml"
    plain.write_text("[grid]\nn = 41\n")
    assert load_with_tables(plain, {"extra": _reader}) == (load_config(plain), {})


def test_a_bad_table_is_refused_before_the_config_and_a_bad_file_by_load_config(tmp_path):
    def refuse(table, folder):
        raise ConfigError("extra: refused")

    with pytest.raises(ConfigError, match="extra: refused"):
        load_with_tables({"grid.n": -1, "extra": {}}, {"extra": refuse})
    bad = tmp_path / "bad.toml"
    bad.write_text("[grid\n")
    with pytest.raises(ConfigError, match="not valid TOML"):
        load_with_tables(bad, {"extra": refuse})
    with pytest.raises(ConfigError, match="extra"):
        load_with_tables({"extra": {"a": 1}}, {})    # a table nobody reads is no field
