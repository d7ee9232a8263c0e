"""The saved output's size: estimated before the run from the config,
refused above output.max_bytes, said in the summary and the Dataset."""
import tracemalloc

import pytest

import movifront_model as mm
from movifront_model import cli
from movifront_model.output import results
from movifront_model.runner import api

SMALL = {"grid.n": 41, "time.steps": 30, "output.plots": False, "health.peclet": "warn"}


def numbers_bytes(ds):
    return sum(v.nbytes for v in ds.variables.values() if v.dtype.kind in "fi")


@pytest.mark.parametrize("changes", [
    {"sensitivity.parameters": []},
    {"sensitivity.parameters": ["path.offset", "main.D0"], "output.save_every": 7},
    {"sensitivity.parameters": ["main.Ea"], "output.save_every": 1, "time.dt": 30000.0},
])
def test_the_estimate_is_what_the_dataset_holds(changes):
    ds = mm.run({**SMALL, **changes})
    assert ds.attrs["output_bytes_estimate"] == numbers_bytes(ds)


def test_a_run_that_would_save_gigabytes_is_refused_before_anything_is_made(tmp_path, capsys):
    big = ["--set", "grid.n=20001", "--set", "output.save_every=1"]
    tracemalloc.start()
    try:
        status = cli.main(["run", "--out", str(tmp_path / "out")] + big)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1, err
    assert err.startswith("error: output.max_bytes = 2e9: the run would save about 7.2 GB (3001 saved steps "
                          "(output.save_every) x 20001 points (grid.n) x (1 + 6 species) x (1 + 1 "
                          "sensitivity.parameters) doubles"), err
    assert peak < 50e6 and not (tmp_path / "out" / "run.nc").exists()
    # Asked for, it is taken (prepared only: the run would write those gigabytes).
    cfg, _, model = api.prepare(mm.load_config(None, {"grid.n": 20001, "output.save_every": 1,
                                                      "output.max_bytes": 1e10}))
    assert results.model_output_bytes(model) == pytest.approx(7.2e9, rel=1e-2)


def test_the_summary_says_the_size(tmp_path, capsys):
    argv = ["run", "--out", str(tmp_path)] + [x for k, v in SMALL.items() for x in ("--set", "%s=%s" % (k, v))]
    assert cli.main([a.replace("False", "false") for a in argv]) == 0
    out = capsys.readouterr().out
    ds = results.read(tmp_path / "run.nc")
    size = ds.attrs["output_bytes_estimate"]
    assert size == numbers_bytes(ds)
    assert "saved output about %s (estimated before the run" % results.size_text(size) in out
