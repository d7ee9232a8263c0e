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

Results are kept on the client, one small record file per finished run
under ``DIR/runs/``, written as each run arrives (so a crash or Ctrl-C loses
no finished run), and gathered into ``DIR/sweep.nc``. The same command on the
same folder resumes: a run whose record was made from the same config, values
and property file is not run again. A run that stops (a failed health check, no convergence, a physics
event, an invalid sampled value) is recorded with its status and message and
the sweep goes on.

The parts: ``plan`` (what to run: the axes, the draws, each run's config and
identity), ``worker`` (one run in a worker and its record), ``collect`` (the
records on the client and the sweep Dataset), ``figure`` (sweep.png) and
this module, which hands the runs out and gathers them.
"""
import json
import os
import time

from ... import properties
from ...compat import package_version
from ...config import is_species_key, looks_like_file
from ...errors import ClusterError, ConfigError, DependencyMissing, MovifrontError, PropertySetError
from ...output import folder
from ...output.progress import RunsBar
from .collect import FIGURE_FILE, SWEEP_FILE, Store, assemble, swept_unit, write
from .figure import check_figure, plot_summary
from .plan import Plan, identity, load_sweep_config, parse_vary, ship
from .worker import check_worker, execute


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


def _connect(distributed, workers, scheduler, scheduler_file, todo):
    """(client, things to close): a given scheduler, else a LocalCluster of
    one-thread worker processes."""
    if scheduler is not None or scheduler_file is not None:
        where = scheduler if scheduler is not None else "file %s" % scheduler_file
        try:
            client = distributed.Client(address=scheduler, scheduler_file=scheduler_file, timeout=30)
        except (OSError, ValueError) as exc:
            raise ClusterError("cannot reach the Dask scheduler at %s: %s" % (where, exc)) from None
        return client, [client]
    n = workers if workers is not None else _cores()
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ConfigError("workers: must be a whole number >= 1, got %r" % (n,))
    cluster = distributed.LocalCluster(n_workers=max(1, min(n, todo)), threads_per_worker=1,
                                       processes=True, dashboard_address=":0")
    client = distributed.Client(cluster)
    return client, [client, cluster]


def _check_workers(client, modules):
    """Every worker imports the package and loads each dotted property set,
    or the sweep stops before its first run, naming the worker and module."""
    try:
        answers = client.run(check_worker, sorted(modules))
    except Exception as exc:  # the worker could not even run the check
        raise ClusterError("the Dask workers cannot import movifront_model (%s: %s); install "
                           "this package on every worker" % (type(exc).__name__, exc)) from None
    for worker, failed in sorted(answers.items()):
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


def _open_store(out, plan, identities, overwrite, figure):
    """(Store, records so far) of a sweep's folder: this sweep's records are
    kept (it resumes); another result there is refused, or removed with
    overwrite; a figure this sweep will not redraw is removed."""
    if overwrite:
        folder.replace(out)
    else:
        folder.refuse_earlier(out, [n for n in folder.earlier(out) if n not in folder.SWEEP_FILES])
    store = Store(out)
    records = store.load(identities)
    summary = store.dir / SWEEP_FILE
    if not records and summary.exists() and not _same_sweep(summary, plan):
        folder.refuse_earlier(out, [n for n in folder.earlier(out) if n in folder.SWEEP_FILES and n != "runs"])
    if figure is False and (store.dir / FIGURE_FILE).exists():
        (store.dir / FIGURE_FILE).unlink()
    return store, records


def sweep(config=None, vary=(), *, overrides=None, samples=None, seed=None, out=None, workers=None,
          scheduler=None, scheduler_file=None, client=None, profiles=False, figure=None,
          figure_quantities=None, figure_species=None, progress=None, command_line=None, save_every=30.0,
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
    overwrite: an out folder holding another result (another sweep's, a
    run's or a fit's files) is refused (OutputError) unless overwrite, which
    removes that result first (output.folder); a folder holding part of
    this same sweep is resumed either way.
    """
    import xarray as xr

    base, table = load_sweep_config(config, overrides)
    axes = {}
    for key, given in (table.get("vary") or {}).items():
        axes[key] = parse_vary(key, given)
    for item in ([vary] if isinstance(vary, str) else vary):
        axis = parse_vary(item)
        axes.pop(axis.key, None)
        axes[axis.key] = axis
    plan = Plan(base, axes.values(), table.get("samples") if samples is None else samples,
                table.get("seed") if seed is None else seed)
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

    configs, shipped, invalid, cache = {}, {}, {}, {}
    modules, property_files = set(), set()
    for i in range(n):
        try:
            cfg = plan.config(i)
        except ConfigError as exc:
            invalid[i] = str(exc)
            shipped[i] = {}
            continue
        files = {}
        if looks_like_file(cfg["properties"]):
            files["properties"] = ship("properties", cfg["properties"], cache)
            property_files.add(cfg["properties"])
        else:
            modules.add(cfg["properties"])
        if cfg["path.file"]:
            files["path.file"] = ship("path.file", cfg["path.file"], cache)
        configs[i], shipped[i] = cfg.to_dict(), files
    if property_files:
        # A file set is checked here once; the workers get its very bytes.
        for path in sorted(property_files):
            properties.load(path)
    identities = [identity(plan.base_toml, plan.values[i], shipped[i]) for i in range(n)]

    store, records = None, {}
    if out is not None:
        store, records = _open_store(out, plan, identities, overwrite, figure)
    report = progress if callable(progress) else (RunsBar() if progress else None)
    attrs = {"movifront_version": package_version(), "command_line": command_line or "",
             "started": time.strftime("%Y-%m-%dT%H:%M:%S%z")}

    def keep(i, record, attempts):
        record.attrs.update(identity=identities[i], attempts=attempts)
        if store is not None:
            store.save(i, record)
        records[i] = record
        if report is not None:
            report(len(records), n, i, record)

    for i, message in invalid.items():
        if i not in records:
            keep(i, xr.Dataset(attrs={"status": "invalid", "message": message, "worker": ""}), 0)
    todo = [i for i in range(n) if i not in records]
    closing = []
    try:
        if todo:
            distributed = _require_distributed()
            if client is None:
                client, closing = _connect(distributed, workers, scheduler, scheduler_file, len(todo))
            _check_workers(client, modules)
            token = "%s-%d-%d" % (identities[0][:12], os.getpid(), time.monotonic_ns())
            topic = "movifront-sweep-" + token
            starts = {}

            def started(event):
                run_id = event[1]["run"]
                starts[run_id] = starts.get(run_id, 0) + 1

            client.subscribe_topic(topic, started)
            try:
                futures = client.map(
                    execute, todo, [configs[i] for i in todo], [shipped[i] for i in todo],
                    profiles=profiles, topic=topic, pure=False,
                    key=["movifront-run-%s-%d" % (token, i) for i in todo])
                pending = {f.key: (f, i) for f, i in zip(futures, todo)}
                del futures
                last_write = time.monotonic()
                try:
                    for fut in distributed.as_completed([f for f, _ in pending.values()]):
                        i = pending.pop(fut.key)[1]
                        try:
                            record = fut.result()
                        except distributed.KilledWorker as exc:
                            record = xr.Dataset(attrs={"status": "worker-lost", "worker": "",
                                                       "message": "its workers died: %s" % exc})
                        except Exception as exc:  # a fault in the run itself, recorded
                            record = xr.Dataset(attrs={"status": "error", "worker": "",
                                                       "message": "%s: %s" % (type(exc).__name__, exc)})
                        fut.release()
                        keep(i, record, max(1, starts.get(i, 0)))
                        if store is not None and time.monotonic() - last_write > save_every:
                            write(assemble(plan, records, attrs, units), store.dir / SWEEP_FILE)
                            last_write = time.monotonic()
                finally:
                    if pending:
                        client.cancel([f for f, _ in pending.values()])
            finally:
                client.unsubscribe_topic(topic)
    finally:
        for thing in closing:
            thing.close()
        ds = assemble(plan, records, attrs, units)
        if store is not None:
            write(ds, store.dir / SWEEP_FILE)
    if store is not None and figure is not False:
        plot_summary(ds, store.dir / FIGURE_FILE, quantities=figure_quantities, species=figure_species)
    return ds
