"""The movifront-model command: what it prints and writes, its exit statuses."""
import io
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

import pytest

from model_support import interrupting_bar
from movifront_model import cli, load_config
from movifront_model.output import results
from movifront_model.output.progress import ProgressBar

SMALL = ["--set", "grid.n=15", "--set", "time.steps=12", "--set", "output.save_every=5"]


def test_config_prints_the_complete_config_as_toml(capsys, tmp_path):
    assert cli.main(["config"]) == 0
    assert load_config(tomllib.loads(capsys.readouterr().out)) == load_config()
    assert cli.main(["config", "--set", "grid.n=41", "--set", "grid.law=power"]) == 0
    text = capsys.readouterr().out
    (tmp_path / "run.toml").write_text(text)
    assert load_config(tmp_path / "run.toml") == load_config(None, {"grid.n": 41, "grid.law": "power"})


def test_run_writes_run_nc_the_figures_and_a_summary(tmp_path, capsys):
    out = tmp_path / "res"
    assert cli.main(["run"] + SMALL + ["--out", str(out)]) == 0
    stdout = capsys.readouterr().out
    assert "final front" in stdout and "Newton iterations per step" in stdout
    assert "d Xs_final / d path.offset" in stdout and "wrote run.nc, front.png, profiles.png, sensitivity.png" in stdout
    ds = results.read(out / "run.nc")
    assert ds.sizes["time"] == 13 and list(ds["saved_step"].values) == [0, 5, 10, 12]
    assert ds.attrs["command_line"].startswith("movifront-model run --set grid.n=15")
    assert sorted(p.name for p in out.glob("*.png")) == ["front.png", "profiles.png", "sensitivity.png"]


@pytest.mark.parametrize("extra", [["--no-plots"], ["--set", "output.plots=false"]])
def test_without_plots_only_run_nc(tmp_path, extra):
    assert cli.main(["run"] + SMALL + ["--out", str(tmp_path)] + extra) == 0
    assert [p.name for p in tmp_path.iterdir()] == ["run.nc"]


@pytest.mark.parametrize("argv, status, message", [
    (["run", "--set", 'path.points=[[0, 1100], [1, 1100], [3, 1250]]', "--set", "time.steps=100"], 3,
     "health check peclet at step 1"),
    # A shrinking cell whose closing the trace species do not survive: long
    # steps turn them negative before the shell closes.
    (["run", "--set", "geometry.seed_radius=100", "--set", "geometry.cell_radius=120",
      "--set", "geometry.cell_loss=0.9", "--set", "time.steps=100"], 3, "health check boundary_rows at step 73"),
    (["run", "--set", "geometry.seed_radius=100", "--set", "geometry.cell_radius=120",
      "--set", "geometry.cell_loss=0.9", "--set", "time.steps=100", "--set", "health.boundary_rows=warn",
      "--set", "health.negative=warn"], 4, "the shell closed"),
])
def test_a_stopped_run_exits_with_its_status_and_writes_what_it_has(tmp_path, capsys, argv, status, message):
    assert cli.main(argv + ["--set", "grid.n=21", "--out", str(tmp_path), "--no-plots"]) == status
    err = capsys.readouterr().err
    assert "results so far written to" in err and ("error: " + message) in err
    assert "Traceback" not in err
    assert results.read(tmp_path / "run.nc").attrs["status"] != "ok"
    # Resuming lets a failed check past; a physics event would end the resumed run at once.
    assert ("--resume" in err) == (status == 3)


def test_ctrl_c_exits_130_after_writing_the_steps_so_far(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr("movifront_model.cli.run.ProgressBar", interrupting_bar(2))
    assert cli.main(["run"] + SMALL + ["--out", str(tmp_path)]) == 130
    assert "error: interrupted after step 2 of 12" in capsys.readouterr().err
    ds = results.read(tmp_path / "run.nc")
    assert ds.attrs["status"] == "interrupted" and ds.sizes["time"] == 3


def test_bad_out_is_refused_before_the_run(tmp_path, capsys):
    (tmp_path / "f").write_text("")
    assert cli.main(["run"] + SMALL + ["--out", str(tmp_path / "f" / "out")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: output folder") and err.count("\n") == 1


def test_usage_errors_exit_2(capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(["frobnicate"])
    assert exc.value.code == 2
    assert "invalid choice" in capsys.readouterr().err


class Tty(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_on_a_terminal_only():
    quiet, shown = io.StringIO(), Tty()
    ProgressBar(quiet)(5, 10, 86400.0, 3.0)
    bar = ProgressBar(shown, width=10)
    bar(5, 10, 86400.0, 3.0)
    bar.close()
    assert quiet.getvalue() == ""
    assert shown.getvalue() == "\r[#####-----]  50%  step 5/10  t = 1.000 d  Xs = 3.000 um\n"
