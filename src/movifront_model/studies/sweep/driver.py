"""Sweeps and ensembles: many runs of one config, spread over Dask workers.

A sweep varies config fields over a Cartesian grid (``KEY=lo:hi:count``,
``KEY=lo:hi:count:log``, ``KEY=a,b,c``) and/or draws them at random
(``KEY=normal:MEAN:SD``, ``KEY=lognormal:MEDIAN:SIGMA``, ``KEY=uniform:LO:HI``)
for ``samples`` Monte Carlo members. Every run calls the runner's ``run`` inside a
worker process of a dask.distributed cluster: a LocalCluster on this machine by
default, or any running cluster given by its scheduler address or file.

The random values are drawn once, on the client, from one seed, before any
run is handed out: the ensemble is the same whatever the number of workers
and whatever order the runs finish in. Sample ``s`` uses the same draw at
every grid point.

Short runs are handed out in batches (one Dask task runs several, one after
the other), sized from the time the runs done so far took. Results are kept
on the client as columns of plain arrays, written under ``DIR/runs/`` as
shards (a file per second or so of records, merged into one at the end: a
crash of the client loses at most the last second's runs, Ctrl-C none), and
gathered into ``DIR/sweep.nc``. The same command on the same folder resumes:
a run whose record was made from the same config, values and property file
is not run again; only the runs still to do have their configs built. A run that stops (a failed health check, no convergence, a physics
event, an invalid sampled value) is recorded with its status and message and
the sweep goes on.

The parts: ``plan`` (what to run: the axes, the draws, each run's config and
identity), ``worker`` (one run in a worker and its record), ``collect`` (the
records on the client and the sweep Dataset), ``figure`` (sweep.png) and
this module, which hands the runs out and gathers them.
"""
import collections
import importlib.util
import json
import logging
import multiprocessing
import multiprocessing.forkserver
import os
import threading
import time

from ... import properties
from ...compat import package_version
from ...config import is_species_key, looks_like_file
from ...errors import ClusterError, ConfigError, DependencyMissing, MovifrontError, PropertySetError
from ...output import folder
from ...output.progress import RunsBar
from .collect import FIGURE_FILE, SWEEP_FILE, Group, Records, Store, assemble, swept_unit, write
from .figure import check_figure, plot_summary
from .plan import Identities, Plan, load_sweep_config, parse_vary, ship
from .worker import TIMED_OUT, VERSION_KEY, check_worker, execute_batch, time_limit


#: Statuses a resume with retry_failed runs again: faults of the cluster or
#: of the program rather than of the model.
RETRYABLE = ("error", "worker-lost", TIMED_OUT)


#: Config fields naming a file a run's identity holds the bytes of.
FILE_KEYS = {"properties", "path.file"}


#: Time to live of a worker of the sweep's LocalCluster that stops sending
#: heartbeats (a frozen process): its runs go elsewhere after this.
WORKER_TTL = "60s"


def _require_distributed():
    try:
        import distributed
    except ImportError as exc:
        raise DependencyMissing(
            "sweeps run on dask.distributed, which is not installed (%s); "
            "install the extra: pip install 'movifront[sweep]'" % exc) from None
    return distributed


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _scheduler_address(scheduler_file, wait):
    """The address in a scheduler file, waiting up to ``wait`` seconds for
    the file to appear (a batch job may still be starting the scheduler)."""
    deadline = time.monotonic() + wait
    while not os.path.exists(scheduler_file):
        if time.monotonic() > deadline:
            raise ClusterError("the scheduler file %s does not exist (waited %g s for it)"
                               % (scheduler_file, wait))
        time.sleep(0.2)
    try:
        with open(scheduler_file) as f:
            address = json.load(f)["address"]
    except (OSError, ValueError, KeyError, TypeError) as exc:
        raise ClusterError("the scheduler file %s cannot be read (%s: %s)"
                           % (scheduler_file, type(exc).__name__, exc)) from None
    if not isinstance(address, str) or "://" not in address:
        raise ClusterError("the scheduler file %s holds no scheduler address" % scheduler_file)
    return address


