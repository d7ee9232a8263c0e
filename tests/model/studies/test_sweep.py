"""Sweeps and ensembles on a local Dask cluster of two worker processes.

The runs are tiny (21 nodes, about 20 steps); one cluster serves the whole
module, and a test that kills a worker leaves it to the nanny to restart.
"""
import argparse
import hashlib
import os
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="sweeps need the sweep extra (dask.distributed)")
xr = pytest.importorskip("xarray")

from movifront_model import load_config, run  # noqa: E402
from movifront_model.errors import ConfigError, PropertySetError  # noqa: E402
from movifront_model.cli import sweep as sweep_command  # noqa: E402
from movifront_model.studies.sweep import Plan, execute, parse_vary, save_record, summarise, sweep  # noqa: E402
from movifront_model.studies.sweep.collect import Store  # noqa: E402

# A grid this coarse sits at the cell Peclet bound of the slowest species:
# the geometry checks warn instead of stopping the runs a sweep is made of.
TINY = {"grid.n": 21, "time.steps": 20, "health.peclet": "warn", "health.boundary_rows": "warn"}
#: Two fields to sweep over and a value of each that keeps the run valid.
KEY_A, VALUES_A = "path.offset", [-10.0, 0.0]
KEY_B, VALUES_B = "main.D0", None  # filled from the default config below
#: A field whose small value makes a run stop after it started.
FAILING = ("solver.maxiter", 1)

SUMMARY = ("final_time", "final_temperature", "final_front_radius", "final_cell_radius",
           "steps_done", "newton_iterations_total", "final_rim", "rim_ratio")


@pytest.fixture(scope="module")
def base():
    return load_config(TINY)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


@pytest.fixture
def full_cluster(client):
    """The shared cluster with both workers up (a test before may have killed one)."""
    client.wait_for_workers(2, timeout=60)
    return client


def d0_values(base):
    d0 = base[KEY_B]
    return [d0, 2.0 * d0]


