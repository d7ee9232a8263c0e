"""Sweeps on a cluster started by hand (`dask scheduler`, `dask worker` on
127.0.0.1) that loses its scheduler, runs that hang or fail, and clusters
that cannot be reached: no run is lost, none is recorded twice, the folder
resumes, and every refusal is one line with exit status 2."""
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed")

import movifront_model.reference  # noqa: E402
from movifront_model import load_config, run  # noqa: E402
from movifront_model.studies.sweep import Plan, parse_vary, summarise  # noqa: E402

CLI = "import sys; from movifront_model.cli import main; sys.exit(main(sys.argv[1:]))"
FAST = ["--set", "time.steps=400", "--set", "grid.n=61"]

# A property set that behaves as the reference one, except in workers
# started with MOVIFRONT_TEST_FAULT: "hang" makes the first run that loads it
# hang where no time limit can interrupt it; "raise" makes the first run of
# each worker process raise an error outside the model.
FAULTS = '''
import os as _os, time as _time
_fault = _os.environ.get("MOVIFRONT_TEST_FAULT", "")
if _fault == "hang":
    try:
        _os.close(_os.open(_os.environ["MOVIFRONT_TEST_MARK"], _os.O_CREAT | _os.O_EXCL))
    except FileExistsError:
        pass
    else:
        _time.sleep(600)
if _fault == "hang-in-batch":
    # Half a second into the sweep (runs go in batches by then), one run hangs
    # after its stepping, where no time limit can stop it; the marker names it.
    import movifront_model.studies.sweep.worker as _w
    _summary, _loaded = _w._summary, _time.monotonic()
    def _hang(ds):
        if _time.monotonic() - _loaded > 0.5:
            try:
                fd = _os.open(_os.environ["MOVIFRONT_TEST_MARK"], _os.O_CREAT | _os.O_EXCL | _os.O_WRONLY)
            except FileExistsError:
                pass
            else:
                _os.write(fd, ds.attrs["config"].encode())
                _os.close(fd)
                _time.sleep(600)
        return _summary(ds)
    if not getattr(_w._summary, "patched", False):
        _hang.patched = True
        _w._summary = _hang
if _fault == "raise":
    import movifront_model.studies.sweep.worker as _w
    _summary = _w._summary
    def _flaky(ds, _first=[True]):
        if _first[0]:
            _first[0] = False
            raise RuntimeError("a fault outside the model")
        return _summary(ds)
    _w._summary = _flaky
'''


class Cluster:
    """A scheduler and a `dask worker` process (with its nanny) on 127.0.0.1,
    each in a session of its own, killed at the end."""

    def __init__(self, folder, workers=2, env=None):
        self.file = str(folder / "scheduler.json")
        self.env = dict(os.environ, **(env or {}))
        self.procs = []
        if os.path.exists(self.file):
            os.remove(self.file)
        self.scheduler = self._start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                      "--scheduler-file", self.file])
        deadline = time.monotonic() + 30
        while not os.path.exists(self.file):
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        self._start(["worker", "--scheduler-file", self.file, "--host", "127.0.0.1", "--nworkers", str(workers),
                     "--nthreads", "1", "--no-dashboard", "--death-timeout", "15"])
        from distributed import Client

        with Client(scheduler_file=self.file, timeout=30) as c:
            c.wait_for_workers(workers, timeout=60)

    def _start(self, args):
        proc = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_" + args[0]] + args[1:],
                                env=self.env, start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def kill_scheduler(self):
        os.killpg(self.scheduler.pid, signal.SIGKILL)
        self.scheduler.wait(10)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(10)


@pytest.fixture
def cluster(tmp_path):
    made = []

    def start(**kw):
        c = Cluster(tmp_path, **kw)
        made.append(c)
        return c

    yield start
    for c in made:
        c.close()