def _security(distributed, address, tls):
    """The client's TLS settings: tls = (CA file, certificate, key), any of
    them None, else those of the Dask config (distributed.comm.tls)."""
    tls = tuple(tls or (None, None, None))
    for name, path in zip(("--tls-ca-file", "--tls-cert", "--tls-key"), tls):
        if path is not None and not os.path.isfile(path):
            raise ClusterError("%s %s: no such file" % (name, path))
    if any(tls):
        ca, cert, key = tls
        return distributed.Security(tls_ca_file=ca, tls_client_cert=cert, tls_client_key=key,
                                    require_encryption=True)
    if address.startswith("tls://"):
        security = distributed.Security()
        if not (security.tls_ca_file and security.tls_client_cert):
            raise ClusterError("%s is a TLS address: give --tls-ca-file, --tls-cert and --tls-key "
                               "(or distributed.comm.tls in a Dask config file)" % address)
        return security
    return None


#: Batch systems a sweep can start its workers on, through dask-jobqueue.
BATCH_SYSTEMS = {"slurm": "SLURMCluster", "pbs": "PBSCluster"}


def _batch_cluster(distributed, system, workers, todo):
    """(client, things to close) of a cluster whose workers are batch jobs
    (dask-jobqueue): one job per worker, one process and thread each,
    ``workers`` jobs (default: as many as runs, at most 10). The jobs' cores,
    memory, queue, walltime and the like come from dask-jobqueue's own
    config (jobqueue.slurm / jobqueue.pbs); without one a job asks for one
    core and 2 GB."""
    if system not in BATCH_SYSTEMS:
        raise ConfigError("cluster: one of local, %s, got %r" % (", ".join(BATCH_SYSTEMS), system))
    try:
        import dask_jobqueue
    except ImportError as exc:
        raise DependencyMissing("--cluster %s needs dask-jobqueue, which is not installed (%s); "
                                "pip install dask-jobqueue" % (system, exc)) from None
    import dask

    n = workers if workers is not None else max(1, min(todo, 10))
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ConfigError("workers: must be a whole number >= 1, got %r" % (n,))
    kw = {"processes": 1}
    if dask.config.get("jobqueue.%s.cores" % system, None) is None:
        kw["cores"] = 1
    if dask.config.get("jobqueue.%s.memory" % system, None) is None:
        kw["memory"] = "2GB"
    try:
        cluster = getattr(dask_jobqueue, BATCH_SYSTEMS[system])(**kw)
    except Exception as exc:  # a bad jobqueue config, a scheduler that cannot start
        raise ClusterError("cannot set up the %s cluster: %s: %s" % (system, type(exc).__name__, exc)) from None
    # Older distributed leaves the tasks of refused jobs beside the one that
    # raised unawaited, and asyncio logs each as a traceback when it is
    # collected; the refusal is reported below in one line instead.
    quiet = logging.getLogger("asyncio")
    level = quiet.level
    quiet.setLevel(logging.CRITICAL)
    try:
        # What cluster.scale(jobs=n) does (a worker per job), but the jobs are
        # submitted before this returns, so that a submit command that fails is
        # an error here rather than a line in the log and a sweep that waits.
        while len(cluster.worker_spec) < n:
            cluster.worker_spec.update(cluster.new_worker_spec())
        cluster.sync(cluster._correct_state)
        client = distributed.Client(cluster)
        quiet.setLevel(level)
    except Exception as exc:  # the submit command is missing or refuses the job
        lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
        # Jobs never submitted have nothing to cancel (closing them fails, and
        # the cluster would be closed again at exit, waiting its timeout).
        cluster.workers.clear()
        cluster.worker_spec.clear()
        getattr(cluster, "_created", set()).clear()
        try:
            cluster.close(timeout=5)
        except Exception:
            pass
        raise ClusterError("cannot submit the %s jobs of the workers: %s"
                           % (system, lines[-1] if lines else type(exc).__name__)) from None
    return client, [client, cluster]