def same(a, b):
    """Bit for bit, NaN where NaN."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype == object or b.dtype == object:
        return a.tolist() == b.tolist()
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def assert_matches_serial(ds, plan, profiles=False):
    for i in range(len(plan)):
        serial = run(plan.config(i))
        expected = summarise(serial)
        got = ds.isel(run=i)
        for name in SUMMARY:
            assert same(got[name].values, expected[name].values), (i, name)
        if profiles:
            for name in ("front_radius", "cell_radius", "rim", "main", "trace"):
                n = serial[name].shape
                assert same(got[name].values[tuple(slice(0, s) for s in n)], serial[name].values), (i, name)


# ---------------------------------------------------------------------------
# What varies
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("item, values", [
    ("k=-10:10:5", [-10, -5, 0, 5, 10]),
    ("k=0:1:3", [0.0, 0.5, 1.0]),
    ("k=1:100:3:log", [1.0, 10.0, 100.0]),
    ("k=0.5,1,2", [0.5, 1, 2]),
    ("k=[1, 2],[3, 4]", [[1, 2], [3, 4]]),
    ("k=ends,power", ["ends", "power"]),
    ("k=7", [7]),
])
def test_grid_values(item, values):
    axis = parse_vary(item)
    assert axis.key == "k" and not axis.random
    assert axis.values == pytest.approx(values) if isinstance(values[0], float) else axis.values == values


@pytest.mark.parametrize("item, message", [
    ("path.offset", "expected KEY=VALUES"),
    ("k=1:2", "a range is lo:hi:count"),
    ("k=1:2:0", "count must be a whole number >= 1"),
    ("k=1:2:2.5", "count must be a whole number >= 1"),
    ("k=0:2:3:log", "a log range needs lo > 0"),
    ("k=a:2:3", "lo must be a number"),
    ("k=normal:1", "normal takes mean and sd"),
    ("k=normal:1:0", "normal needs sd > 0"),
    ("k=lognormal:-1:0.1", "lognormal needs median > 0"),
    ("k=uniform:2:1", "uniform needs low < high"),
])
def test_bad_values_name_the_field_and_the_rule(item, message):
    with pytest.raises(ConfigError, match="^(vary|--vary)") as exc:
        parse_vary(item)
    assert message in str(exc.value)


@pytest.mark.parametrize("axes, kw, message", [
    (["grid.nn=21,31"], {}, "vary grid.nn: no such config field (did you mean grid.n?)"),
    (["grid.n=21,31", "grid.n=41"], {}, "vary grid.n: given twice"),
    (["main.D0=lognormal:1e-19:0.2"], {}, "a distribution needs --samples N"),
    (["grid.n=21,31"], {"samples": 4}, "no field has a distribution"),
    (["main.D0=lognormal:1e-19:0.2"], {"samples": 0}, "samples: must be a whole number >= 1"),
    ([], {}, "at least one --vary"),
    (["grid.n=21,1"], {}, "grid.n"),
])
def test_plan_refuses_before_anything_runs(base, axes, kw, message):
    with pytest.raises(ConfigError) as exc:
        Plan(base, [parse_vary(a) for a in axes], **kw)
    assert message in str(exc.value)


def test_a_node_of_a_node_path_is_varied_like_a_field():
    nodes = load_config({"path.kind": "nodes", "path.nodes": [[0.0, 1100.0], [5.0, 1050.0], [10.0, 1000.0]]})
    plan = Plan(nodes, [parse_vary("path.node.1.T=1040,1060")])
    assert [plan.config(i)["path.nodes"][1] for i in range(len(plan))] == [[5.0, 1040.0], [5.0, 1060.0]]
    with pytest.raises(ConfigError, match=r"^vary path\.node\.1\.T: node keys need path\.kind = \"nodes\""):
        Plan(load_config(), [parse_vary("path.node.1.T=1040,1060")])


def test_one_seed_fixes_the_ensemble(base):
    axes = [parse_vary("%s=%s" % (KEY_A, ",".join(map(str, VALUES_A)))),
            parse_vary("main.D0=lognormal:%r:0.3" % base["main.D0"]),
            parse_vary("grid.power=uniform:1:3")]
    one = Plan(base, axes, samples=5, seed=11)
    again = Plan(base, axes, samples=5, seed=11)
    other = Plan(base, axes, samples=5, seed=12)
    assert one.values == again.values and one.values != other.values
    assert len(one) == 10 and one.sample == [0, 1, 2, 3, 4] * 2
    # Sample s takes the same draw at every grid point.
    first, second = one.values[:5], one.values[5:]
    assert [v["main.D0"] for v in first] == [v["main.D0"] for v in second]
    assert {v[KEY_A] for v in first} == {VALUES_A[0]} and {v[KEY_A] for v in second} == {VALUES_A[1]}
    assert all(v["main.D0"] > 0 and 1 <= v["grid.power"] < 3 for v in one.values)


# ---------------------------------------------------------------------------
# Runs on the cluster
# ---------------------------------------------------------------------------

def test_a_grid_gives_the_serial_results_bit_for_bit(full_cluster, base, tmp_path):
    vary = ["%s=%s" % (KEY_A, ",".join(map(repr, VALUES_A))),
            "%s=%s" % (KEY_B, ",".join(map(repr, d0_values(base))))]
    ds = sweep(base, vary, client=full_cluster, out=tmp_path, profiles=True)
    plan = Plan(base, [parse_vary(v) for v in vary])
    assert list(ds["status"].values) == ["ok"] * 4 and list(ds["attempts"].values) == [1] * 4
    assert_matches_serial(ds, plan, profiles=True)
    # The file holds the same, and the grid form puts the runs on the two keys.
    back = xr.open_dataset(tmp_path / "sweep.nc", engine="h5netcdf")
    grid = xr.open_dataset(tmp_path / "sweep.nc", group="grid", engine="h5netcdf")
    assert same(back["final_front_radius"].values, ds["final_front_radius"].values)
    assert grid["final_front_radius"].dims == (KEY_A, KEY_B)
    for i, v in enumerate(plan.values):
        cell = grid["final_front_radius"].sel({KEY_A: v[KEY_A], KEY_B: v[KEY_B]})
        assert float(cell) == float(ds["final_front_radius"][i])
    back.close()
    grid.close()
    assert (tmp_path / "sweep.png").stat().st_size > 0


KILLER = '''
import os
import signal

from movifront_model import reference as _ref
from movifront_model.reference import *  # noqa: F401,F403

SPECIES = _ref.SPECIES


def Kdd(Thj):
    """The reference law; the first worker to call it dies on the spot."""
    try:
        from distributed import get_worker
        get_worker()
        fd = os.open(%r, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except Exception:
        return _ref.Kdd(Thj)
    os.close(fd)
    os.kill(os.getpid(), signal.SIGKILL)
'''


def test_a_killed_worker_costs_no_run(full_cluster, base, tmp_path):
    props = tmp_path / "killer.py"
    props.write_text(KILLER % str(tmp_path / "killed"))
    cfg = base.replace({"properties": str(props)})
    vary = ["%s=-10:10:6" % KEY_A]
    ds = sweep(cfg, vary, client=full_cluster, out=tmp_path / "out")
    assert (tmp_path / "killed").exists()
    assert list(ds["run"].values) == list(range(6))
    assert list(ds["status"].values) == ["ok"] * 6
    kept = Store(tmp_path / "out", create=False).read()
    assert sorted(kept) == list(range(6)) and len(kept.current()) == 1  # each run once, in one shard
    assert [p.name[:5] for p in (tmp_path / "out" / "runs").iterdir()] == ["part-"]
    assert sorted(ds["attempts"].values) == [1] * 5 + [2]
    # The killer set is the reference set: the results are those of a serial run with it.
    assert_matches_serial(ds, Plan(base, [parse_vary(v) for v in vary]))


ONCE = '''
import os
import time

import movifront_model.studies.sweep.worker as _worker
from movifront_model.reference import *  # noqa: F401,F403

# Once, in a worker some way into the sweep (inside a batch of runs), a run's
# summary raises an error outside the model.
_summary, _loaded = _worker._summary, time.monotonic()


def _once(ds):
    if time.monotonic() - _loaded > %r:
        try:
            os.close(os.open(%r, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            pass
        else:
            raise RuntimeError("a fault outside the model")
    return _summary(ds)


if not getattr(_worker._summary, "patched", False):
    _once.patched = True
    _worker._summary = _once
'''


def test_a_batch_that_raises_runs_again_one_by_one(full_cluster, base, tmp_path):
    props = tmp_path / "once.py"
    props.write_text(ONCE % (0.5, str(tmp_path / "raised")))
    cfg = base.replace({"properties": str(props), "time.steps": 10})
    vary = ["%s=-10:10:600" % KEY_A]
    ds = sweep(cfg, vary, client=full_cluster, out=tmp_path / "out")
    assert (tmp_path / "raised").exists()
    assert list(ds["status"].values) == ["ok"] * 600
    again = np.flatnonzero(ds["attempts"].values > 1)
    assert len(again) > 1 and (ds["attempts"].values <= 2).all()   # a whole batch started again
    assert len(Store(tmp_path / "out", create=False).read()) == 600
    plan = Plan(base.replace({"time.steps": 10}), [parse_vary(v) for v in vary])
    for i in list(again[:2]) + [0, 599]:
        expected = summarise(run(plan.config(int(i))))
        for name in SUMMARY:
            assert same(ds[name].values[i], expected[name].values), (i, name)


def test_an_interrupted_sweep_resumes_without_rerunning(full_cluster, base, tmp_path):
    vary = ["%s=-10:10:6" % KEY_A]
    first = []

    def stop_after_two(done, total, run_id, record):
        first.append(run_id)
        if len(first) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        sweep(base, vary, client=full_cluster, out=tmp_path, progress=stop_after_two)
    saved = xr.load_dataset(tmp_path / "sweep.nc", engine="h5netcdf")
    assert saved.attrs["runs_pending"] == 4 and sorted(np.flatnonzero(saved["status"].values == "ok")) == sorted(first)
    again = []
    ds = sweep(base, vary, client=full_cluster, out=tmp_path,
               progress=lambda done, total, run_id, record: again.append(run_id))
    assert not set(first) & set(again) and sorted(first + again) == list(range(6))
    assert list(ds["status"].values) == ["ok"] * 6
    assert_matches_serial(ds, Plan(base, [parse_vary(v) for v in vary]))


def test_a_failing_run_is_recorded_and_the_sweep_goes_on(full_cluster, tmp_path, capsys):
    key, bad = FAILING
    good = load_config()[key]
    sets = [a for k, v in TINY.items() for a in ("--set", "%s=%r" % (k, v))]
    status, out, err = sweep_cli(["--vary", "%s=%r,%r" % (key, bad, good)] + sets
                                 + ["--scheduler", full_cluster.scheduler.address,
                                    "--out", str(tmp_path), "--quiet", "--no-figure"], capsys)
    ds = xr.load_dataset(tmp_path / "sweep.nc", engine="h5netcdf")
    assert list(ds["status"].values) == ["newton", "ok"] and ds["message"].values[1] == ""
    assert "converge" in ds["message"].values[0]
    assert int(ds["steps_done"][0]) < TINY["time.steps"] == int(ds["steps_done"][1])
    assert status == 1 and "2 runs, 1 ok" in out
    assert err == "error: 1 of 2 runs did not end ok (newton 1); see status and message in %s\n" % (
        tmp_path / "sweep.nc")


def test_profiles_of_different_grids_stack_padded(full_cluster, base):
    vary = ["grid.n=21,25"]
    ds = sweep(base, vary, client=full_cluster, profiles=True)
    assert ds["main"].dims == ("run", "saved_index", "node_index") and ds.sizes["node_index"] == 25
    assert np.isnan(ds["main"].values[0, :, 21:]).all() and not np.isnan(ds["main"].values[1]).any()
    assert_matches_serial(ds, Plan(base, [parse_vary(v) for v in vary]), profiles=True)


def test_a_monte_carlo_ensemble_is_the_same_on_one_and_two_workers(full_cluster, base, tmp_path):
    vary = ["main.D0=lognormal:%r:0.2" % base["main.D0"], "%s=normal:0:3" % KEY_A]
    two = sweep(base, vary, samples=4, seed=3, client=full_cluster)
    one = sweep(base, vary, samples=4, seed=3, workers=1)
    assert set(two["worker"].values) != set(one["worker"].values)
    for name in SUMMARY + ("main.D0", KEY_A, "status"):
        assert same(one[name].values, two[name].values), name


def test_a_shipped_property_file_needs_no_copy_on_the_worker(full_cluster, base, tmp_path):
    from movifront_model import reference

    data = Path(reference.__file__).read_bytes()
    nowhere = str(tmp_path / "gone" / "props.py")
    cfg = base.replace({"properties": reference.__file__}).to_dict()
    cfg["properties"] = nowhere
    shipped = {"properties": ("props.py", hashlib.sha256(data).hexdigest(), data)}
    record = full_cluster.submit(execute, 0, cfg, shipped, pure=False).result()
    assert record.attrs["status"] == "ok", record.attrs["message"]
    assert not os.path.exists(nowhere)
    assert same(record["final_front_radius"].values, summarise(run(base))["final_front_radius"].values)


def test_a_property_module_a_worker_lacks_stops_the_sweep_naming_both(full_cluster, base, tmp_path,
                                                                    monkeypatch):
    from movifront_model import reference

    (tmp_path / "only_on_the_client.py").write_bytes(Path(reference.__file__).read_bytes())
    monkeypatch.syspath_prepend(str(tmp_path))
    cfg = base.replace({"properties": "only_on_the_client"})
    with pytest.raises(PropertySetError) as exc:
        sweep(cfg, ["%s=0,1" % KEY_A], client=full_cluster)
    assert "only_on_the_client" in str(exc.value) and "worker tcp://" in str(exc.value)


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------

def sweep_cli(argv, capsys):
    parser = argparse.ArgumentParser()
    sweep_command.add_arguments(parser)
    status = sweep_command.main(parser.parse_args(argv))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("where", ["--scheduler", "--scheduler-file"])
def test_the_command_runs_on_a_given_scheduler_and_writes_the_maps(full_cluster, tmp_path, capsys,
                                                                  monkeypatch, where):
    from movifront_model import reference

    address = full_cluster.scheduler.address
    if where == "--scheduler-file":
        address = str(tmp_path / "scheduler.json")
        Path(address).write_text('{"address": "%s"}' % full_cluster.scheduler.address)

    # The [sweep] table of the config file, and a property file named from its folder.
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "props.py").write_bytes(Path(reference.__file__).read_bytes())
    config = tmp_path / "conf" / "sweep.toml"
    config.write_text('properties = "props.py"\n[grid]\nn = 21\n[time]\nsteps = 20\n\n'
                      '[sweep]\nvary = {"%s" = [-10.0, 0.0]}\n' % KEY_A)
    monkeypatch.chdir(tmp_path)
    status, out, err = sweep_cli([str(config), "--vary", "%s=0.8e-3,1e-3" % KEY_B,
                                  where, address, "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert status == 0, err
    assert "4 runs, 4 ok; wrote %s" % (tmp_path / "out" / "sweep.nc") in out
    grid = xr.load_dataset(tmp_path / "out" / "sweep.nc", group="grid", engine="h5netcdf")
    assert grid["rim_ratio"].dims[:2] == (KEY_A, KEY_B) and grid["status"].shape == (2, 2)
    assert 'properties = "%s"' % (tmp_path / "conf" / "props.py") in grid.attrs["config"]
    assert (tmp_path / "out" / "sweep.png").exists()


@pytest.mark.parametrize("setup, argv, message", [
    ("no-dask", ["--vary", "%s=0,1" % KEY_A], "pip install 'movifront[sweep]'"),
    ("file-as-out", ["--vary", "%s=0,1" % KEY_A], "is not writable"),
    ("other-sweep", ["--vary", "%s=0,1" % KEY_A], "holds results of another sweep"),
    (None, ["--vary", "%s=0:1" % KEY_A], "a range is lo:hi:count"),
    (None, ["--vary", "nosuch.key=0,1"], "no such config field"),
    (None, ["--vary", "grid.n=21,1"], "grid.n"),
    (None, ["--vary", "path.offset=0,1", "--vary", "grid.n=21,1"], "grid.n"),
    ("other-sweep", ["--vary", "grid.n=21,1", "--force"], "grid.n"),
])
def test_the_command_refuses_with_one_line(tmp_path, capsys, monkeypatch, setup, argv, message):
    out = tmp_path / "out"
    if setup == "no-dask":
        monkeypatch.setitem(__import__("sys").modules, "distributed", None)
    elif setup == "file-as-out":
        out.write_text("")
    elif setup == "other-sweep":
        (out / "runs").mkdir(parents=True)
        save_record(xr.Dataset(attrs={"identity": "another", "status": "ok"}),
                               out / "runs" / "run-000000.npz")
    status, _, err = sweep_cli(argv + ["--out", str(out), "--quiet", "--set", "time.steps=5"], capsys)
    assert status == 2
    assert err.startswith("error: ") and err.count("\n") == 1 and message in err
    if setup == "other-sweep":  # refused before the folder was touched, --force or not
        assert (out / "runs" / "run-000000.npz").exists()
