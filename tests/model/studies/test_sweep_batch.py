"""--cluster slurm|pbs: the workers are batch jobs submitted by dask-jobqueue,
here to stand-in sbatch/qsub commands that start each job at once on this
machine (on 127.0.0.1); the sweep runs on them and cancels them at its end."""
import os
import signal
import stat
import subprocess
import sys
import time

import pytest

pytest.importorskip("dask_jobqueue")

CLI = "import sys; from movifront_model.cli import main; sys.exit(main(sys.argv[1:]))"

SUBMIT = """#!/bin/bash
# Stands in for {name}: keeps a copy of the job script (the caller removes
# it once submitted, as a batch system's copy allows) and starts it now, in a
# session of its own.
cp "${{@: -1}}" "$FAKE_BATCH_DIR/job.$$.sh"
setsid bash "$FAKE_BATCH_DIR/job.$$.sh" > "$FAKE_BATCH_DIR/job.$$.log" 2>&1 < /dev/null &
echo $! >> "$FAKE_BATCH_DIR/jobs"
echo "{answer}"
"""

CANCEL = """#!/bin/bash
# Stands in for {name}: ends the jobs' sessions.
for id in "$@"; do kill -TERM -- "-${{id%%.*}}" 2>/dev/null; done
exit 0
"""


@pytest.fixture
def batch(tmp_path):
    """A folder of stand-in batch commands on PATH; every job still running
    at the end is killed."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("sbatch", SUBMIT.format(name="sbatch", answer="Submitted batch job $!")),
                       ("qsub", SUBMIT.format(name="qsub", answer="$!.stand-in")),
                       ("scancel", CANCEL.format(name="scancel")), ("qdel", CANCEL.format(name="qdel"))):
        path = bin_dir / name
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    env = dict(os.environ, PATH="%s%s%s" % (bin_dir, os.pathsep, os.environ["PATH"]),
               FAKE_BATCH_DIR=str(tmp_path))
    for system in ("SLURM", "PBS"):
        env["DASK_JOBQUEUE__%s__SCHEDULER_OPTIONS" % system] = '{"host": "127.0.0.1", "dashboard_address": ":0"}'
        env["DASK_JOBQUEUE__%s__WORKER_EXTRA_ARGS" % system] = '["--host", "127.0.0.1"]'
        env["DASK_JOBQUEUE__%s__PYTHON" % system] = sys.executable
    yield env
    for pid in jobs(tmp_path):
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def jobs(folder):
    path = folder / "jobs"
    return [int(line) for line in path.read_text().split()] if path.exists() else []


def alive(pid):
    try:
        os.killpg(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.parametrize("system", ["slurm", "pbs"])
def test_a_sweep_runs_on_batch_jobs_and_cancels_them(tmp_path, batch, system):
    args = ["sweep", "--set", "time.steps=400", "--set", "grid.n=61", "--vary", "path.offset=-5:5:6",
            "--cluster", system, "--workers", "2", "--out", str(tmp_path / "out"), "--no-figure", "--quiet"]
    done = subprocess.run([sys.executable, "-c", CLI] + args, env=batch, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "6 runs, 6 ok" in done.stdout
    started = jobs(tmp_path)
    assert len(started) == 2
    deadline = time.monotonic() + 30
    while any(alive(pid) for pid in started):
        assert time.monotonic() < deadline, "the sweep left its jobs running"
        time.sleep(0.2)


def test_a_batch_system_that_refuses_the_jobs_is_one_line(tmp_path, batch):
    (tmp_path / "bin" / "sbatch").write_text("#!/bin/bash\necho 'sbatch: error: no such partition' >&2\nexit 1\n")
    done = subprocess.run([sys.executable, "-c", CLI, "sweep", "--vary", "path.offset=0,1", "--cluster", "slurm",
                           "--out", str(tmp_path / "out")], env=batch, capture_output=True, text=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("error: cannot submit the slurm jobs") and done.stderr.count("\n") == 1, done.stderr