def _connect(distributed, workers, scheduler, scheduler_file, todo, tls=None, connect_timeout=30.0,
             cluster="local"):
    """(client, things to close): a given scheduler, workers started as
    batch jobs (cluster "slurm" or "pbs"), else a LocalCluster of
    one-thread worker processes. A scheduler that does not answer within
    connect_timeout seconds is a ClusterError; so is one lost mid-sweep
    that does not come back within that time (the client's own timeout)."""
    if cluster not in (None, "local"):
        return _batch_cluster(distributed, cluster, workers, todo)
    if scheduler is not None or scheduler_file is not None:
        address = scheduler if scheduler is not None else _scheduler_address(scheduler_file, connect_timeout)
        security = _security(distributed, address, tls)
        try:
            client = distributed.Client(address=address, timeout=connect_timeout, security=security)
        except Exception as exc:  # refused, timed out, a TLS handshake that fails, a bad address
            text = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
            raise ClusterError("cannot reach the Dask scheduler at %s within %g s: %s"
                               % (address, connect_timeout, text)) from None
        return client, [client]
    n = workers if workers is not None else _cores()
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ConfigError("workers: must be a whole number >= 1, got %r" % (n,))
    import dask

    settings = {"distributed.scheduler.worker-ttl": WORKER_TTL}
    if _fork_server():
        settings["distributed.worker.multiprocessing-method"] = "forkserver"
    with dask.config.set(settings):
        cluster = distributed.LocalCluster(n_workers=max(1, min(n, todo)), threads_per_worker=1,
                                           processes=True, dashboard_address=":0")
    client = distributed.Client(cluster)
    return client, [client, cluster]


#: What the worker processes of a LocalCluster start with: they are forked
#: from a server process that imported these once, so that a worker comes up,
#: and does its first run, without importing them itself (some 0.5 s each,
#: paid ten times over on a busy machine when every worker starts afresh).
FORK_PRELOAD = ("distributed", "numpy", "pandas", "xarray", "movifront_model.studies.sweep.worker")


def _fork_server():
    """Whether this platform forks workers from a server process; if so, the
    server is started (importing FORK_PRELOAD; once per process: a server
    already running keeps what it has), so that it comes up while the
    client imports Dask itself."""
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return False
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(list(FORK_PRELOAD))
    multiprocessing.forkserver.ensure_running()
    return True


def _check_workers(client, modules):
    """Every worker imports the package, of the client's version, and loads
    each dotted property set, or the sweep stops before its first run,
    naming the worker and module."""
    try:
        answers = client.run(check_worker, sorted(modules))
    except Exception as exc:  # the worker could not even run the check
        raise ClusterError("the Dask workers cannot import movifront_model (%s: %s); install "
                           "this package on every worker" % (type(exc).__name__, exc)) from None
    mine = package_version()
    for worker, failed in sorted(answers.items()):
        version = failed.pop(VERSION_KEY, "(unknown)")
        if version != mine:
            raise ClusterError("worker %s has movifront %s, this client %s; install the same "
                               "version on every worker" % (worker, version, mine))
        for module, error in sorted(failed.items()):
            raise PropertySetError("property set %s cannot be loaded on worker %s: %s"
                                   % (module, worker, error))


def _same_sweep(path, plan):
    """Whether the sweep.nc at path was written by this plan (its base config and axes)."""
    import xarray as xr

    try:
        with xr.open_dataset(path, engine="h5netcdf") as ds:
            attrs = dict(ds.attrs)
    except Exception:  # unreadable: not this sweep's
        return False
    return attrs.get("config") == plan.base_toml and attrs.get("sweep") == json.dumps(plan.describe())


def _open_store(out, plan, identities, overwrite, rebuilt):
    """(Store, records so far) of a sweep's folder: this sweep's records are
    kept (it resumes); another result there is refused, or removed with
    overwrite. rebuilt(i): run i's identity from its config (Store.load)."""
    if overwrite:
        folder.replace(out)
    else:
        folder.refuse_earlier(out, [n for n in folder.earlier(out) if n not in folder.SWEEP_FILES])
    store = Store(out)
    records = store.load(identities, rebuilt)
    summary = store.dir / SWEEP_FILE
    if not len(records) and summary.exists() and not _same_sweep(summary, plan):
        folder.refuse_earlier(out, [n for n in folder.earlier(out) if n in folder.SWEEP_FILES and n != "runs"])
    return store, records


def _serves_dashboard():
    """On the scheduler: whether its web server has the dashboard's pages
    (they need bokeh; without it the server answers only health checks)."""
    return importlib.util.find_spec("bokeh") is not None


def _has_dashboard(client):
    try:
        return "dashboard" in client.scheduler_info().get("services", {}) \
            and bool(client.run_on_scheduler(_serves_dashboard))
    except Exception:
        return False


