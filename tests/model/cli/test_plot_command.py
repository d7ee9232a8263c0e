"""movifront-model plot RUN: a run's figures drawn again from its run.nc,
the same figures run draws, and its refusals; the console script's entry."""
import subprocess
import sys

import pytest

from movifront_model import cli

SMALL = ["--set", "grid.n=15", "--set", "time.steps=12", "--set", "output.save_every=5"]
FIGURES = ["front.png", "profiles.png", "sensitivity.png"]


@pytest.fixture(scope="module")
def bare_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("run")
    assert cli.main(["run", "--no-plots", "--out", str(out)] + SMALL) == 0
    assert sorted(p.name for p in out.iterdir()) == ["run.nc"]
    return out


@pytest.mark.parametrize("where", ["folder", "file", "elsewhere"])
def test_plot_draws_the_figures_of_a_run(bare_run, tmp_path, capsys, where):
    capsys.readouterr()
    if where == "folder":
        argv, into = ["plot", str(bare_run)], bare_run
    elif where == "file":
        argv, into = ["plot", str(bare_run / "run.nc")], bare_run
    else:
        into = tmp_path / "figures"
        argv = ["plot", str(bare_run), "--out", str(into)]
    assert cli.main(argv) == 0
    assert capsys.readouterr().out == "wrote %s in %s\n" % (", ".join(FIGURES), into)
    assert sorted(p.name for p in into.glob("*.png")) == FIGURES
    for name in FIGURES:
        assert (into / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_draws_what_run_draws(bare_run, tmp_path):
    drawn = tmp_path / "drawn"
    assert cli.main(["run", "--out", str(drawn)] + SMALL) == 0
    again = tmp_path / "again"
    assert cli.main(["plot", str(drawn), "--out", str(again)]) == 0
    # The same figures from the Dataset a run holds and from its file read back.
    for name in FIGURES:
        assert (drawn / name).read_bytes() == (again / name).read_bytes(), name


@pytest.mark.parametrize("setup, message", [
    ("empty", "no run.nc there"),
    ("missing", "no run.nc there"),
    ("not-netcdf", "not a run's netCDF file"),
    ("not-a-run", "not a run's results (no variable"),
])
def test_plot_refuses_with_one_line(tmp_path, capsys, setup, message):
    target = tmp_path / "run"
    if setup == "empty":
        target.mkdir()
    elif setup == "not-netcdf":
        target.mkdir()
        (target / "run.nc").write_text("no netCDF here")
    elif setup == "not-a-run":
        import xarray as xr
        target.mkdir()
        xr.Dataset({"x": ("n", [1.0, 2.0])}).to_netcdf(target / "run.nc", engine="h5netcdf")
    assert cli.main(["plot", str(target)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: ") and err.count("\n") == 1 and message in err


def test_the_console_entry_exits_with_the_command_status(tmp_path):
    code = "import sys; from movifront_model.cli import entry; sys.argv = ['movifront-model'] + sys.argv[1:]; " \
           "sys.exit(entry())"
    ok = subprocess.run([sys.executable, "-c", code, "config"], capture_output=True, text=True)
    assert ok.returncode == 0 and "[grid]" in ok.stdout
    refused = subprocess.run([sys.executable, "-c", code, "plot", str(tmp_path)], capture_output=True, text=True)
    assert refused.returncode == 2 and refused.stderr.startswith("error: ")
