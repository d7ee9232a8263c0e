"""The example scripts run over the package's API as they are written
(on a small grid and few steps, without figures, to stay quick)."""
import pathlib
import runpy
import sys

import pytest

import movifront_model

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize("script, printed", [
    ("cooling_path.py", ["hold-cool  final front", "measured   final front", "final temperature 1020.0 K"]),
    ("own_properties.py", ["species: ['Sr', 'Yb']", "d rim / d T offset at the end"]),
])
def test_example_runs(tmp_path, monkeypatch, capsys, script, printed):
    real = movifront_model.run

    def small(config, **kwargs):
        # Eleven points and six steps are far too coarse for the trace species:
        # their geometric health checks only warn here.
        cfg = movifront_model.load_config(config, {"grid.n": 11, "time.steps": 6, "health.peclet": "warn",
                                                   "health.boundary_rows": "warn"})
        return real(cfg, **dict(kwargs, plots=False))

    monkeypatch.setattr(movifront_model, "run", small)
    monkeypatch.setattr(sys, "argv", [script, str(tmp_path / "out")])
    runpy.run_path(str(EXAMPLES / script), run_name="__main__")
    out = capsys.readouterr().out
    for line in printed:
        assert line in out
    assert list((tmp_path / "out").rglob("run.nc"))