#: Short runs are handed out in batches of about this many seconds of runs
#: (one Dask task each), so that neither the scheduler nor the client pays
#: per run (some 3 ms of the client's time per task, a fifth of the time a
#: default run takes on one of ten workers); a run that takes longer goes
#: alone.
BATCH_SECONDS = 2.0


#: The most runs in one batch.
MAX_BATCH = 250


class _Runs:
    """The runs of one sweep on a cluster: hands them out (short ones in
    batches, sized from the task times of the runs done so far), takes their
    records as they arrive, and keeps the runs pending through a lost
    scheduler, a run past its time limit and a lost worker."""

    def __init__(self, distributed, client, todo, total, base, changes, shipped, limits, keep, *, profiles,
                 retries, connect_timeout, report, token, on_batch):
        self.distributed, self.client = distributed, client
        self.base, self.changes, self.shipped, self.limits = base, changes, shipped, limits
        self.keep, self.report, self.on_batch = keep, report, on_batch
        self.profiles, self.retries, self.connect_timeout = profiles, retries or 0, connect_timeout
        self.token, self.serial = token, 0
        self.topic = "movifront-sweep-" + token
        self.pending = {}          # future key -> (future, run ids)
        self.key_of = {}           # run id handed out -> its task's key
        self.queue = collections.deque(sorted(todo))   # run ids not handed out
        self.single = set()        # runs to hand out alone (their batch failed)
        self.waiting = set(todo)   # run ids without a record yet
        self.total = total
        self.starts = {}           # run id -> times started
        self.running = {}          # task key -> [worker, run going on, monotonic start of that run]
        self.times = collections.deque(maxlen=64)    # task times of the latest runs done
        self.retried = 0
        self.lock = threading.Lock()
        self.workers = None
        self.threads = max(1, sum((client.nthreads() or {}).values()))
        self.ac = None

    # --- events from the workers -------------------------------------------------
    def _started(self, event):
        msg = event[1]
        now = time.monotonic()
        with self.lock:
            if "runs" in msg:      # a batch starts: each of its runs counts as started
                runs = [i for i in msg["runs"] if i in self.waiting]
                if not runs:
                    return
                key = self.key_of.get(runs[0])
                again = []
                for i in runs:
                    self.starts[i] = self.starts.get(i, 0) + 1
                    if self.starts[i] > 1:
                        again.append(i)
                if key in self.pending:
                    self.running[key] = [msg.get("worker", ""), runs[0], now]
            else:                  # a run of a batch that has gone on for a while
                key = self.key_of.get(msg.get("run"))
                if key in self.running:
                    self.running[key][1:] = [msg["run"], now - float(msg.get("running_s", 0.0))]
                return
        if again:
            self.retried += len(again)
            worker = msg.get("worker", "?")
            if len(again) == 1:
                self._note("run %d started again on %s (attempt %d)" % (again[0], worker, self.starts[again[0]]))
            else:
                self._note("runs %d to %d (%d runs) started again on %s" % (again[0], again[-1], len(again), worker))

    def _note(self, line):
        note = getattr(self.report, "note", None)
        if note is not None:
            note(line)

    # --- handing out -------------------------------------------------------------
    def _batch_size(self):
        """Runs per task: one until a few have ended, then as many as take
        BATCH_SECONDS (at most MAX_BATCH), and few enough that each worker
        thread still has some four tasks of what is left (so they end
        together)."""
        if len(self.times) < min(8, self.threads):
            return 1
        per_run = sorted(self.times)[len(self.times) // 2]
        k = int(BATCH_SECONDS / max(per_run, 1e-6))
        return max(1, min(k, MAX_BATCH, len(self.queue) // (4 * self.threads)))

    def hand_out(self):
        """Keeps some two tasks per worker thread handed out (the scheduler
        holds them until a worker is free): the batches are sized as the
        runs' times become known."""
        free = 2 * self.threads + 4 - len(self.pending)
        batches = []
        while free > 0 and self.queue:
            k = self._batch_size()
            runs = [self.queue.popleft()]
            while self.queue and len(runs) < k and runs[0] not in self.single and self.queue[0] not in self.single:
                runs.append(self.queue.popleft())
            batches.append(runs)
            free -= 1
        if not batches:
            return
        keys = []
        for runs in batches:
            self.serial += 1
            keys.append("movifront-run-%s-%d-%d" % (self.token, self.serial, runs[0]))
        futures = self.client.map(
            execute_batch, batches, [self.base] * len(batches), [[self.changes[i] for i in runs] for runs in batches],
            [[self.shipped[i] for i in runs] for runs in batches], [self.profiles] * len(batches),
            [self.topic] * len(batches), [[self.limits[i] for i in runs] for runs in batches],
            pure=False, key=keys, retries=self.retries)
        with self.lock:
            for f, runs in zip(futures, batches):
                self.pending[f.key] = (f, runs)
                for i in runs:
                    self.key_of[i] = f.key
        if self.ac is None:
            self.ac = self.distributed.as_completed(futures, with_results=True, raise_errors=False,
                                                    loop=self.client.loop)
        else:
            self.ac.update(futures)

    def _again(self, runs, alone=False):
        """Runs handed back (their task lost or given up): first in line."""
        if alone:
            self.single.update(runs)
        self.queue.extendleft(sorted(runs, reverse=True))

    def run(self):
        self.client.subscribe_topic(self.topic, self._started)
        try:
            last_look = 0.0
            while self.waiting:
                self.hand_out()
                batch = self.ac.next_batch(block=False) if self.ac is not None and self.ac.has_ready() else []
                lost = []
                for fut, result in batch:
                    self._take(fut, result, lost)
                if batch:
                    self.on_batch()
                else:
                    time.sleep(0.01)
                if lost:
                    self._lost_scheduler(lost)
                now = time.monotonic()
                if now - last_look > 1.0:
                    last_look = now
                    self._look(now)
                    self.on_batch()  # records waiting to be written go on time, also when none arrive
        finally:
            self.stop()

    def _take(self, fut, result, lost):
        with self.lock:
            entry = self.pending.pop(fut.key, None)
            if entry is None:  # a task already given up (timed out) or handed out again
                return
            runs = entry[1]
            self.running.pop(fut.key, None)
            for i in runs:
                if self.key_of.get(i) == fut.key:
                    del self.key_of[i]
        if fut.status == "finished":
            for g in result:
                if "task_time_s" in g.variables:
                    self.times.extend(g.variables["task_time_s"][1][-8:].tolist())
            self._done(result)
        elif fut.status != "error":
            lost.extend(runs)  # cancelled as the scheduler went away, or its result lost: still to do
            return
        elif len(runs) > 1:
            # A batch that raised, or under which workers died: its runs go
            # again one by one, so that only the run at fault is recorded so.
            self._again(runs, alone=True)
        else:
            exc = result[1] if isinstance(result, tuple) else result
            if isinstance(exc, self.distributed.KilledWorker):
                self._done([_client_record(runs[0], "worker-lost", "its workers died: %s" % exc)])
            else:  # a fault in the run itself (after its retries), recorded
                self._done([_client_record(runs[0], "error", "%s: %s" % (type(exc).__name__, exc))])
        fut.release()

    def _done(self, groups):
        with self.lock:
            attempts = []
            for g in groups:
                runs = g.runs.tolist()
                self.waiting.difference_update(runs)
                attempts.append([max(1, self.starts.get(i, 0)) for i in runs])
        for g, a in zip(groups, attempts):
            self.keep(g, a)

    def _lost_scheduler(self, lost):
        """Runs cancelled because the connection to the scheduler was lost:
        they stay pending; once the client has reconnected (to the same
        scheduler or a new one at its address) they are handed out again,
        else the sweep stops with a ClusterError (the folder resumes)."""
        deadline = time.monotonic() + self.connect_timeout + 1.0
        if self.client.status != "running":
            self._note("lost the Dask scheduler; waiting up to %g s for it to come back" % self.connect_timeout)
        while self.client.status not in ("running", "closed") and time.monotonic() < deadline:
            time.sleep(0.1)
        if self.client.status != "running":
            raise ClusterError("lost the connection to the Dask scheduler and it did not come back within "
                               "%g s; %d runs are still to do: the same command resumes them"
                               % (self.connect_timeout, len(self.waiting)))
        self._note("connected to the Dask scheduler again; %d runs handed out again" % len(lost))
        self.client.subscribe_topic(self.topic, self._started)
        self._again(lost)

    def _look(self, now):
        """Once a second: a run far past its time limit (hung where it cannot
        be interrupted) is recorded as timed out and its worker restarted
        (the other runs of its batch go again); the workers that left or
        joined are reported; and the progress line is drawn."""
        hung = []
        with self.lock:
            for key, (worker, i, t0) in self.running.items():
                limit = self.limits[i]
                if limit and now - t0 > limit * 1.1 + 5.0:
                    hung.append((key, i, worker, limit, now - t0))
        for key, i, worker, limit, took in hung:
            with self.lock:
                entry = self.pending.pop(key, None)
                self.running.pop(key, None)
                if entry is None:
                    continue
                for j in entry[1]:
                    self.key_of.pop(j, None)
            entry[0].cancel()
            self._again([j for j in entry[1] if j != i])
            self._done([_client_record(i, TIMED_OUT, "no answer %.0f s after its time limit of %g s; its worker "
                                                     "%s was restarted" % (took - limit, limit, worker))])
            self._note("run %d hung past its time limit of %g s; restarting worker %s" % (i, limit, worker))
            if worker:
                self._restart([worker])
        if self.client.status == "running":
            try:
                info = self.client.scheduler_info()["workers"]
                workers = set(info)
                self.threads = max(1, sum(int(w.get("nthreads", 1)) for w in info.values()))
            except Exception:  # the scheduler is going away: the cancellations will tell
                workers = self.workers
            if self.workers is not None and workers is not None:
                for w in sorted(self.workers - workers):
                    self._note("worker %s left the cluster" % w)
                for w in sorted(workers - self.workers):
                    self._note("worker %s joined the cluster" % w)
            self.workers = workers
        tick = getattr(self.report, "tick", None)
        if tick is not None:
            with self.lock:
                running = sum(len(self.pending[k][1]) for k in self.running if k in self.pending)
            tick(running=running, retried=self.retried, workers=len(self.workers or ()),
                 done=self.total - len(self.waiting), total=self.total)

    def _restart(self, workers):
        def restart():
            try:
                self.client.restart_workers(workers, timeout=30, raise_for_error=False)
            except Exception:  # no nanny, or gone already: nothing more to do
                pass
        threading.Thread(target=restart, daemon=True).start()

    def stop(self):
        """Cancels the runs not done; those already running are stopped by
        restarting their workers (Dask cannot interrupt a running task), so
        they do not hold the workers of later sweeps."""
        try:
            self.client.unsubscribe_topic(self.topic)
        except Exception:
            pass
        if not self.pending or self.client.status != "running":
            return
        try:
            self.client.cancel([f for f, _ in self.pending.values()])
            with self.lock:
                busy = sorted({w for w, _, _ in self.running.values() if w})
            if busy:
                self.client.restart_workers(busy, timeout=30, raise_for_error=False)
        except Exception:
            pass


def _close(things):
    for thing in things:
        try:
            thing.close()
        except Exception:  # a client whose scheduler is gone
            pass


def _client_record(run, status, message):
    """The record of a run that ended without one of its own (made on the client)."""
    return Group.empty(run, status=status, worker="", message=message)


def sweep(config=None, vary=(), *, overrides=None, samples=None, seed=None, out=None, workers=None,
          scheduler=None, scheduler_file=None, client=None, profiles=False, figure=None,
          figure_quantities=None, figure_species=None, progress=None, command_line=None, save_every=30.0,
          retries=0, retry_failed=False, run_timeout=None, connect_timeout=30.0, tls=None, cluster="local",
          overwrite=False):
    """Runs the config once for every point of a sweep and returns the
    sweep Dataset (see ``assemble``).

    vary: "KEY=VALUES" strings (see ``parse_vary``), added to (or replacing by
    key) those of the config's [sweep] table, as samples and seed are.
    overrides: changes to the base config, as for load_config.
    out: folder for sweep.nc, runs/ and, unless figure is False, sweep.png;
    a folder that holds part of the same sweep is resumed.
    workers / scheduler / scheduler_file / client: a LocalCluster of that
    many worker processes (default: one per core), an existing cluster by
    its scheduler address or file, or a connected distributed.Client.
    profiles: also keep every run's own variables (along ``run``).
    figure_quantities: what sweep.png maps, one panel each: names of the
    per-run quantities (figure.QUANTITIES; default final_front_radius and
    rim_ratio); figure_species: the trace species of the per-species ones
    (default the property set's first).
    progress: True for a progress bar on stderr, or a callable
    (done, total, run_id, record).
    retries: times Dask runs a run again after it raised an error.
    retry_failed: on a resume, run again the runs recorded as error,
    worker-lost or timed-out.
    run_timeout: seconds one run may take (None: ``worker.time_limit`` of
    its config; 0: no limit).
    connect_timeout: seconds to wait for the scheduler, at the start and
    after losing it. tls: (CA file, certificate, key) for a tls:// scheduler.
    cluster: "local", or "slurm" / "pbs" for workers started as batch jobs
    by dask-jobqueue (``workers`` of them).
    overwrite: an out folder holding another result (another sweep's, a
    run's or a fit's files) is refused (OutputError) unless overwrite, which
    removes that result first (output.folder); a folder holding part of
    this same sweep is resumed either way.
    """
    # Imported here, before the client's thread unpickles records (which
    # imports it too: two threads importing it at once can deadlock).
    import xarray  # noqa: F401

    base, table = load_sweep_config(config, overrides)
    axes = {}
    for key, given in (table.get("vary") or {}).items():
        axes[key] = parse_vary(key, given)
    for item in ([vary] if isinstance(vary, str) else vary):
        axis = parse_vary(item)
        axes.pop(axis.key, None)
        axes[axis.key] = axis
    # The grid values are checked below, those of the runs still to do.
    plan = Plan(base, axes.values(), table.get("samples") if samples is None else samples,
                table.get("seed") if seed is None else seed, check=False)
    n = len(plan)
    pset = None
    if figure_species is not None or any(is_species_key(k) for k in plan.keys):
        try:
            pset = properties.load(base["properties"])
        except MovifrontError:   # a set only the workers have: its units and names stay unknown here
            pset = None
    units = {key: swept_unit(key, base, pset) for key in plan.keys}
    figure_quantities = check_figure(figure_quantities, figure_species,
                                     None if pset is None else pset.species)
    for name, value in (("retries", retries), ("run_timeout", run_timeout), ("connect_timeout", connect_timeout)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0):
            raise ConfigError("%s: must be a number >= 0, got %r" % (name, value))
    if cluster not in (None, "local") and (scheduler or scheduler_file or client is not None):
        raise ConfigError("cluster %s starts its own workers: give no scheduler or client with it" % cluster)

    if out is None or overwrite:
        plan.check()     # before a folder is replaced
    cache, sources = {}, {}

    def files_of(cfg):
        """The files a run's config names, shipped to the workers."""
        files = {}
        if looks_like_file(cfg["properties"]):
            files["properties"] = ship("properties", cfg["properties"], cache)
        if cfg["path.file"]:
            files["path.file"] = ship("path.file", cfg["path.file"], cache)
        return files

    def source_of(name):
        # A dotted property module is imported by the workers from their own
        # path; its source's hash, where the client can import it too, is
        # part of each run's identity as a shipped file's is.
        if name not in sources:
            try:
                sources[name] = properties.load(name).source_hash
            except MovifrontError:      # only the workers have it: the worker check names it
                sources[name] = ""
        return sources[name]

    def exact_identity(i, cfg):
        if cfg is None:                 # an invalid config: no files
            return identify(plan.values[i], {})
        dotted = not looks_like_file(cfg["properties"])
        return identify(plan.values[i], files_of(cfg),
                        {"properties": source_of(cfg["properties"])} if dotted else None)

    errors = {}

    def config_of(i):
        """Run i's config, or None (and its ConfigError kept) if its values are invalid."""
        try:
            return plan.config(i)
        except ConfigError as exc:
            errors[i] = str(exc)
            return None

    identify = Identities(plan.base_toml)
    built = {}
    if FILE_KEYS & set(plan.keys):
        # The files differ from run to run: every run's config is built.
        built = {i: config_of(i) for i in range(n)}
        identities = [exact_identity(i, built[i]) for i in range(n)]
    else:
        # The base config's files are every run's: each identity needs the
        # run's values only, and a config is built for the runs still to do.
        files = files_of(base)
        dotted = not looks_like_file(base["properties"])
        imported = {"properties": source_of(base["properties"])} if dotted else None
        identities = [identify(v, files, imported) for v in plan.values]

    store, records = None, Records()
    if out is not None:
        store, records = _open_store(out, plan, identities, overwrite,
                                     lambda i: exact_identity(i, built[i] if i in built else config_of(i)))
    if retry_failed:
        for i in [i for i in records if records.attr(i, "status") in RETRYABLE]:
            records.drop(i)
    todo = [i for i in range(n) if i not in records]
    # With one grid field and no draws a run's config is its value's alone:
    # building it checks the value (below); else each value is checked here.
    alone = len(plan.grid) == 1 and not plan.random
    if out is not None and not overwrite and not alone:
        plan.check(todo)
    if figure is False and store is not None and (store.dir / FIGURE_FILE).exists():
        (store.dir / FIGURE_FILE).unlink()

    # What the workers get: the base config once per task, and each run's
    # swept fields as its checked config has them.
    changes, shipped, invalid, limits = {}, {}, {}, {}
    modules, property_files = set(), set()
    for i in todo:
        cfg = built[i] if i in built else config_of(i)
        if cfg is None:
            if alone:
                raise ConfigError(errors[i])
            invalid[i] = errors[i]
            identities[i] = exact_identity(i, None)
            continue
        if looks_like_file(cfg["properties"]):
            property_files.add(cfg["properties"])
        else:
            modules.add(cfg["properties"])
        changes[i], shipped[i] = {k: cfg[k] for k in plan.keys}, files_of(cfg)
        limits[i] = (time_limit(cfg) if run_timeout is None else float(run_timeout)) or None
    if property_files:
        # A file set is checked here once; the workers get its very bytes.
        for path in sorted(property_files):
            properties.load(path)
    report = progress if callable(progress) else (RunsBar() if progress else None)
    attrs = {"movifront_version": package_version(), "command_line": command_line or "",
             "started": time.strftime("%Y-%m-%dT%H:%M:%S%z")}

    def keep(group, attempts):
        group.attrs["identity"] = [identities[i] for i in group.runs.tolist()]
        group.attrs["attempts"] = attempts
        if store is not None:
            store.add(group)
        else:
            records.add(group)
        if report is not None:
            for j, i in enumerate(group.runs.tolist()):
                report(len(records), n, i, group.row(j))

    for i, message in invalid.items():
        keep(_client_record(i, "invalid", message), [0])
    closing = []
    last_write = [time.monotonic(), 0.0]

    def on_batch():
        # The records are written as a shard every FLUSH_EVERY seconds, and
        # sweep.nc rewritten every save_every seconds, never more often than
        # keeps its cost under a twentieth of the time.
        if store is None:
            return
        if store.due():
            store.flush()
        now = time.monotonic()
        if now - last_write[0] > max(save_every, 20.0 * last_write[1]):
            write(assemble(plan, records, attrs, units), store.dir / SWEEP_FILE)
            last_write[1] = time.monotonic() - now
            last_write[0] = time.monotonic()

    todo = [i for i in todo if i not in invalid]
    if todo and client is None and not (scheduler or scheduler_file) and cluster in (None, "local") \
            and importlib.util.find_spec("distributed") is not None:
        _fork_server()   # the workers' server starts while Dask is imported here
    try:
        if todo:
            distributed = _require_distributed()
            if client is None:
                client, closing = _connect(distributed, workers, scheduler, scheduler_file, len(todo),
                                           tls, connect_timeout, cluster)
            _check_workers(client, modules)
            note = getattr(report, "note", None)
            if note is not None and _has_dashboard(client):
                note("Dask dashboard: %s" % client.dashboard_link)
            token = "%s-%d-%d" % (identities[0][:12], os.getpid(), time.monotonic_ns())
            _Runs(distributed, client, todo, n, base.to_dict(), changes, shipped, limits, keep, profiles=profiles,
                  retries=retries, connect_timeout=connect_timeout, report=report, token=token,
                  on_batch=on_batch).run()
    finally:
        # The sweep's own cluster closes while the results are written.
        closer = threading.Thread(target=_close, args=(closing,), daemon=True)
        closer.start()
        try:
            ds = assemble(plan, records, attrs, units)
            if store is not None:
                store.close()
                write(ds, store.dir / SWEEP_FILE)
        finally:
            closer.join()
            close = getattr(report, "close", None)
            if close is not None:
                close()
    if store is not None and figure is not False:
        plot_summary(ds, store.dir / FIGURE_FILE, quantities=figure_quantities, species=figure_species)
    return ds
