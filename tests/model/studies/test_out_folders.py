"""Output folders: one holding an earlier result (a run's, a fit's, a
sweep's) is refused in one line with status 2 and left as it was; --force
(overwrite=True) replaces that result as a whole, so no file of it stays
beside the new one, and leaves the user's own files; a run resumed in its
folder and a sweep resumed in its own need no --force."""
import pathlib

import pytest

import movifront_model
from movifront_model import OutputError
from movifront_model.cli import main
from movifront_model.output import folder

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit"
SMALL = ["--set", "grid.n=15", "--set", "time.steps=12", "--set", "output.save_every=5"]
RUN = ["run"] + SMALL
FIT = ["fit", str(EXAMPLES / "start.toml"), "--data", str(EXAMPLES / "profile_rate.csv"),
       "--fit", "path.cooling_rate_K_per_day", "--spot", "3"]
# Sweeps whose every sampled value is refused by the config: each run is
# recorded as invalid without a cluster, and the sweep ends with status 1.
SWEEP_A = ["sweep", "--vary", "main.D0=normal:-1:0.001", "--samples", "2", "--quiet"]
SWEEP_B = ["sweep", "--vary", "main.D0=normal:-2:0.001", "--samples", "2", "--quiet"]

# name: (argv, status, its files with figures, the option for none, its files without)
COMMANDS = {
    "run": (RUN, 0, {"run.nc", "front.png", "profiles.png", "sensitivity.png"}, "--no-plots", {"run.nc"}),
    "fit": (FIT, 0, {"fit.json", "fitted.toml", "fit.png"}, "--no-plots", {"fit.json", "fitted.toml"}),
    "sweep-a": (SWEEP_A, 1, {"sweep.nc", "runs"}, "--no-figure", {"sweep.nc", "runs"}),
    "sweep-b": (SWEEP_B, 1, {"sweep.nc", "runs"}, "--no-figure", {"sweep.nc", "runs"}),
}


def contents(out):
    return {p.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("first, second", [("run", "run"), ("fit", "fit"), ("sweep-a", "sweep-b"),
                                           ("run", "fit"), ("fit", "sweep-a"), ("sweep-a", "run")])
def test_an_earlier_result_is_refused_unless_forced_and_then_replaced_whole(tmp_path, capsys, first, second):
    out = tmp_path / "out"
    argv, status, files, _, _ = COMMANDS[first]
    assert main(argv + ["--out", str(out)]) == status
    assert {p.name for p in out.iterdir()} == files
    (out / "notes.txt").write_text("the user's own file\n")
    before = contents(out)
    capsys.readouterr()
    argv, status, _, bare, bare_files = COMMANDS[second]
    assert main(argv + ["--out", str(out), bare]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    found = [n for n in folder.RESULT_FILES if n in files]
    what = "an earlier result (%s)" % ", ".join(found)
    if {first, second} == {"sweep-a", "sweep-b"}:
        what = "results of another sweep (run 0 has another config or other values)"
    assert err == ["error: output folder %s holds %s; give --force (overwrite=True from Python) to replace %s, or "
                   "another folder" % (out, what, "them" if "another sweep" in what else "it")]
    assert contents(out) == before
    assert main(argv + ["--out", str(out), bare, "--force"]) == status
    # Nothing of the first result is left: not a figure the second did not draw, nor a record of another sweep.
    assert {p.name for p in out.iterdir()} == bare_files | {"notes.txt"}
    assert (out / "notes.txt").read_text() == "the user's own file\n"
    if "runs" in bare_files:
        assert [p.name for p in (out / "runs").iterdir()] == ["part-000000.npz"]


def test_the_python_functions_refuse_and_replace_alike(tmp_path):
    out = tmp_path / "out"
    cfg = {"grid.n": 15, "time.steps": 12}
    movifront_model.run(cfg, out=out, plots=True)
    with pytest.raises(OutputError, match="holds an earlier result .*give --force .overwrite=True") as info:
        movifront_model.run(cfg, out=out, plots=False)
    assert info.value.exit_status == 2
    movifront_model.run(cfg, out=out, plots=False, overwrite=True)
    assert [p.name for p in out.iterdir()] == ["run.nc"]
    start, data = EXAMPLES / "start.toml", EXAMPLES / "profile_rate.csv"
    with pytest.raises(OutputError, match=r"holds an earlier result \(run.nc\)"):
        movifront_model.fit(start, data, ["path.cooling_rate_K_per_day"], out=out)
    movifront_model.fit(start, data, ["path.cooling_rate_K_per_day"], out=out, plots=False, overwrite=True)
    assert sorted(p.name for p in out.iterdir()) == ["fit.json", "fitted.toml"]


def test_a_stopped_run_resumes_in_its_folder_without_force_and_leaves_no_stale_figure(tmp_path, capsys):
    out = tmp_path / "out"

    def stop_at_six(k, steps, t, Xs):
        if k == 6:
            raise KeyboardInterrupt

    with pytest.raises(movifront_model.Interrupted):
        movifront_model.run({"grid.n": 15, "time.steps": 12}, out=out, plots=True, progress=stop_at_six)
    assert {p.name for p in out.iterdir()} == {"run.nc", "front.png", "profiles.png", "sensitivity.png",
                                                "checkpoint.npz"}
    # A fresh run there is refused, and told how the stopped one continues.
    assert main(RUN + ["--out", str(out)]) == 2
    assert capsys.readouterr().err.strip().endswith("; its checkpoint continues with movifront-model run --resume %s"
                                                    % out)
    assert main(["run", "--resume", str(out), "--no-plots"]) == 0
    assert [p.name for p in out.iterdir()] == ["run.nc"]
    assert movifront_model.output.results.read(out / "run.nc").attrs["status"] == "ok"


def test_a_sweep_resumes_in_its_own_folder_and_refuses_another_sweeps_summary(tmp_path, capsys):
    out = tmp_path / "out"
    assert main(SWEEP_A + ["--out", str(out)]) == 1
    records = contents(out / "runs")
    (out / "sweep.png").write_bytes(b"a figure of the sweep so far")
    # The same sweep again resumes: its records stay, and a figure it does not redraw goes.
    assert main(SWEEP_A + ["--out", str(out), "--no-figure"]) == 1
    assert contents(out / "runs") == records and not (out / "sweep.png").exists()
    # Another sweep's summary, its records gone, is still another sweep's result.
    for p in (out / "runs").iterdir():
        p.unlink()
    capsys.readouterr()
    assert main(SWEEP_B + ["--out", str(out)]) == 2
    assert "output folder %s holds an earlier result (sweep.nc)" % out in capsys.readouterr().err
    assert main(SWEEP_A + ["--out", str(out)]) == 1