def sweep_cli(args, timeout=120):
    t0 = time.monotonic()
    done = subprocess.run([sys.executable, "-c", CLI, "sweep"] + args, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr, time.monotonic() - t0


def sweep_file(out):
    import xarray as xr

    with xr.open_dataset(Path(out) / "sweep.nc", engine="h5netcdf") as ds:
        return ds.load()


def records(out):
    """{run id: its record's values and attributes} of a sweep's folder (a
    run done again has another task time, and another worker)."""
    from movifront_model.studies.sweep.collect import Store

    kept = Store(out, create=False).read()
    return {i: (kept[i].attrs, {k: v[1].tobytes() for k, v in kept[i].variables.items()}) for i in kept}


@pytest.mark.big
def test_a_lost_scheduler_leaves_runs_pending_and_the_rerun_does_each_once(tmp_path, cluster):
    out = tmp_path / "out"
    vary = ["--vary", "path.offset=-10:10:36", "--set", "time.steps=1500"]
    c = cluster()
    args = FAST + vary + ["--scheduler-file", c.file, "--out", str(out), "--no-figure", "--quiet",
                          "--connect-timeout", "3"]
    proc = subprocess.Popen([sys.executable, "-c", CLI, "sweep"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len(records(out)) < 6 if (out / "runs").exists() else True:
            assert time.monotonic() < deadline and proc.poll() is None, "the sweep ended before the kill"
            time.sleep(0.01)
        c.kill_scheduler()
        t0 = time.monotonic()
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 2, err
    assert time.monotonic() - t0 < 15
    lines = [l for l in err.splitlines() if l.startswith("error:")]
    assert len(lines) == 1 and "lost the connection to the Dask scheduler" in lines[0], err
    first = records(out)
    assert 6 <= len(first) < 36
    ds = sweep_file(out)
    assert set(ds["status"].values) <= {"ok", "pending"} and int((ds["status"] == "ok").sum()) == len(first)
    c.close()

    c = cluster()
    rc, _, err, _ = sweep_cli(FAST + vary + ["--scheduler-file", c.file, "--out", str(out), "--no-figure",
                                             "--quiet"])
    assert rc == 0, err
    second = records(out)
    assert len(second) == 36
    assert all(second[i] == record for i, record in first.items())  # the first runs were not run again
    ds = sweep_file(out)
    assert list(ds["status"].values) == ["ok"] * 36
    assert (ds["attempts"].values == 1).all()
    plan = Plan(load_config(None, [FAST[3], vary[3]]), [parse_vary(vary[1])])
    for i in range(0, 36, 5):
        serial = summarise(run(plan.config(i)))
        for name in ("final_front_radius", "final_time", "final_rim", "rim_ratio", "newton_iterations_total"):
            assert np.array_equal(ds[name].values[i], serial[name].values, equal_nan=True), (i, name)


def faulty_properties(tmp_path):
    path = tmp_path / "faulty_props.py"
    path.write_text(Path(movifront_model.reference.__file__).read_text() + FAULTS)
    return str(path)


@pytest.mark.big
def test_a_hung_run_times_out_and_frees_its_worker(tmp_path, cluster):
    props = faulty_properties(tmp_path)
    c = cluster(env={"MOVIFRONT_TEST_FAULT": "hang", "MOVIFRONT_TEST_MARK": str(tmp_path / "mark")})
    common = FAST + ["--set", "properties=%s" % json.dumps(props), "--scheduler-file", c.file, "--no-figure",
                     "--run-timeout", "1", "--log-every", "1"]
    rc, _, err, took = sweep_cli(common + ["--vary", "path.offset=-5:5:6", "--out", str(tmp_path / "a")])
    assert rc == 1, err
    ds = sweep_file(tmp_path / "a")
    status = list(ds["status"].values)
    assert status.count("timed-out") == 1 and status.count("ok") == 5, status
    assert "hung past its time limit" in err
    # In a log (stderr not a terminal) a line comes every --log-every seconds.
    assert sum(" runs (" in line and "running" in line for line in err.splitlines()) >= 2, err
    assert took < 40
    # The hung worker was restarted: a second sweep has both workers free.
    from distributed import Client

    with Client(scheduler_file=c.file, timeout=30) as client:
        client.wait_for_workers(2, timeout=30)
    rc, _, err, took = sweep_cli(common + ["--vary", "path.offset=-5:5:4", "--out", str(tmp_path / "b")])
    assert rc == 0, err


@pytest.mark.big
def test_a_run_hung_in_a_batch_is_the_one_timed_out(tmp_path, cluster):
    from movifront_model.compat import tomllib

    props = faulty_properties(tmp_path)
    c = cluster(env={"MOVIFRONT_TEST_FAULT": "hang-in-batch", "MOVIFRONT_TEST_MARK": str(tmp_path / "mark")})
    rc, _, err, took = sweep_cli(["--set", "time.steps=10", "--set", "grid.n=21", "--vary", "path.offset=-5:5:600",
                                  "--set", "properties=%s" % json.dumps(props), "--scheduler-file", c.file,
                                  "--no-figure", "--run-timeout", "1", "--out", str(tmp_path / "a")])
    assert rc == 1 and "timed-out 1" in err, err
    ds = sweep_file(tmp_path / "a")
    hung = tomllib.loads((tmp_path / "mark").read_text())["path"]["offset"]
    out = np.flatnonzero(ds["status"].values == "timed-out")
    assert list(ds["path.offset"].values[out]) == [hung]
    assert (ds["attempts"].values[ds["status"].values == "ok"] >= 1).all() and (ds["status"] == "ok").sum() == 599
    assert took < 40


# A 2 s limit against a run's own pace: under the sanitizers its set-up alone
# takes longer, so it runs in the ordinary legs only.
@pytest.mark.big
def test_a_run_past_its_time_limit_stops_with_its_results(tmp_path, cluster):
    c = cluster(workers=1)
    rc, _, err, took = sweep_cli(["--set", "time.steps=100000", "--set", "grid.n=61", "--vary", "path.offset=0,1", "--run-timeout", "2",
                                  "--scheduler-file", c.file, "--out", str(tmp_path / "a"), "--no-figure"])
    assert rc == 1 and "timed-out 2" in err, err
    ds = sweep_file(tmp_path / "a")
    assert (ds["steps_done"].values > 0).all() and (ds["steps_done"].values < 100000).all()
    assert took < 30


def test_retries_and_a_resume_that_retries_failed_runs(tmp_path, cluster):
    props = faulty_properties(tmp_path)
    vary = ["--vary", "path.offset=-5:5:8", "--set", "properties=%s" % json.dumps(props)]
    out = ["--out", str(tmp_path / "out")]
    c = cluster(env={"MOVIFRONT_TEST_FAULT": "raise"})
    base = FAST + vary + ["--scheduler-file", c.file, "--no-figure", "--quiet"]
    rc, _, err, _ = sweep_cli(base + out)  # the first run of each worker fails
    assert rc == 1 and "error 2" in err, err
    c.close()
    c = cluster(env={"MOVIFRONT_TEST_FAULT": "raise"})
    base = FAST + vary + ["--scheduler-file", c.file, "--no-figure", "--quiet"]
    rc, _, err, _ = sweep_cli(base + ["--out", str(tmp_path / "retried"), "--retries", "2"])
    assert rc == 0, err
    rc, _, err, _ = sweep_cli(base + out)  # a plain resume keeps the errors
    assert rc == 1 and "error 2" in err, err
    rc, _, err, _ = sweep_cli(base + out + ["--retry-failed"])
    assert rc == 0, err
    assert list(sweep_file(tmp_path / "out")["status"].values) == ["ok"] * 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("where, message", [
    (["--scheduler-file", "{tmp}/none.json"], "does not exist"),
    (["--scheduler-file", "{tmp}/bad.json"], "cannot be read"),
    (["--scheduler", "tcp://127.0.0.1:{port}"], "cannot reach the Dask scheduler"),
    (["--scheduler", "tls://127.0.0.1:{port}"], "is a TLS address: give --tls-ca-file"),
    (["--scheduler", "tls://127.0.0.1:{port}", "--tls-ca-file", "{tmp}/ca.pem"], "--tls-ca-file"),
], ids=["no-scheduler-file", "bad-scheduler-file", "no-answer", "tls-without-settings", "tls-file-missing"])
def test_an_unreachable_cluster_is_one_line_and_exit_2(tmp_path, where, message):
    (tmp_path / "bad.json").write_text("{not json")
    where = [w.format(tmp=tmp_path, port=free_port()) for w in where]
    rc, out, err, took = sweep_cli(FAST + ["--vary", "path.offset=0,1", "--out", str(tmp_path / "o"),
                                           "--connect-timeout", "2"] + where, timeout=60)
    assert rc == 2, err
    assert err.count("\n") == 1 and err.startswith("error: ") and message in err, err
    assert took < 20


@pytest.mark.parametrize("answer, error", [
    ({":version": "0.0.1"}, "has movifront 0.0.1, this client"),
    ({}, r"has movifront \(unknown\)"),  # a worker of a version without the check
], ids=["other-version", "older-worker"])
def test_a_worker_of_another_version_stops_the_sweep(answer, error):
    from movifront_model.errors import ClusterError
    from movifront_model.studies.sweep import driver

    class Client:
        def run(self, check, modules):
            return {"tcp://127.0.0.1:1": dict(answer)}

    with pytest.raises(ClusterError, match=error):
        driver._check_workers(Client(), set())
