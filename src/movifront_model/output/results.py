"""The results of a run: content budgets, the xarray Dataset, netCDF files.

xarray is imported where a Dataset is made or read: importing it costs
about 0.2 s, which a run without results (a fit's trial run) need not pay.
"""
import os
import resource
import tempfile

import numpy as np

from ..compat import package_version
from ..config import DAY
from ..engine import zoning
from ..engine.records import Records
from ..errors import OutputError
from ..problem import parameter_unit
from ..problem.grid import shell_weights


def _shell_integral(f, r):
    """Trapezoid rule for the integral of f r^2 dr over the grid radii r
    (f indexed [node] or [node, species])."""
    return np.tensordot(shell_weights(r), f, axes=(0, 0))


def budgets(raw, keep=None):
    """Content (per 4 pi) of crystal plus melt at the saved steps of a run's Records.

    Returns (main, trace): main[i] for the main species, trace[i, k] for the
    trace species (None without them). With kpl = 0 at the outer boundary
    nothing leaves the cell, so both stay constant up to the discretisation
    error: a check of a run. The crystal's trace content is that of the
    zones it keeps at the step (zoning.contents): the seed's and the rims of
    the steps that grew it, less what the steps that dissolved it took away.
    keep, a list, receives the crystal's zoning at the last saved step (its
    top zone) when given.
    """
    model = raw.model
    s = np.asarray(raw.saved, dtype=np.intp)
    Xs, R = raw.Xs[s], raw.R[s]
    # All saved steps at once: one row of grid radii and weights per step.
    w = shell_weights(Xs[:, None] + model.xi[None, :] * (R - Xs)[:, None])
    main = model.constants["Czirc"] * Xs ** 3 / 3.0 + np.einsum("in,in->i", w, raw.u)
    if raw.trace is None:
        return main, None
    crystal, top = zoning.contents(raw.Xs, raw.rim, s)
    if keep is not None:
        keep.append(top)
    return main, crystal + np.einsum("in,ins->is", w, raw.trace)


class CrystalZoning:
    """The crystal's zoning at one time of a run: its zones from the centre
    out (``crystal_zoning``).

    Per zone: ``inner`` and ``outer`` radius (um), ``composition`` (zone x
    species, in the trace species' unit), ``grown_step`` and ``grown_time``
    (the step, and its end time in s, that grew it: 0 and the start for the
    seed), ``surface`` (True where its outer radius is a resorption
    surface: the front retreated to it and the crystal grew again over
    it). ``d_outer`` (parameter x zone) and ``d_composition`` (parameter x
    zone x species) are their derivatives per sensitivity parameter, None
    without parameters. ``radius`` is the crystal's radius then,
    ``surfaces`` the radii of its resorption surfaces, ``species`` the
    species' names.
    """

    def __init__(self, table, times, species):
        self.inner, self.outer = table["inner"], table["outer"]
        self.composition = table["value"]
        self.grown_step, self.edge_step = table["grown"], table["edge"]
        self.grown_time = np.asarray(times)[self.grown_step]
        self.surface = table["surface"]
        self.d_outer, self.d_composition = table["d_outer"], table["d_value"]
        self.species = tuple(species)

    @property
    def radius(self):
        return float(self.outer[-1])

    @property
    def surfaces(self):
        return self.outer[self.surface]

    def __len__(self):
        return len(self.outer)

    def at(self, r):
        """The composition (per species) at radii r inside the crystal: the zone's whose span holds r."""
        r = np.asarray(r, dtype=float)
        j = np.clip(np.searchsorted(self.outer, r, side="left"), 0, len(self.outer) - 1)
        return self.composition[j]


def crystal_zoning(data, time=None):
    """The crystal's zoning at a time of a run (default: its end): the zones
    it keeps then, a CrystalZoning.

    data is a run's Dataset (``run``, ``read``) or its Records. The zones
    are made from the front radius and the rim of every step up to the last
    one at or before `time` (s): a step that grew the crystal laid a zone of
    its rim over the shell it swept; one that dissolved it took away the
    zones beyond its front and cut the one the front stopped in (so each
    zone ends at the smallest front radius reached since it grew). The same
    zones as the run's engine carried.
    """
    if isinstance(data, Records):
        times, front, rim = data.times, data.Xs, data.rim
        d_front, d_rim = data.dXs, data.drim
        species = data.model.species
    else:
        if "rim" not in data:
            raise OutputError("the run has no trace species, so its crystal records no zoning")
        times, front, rim = data["time"].values, data["front_radius"].values, data["rim"].values
        d_front = data["d_front_radius"].values if "d_rim" in data else None
        d_rim = data["d_rim"].values if "d_rim" in data else None
        species = [str(x) for x in data["species"].values]
    if rim is None:
        raise OutputError("the run has no trace species, so its crystal records no zoning")
    if d_front is not None and np.asarray(d_front).shape[0] == 0:
        d_front = d_rim = None
    upto = None
    if time is not None:
        upto = int(np.searchsorted(np.asarray(times), float(time), side="right")) - 1
        if upto < 0:
            raise OutputError("time %g s is before the run's start (%g s)" % (time, times[0]))
    top = zoning.replay(front, rim, d_front, d_rim, upto)
    return CrystalZoning(zoning.table(top), times, species)


# ---------------------------------------------------------------------------
# The Dataset of a run
# ---------------------------------------------------------------------------

#: The unit convention of every result, stored with it.
UNITS = ("length um, time s (days in the config's path), temperature K, diffusivity um^2/s "
         "(m^2/s in the config and the property set), concentrations relative to the initial melt")

CONC = "1"  # concentrations are relative to the initial melt (the main species' always, the trace species' by default)


def trace_units(cfg):
    """The unit of the trace species' concentrations (the config's trace.units; "1" without a config)."""
    return cfg["trace.units"] if cfg is not None else CONC


def units_convention(unit):
    """The words of the units_convention attribute, for trace species in unit."""
    return UNITS if unit == CONC else UNITS + "; trace species in %s" % unit


def health(raw, budget_main, budget_trace):
    """The run's health figures: budget drifts and Newton iteration counts."""
    out = {}
    if len(budget_main) > 1:
        out["health_budget_drift_main"] = float(abs(budget_main[-1] / budget_main[0] - 1))
        if budget_trace is not None:
            out["health_budget_drift_trace"] = float(np.max(abs(budget_trace[-1] / budget_trace[0] - 1)))
    it = raw.iterations[1:]
    if it.size:
        out["health_newton_iterations_max"] = int(it.max())
        out["health_newton_iterations_mean"] = float(it.mean())
    return out


def output_bytes(steps, saved, n, ntr, P):
    """Bytes of the numbers the Dataset of a run holds (to_dataset): steps
    time steps, saved of them with their profiles on n points, ntr trace
    species, P sensitivity parameters.

    The profiles, traces and their tangents take saved x n x (1 + ntr) x
    (1 + P) doubles, the radii of the saved nodes saved x n; the time series
    (temperature, radii, velocities, Newton iterations, the time itself in s
    and in days, the radii's and velocities' tangents, the rim and its
    tangents, and with trace species the kept zones' outer radii) (steps + 1) x (8 + 4 P + ntr (1 + P) + 1)
    and one byte per step (the resorption surfaces); the budgets and the saved steps' times
    and indices saved x (4 + ntr); the grid and the seed 2 n + ntr. The
    names (species, parameters, their units) are left out.
    """
    profiles = saved * n * (1 + ntr) * (1 + P) + saved * n
    series = (steps + 1) * (8 + 4 * P + ntr * (1 + P) + (1 if ntr else 0))
    # and with trace species the zones the final crystal keeps: an outer radius and a one-byte flag per step
    return 8 * (profiles + series + saved * (4 + ntr) + 2 * n + ntr) + (steps + 1 if ntr else 0)


def model_output_bytes(model):
    """output_bytes of a run of the Model."""
    ntr = 0 if model.trace0 is None else model.trace0.shape[1]
    return output_bytes(model.steps, len(model.saved), len(model.xi), ntr, len(model.parameters))


def size_text(nbytes):
    """A size in bytes as the summary says it (12.3 MB, 6.7 GB)."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if nbytes >= scale:
            return "%.3g %s" % (nbytes / scale, unit)
    return "%d bytes" % nbytes


def to_dataset(raw, cfg=None, pset=None, *, started="", run_time_s=0.0, command_line="", status="ok",
               message=""):
    """The xarray Dataset of a run's Records, with units, long names and provenance attributes."""
    model = raw.model
    params = list(model.parameters)
    species = list(model.species) if raw.trace is not None else []
    saved = np.asarray(raw.saved, dtype=np.int64)
    xi = model.xi
    radius = raw.Xs[saved, None] + xi[None, :] * (raw.R[saved, None] - raw.Xs[saved, None])
    crystal = []
    budget_main, budget_trace = budgets(raw, crystal)
    tr = trace_units(cfg)
    content = "um^3" if tr == CONC else tr + " um^3"   # concentration times volume, per 4 pi

    def var(dims, data, units, long_name):
        attrs = {"long_name": long_name}
        if units is not None:
            attrs["units"] = units
        return (dims, np.asarray(data), attrs)

    data = {
        "temperature": var(("time",), raw.T, "K", "temperature of the step (at its end)"),
        "front_radius": var(("time",), raw.Xs, "um", "crystal radius Xs (inner boundary)"),
        "cell_radius": var(("time",), raw.R, "um", "melt cell radius R (outer boundary)"),
        "front_velocity": var(("time",), raw.V, "um/s", "inner boundary velocity V over the step"),
        "outer_velocity": var(("time",), raw.W, "um/s", "outer boundary velocity W over the step"),
        "newton_iterations": var(("time",), raw.iterations, "1", "Newton updates of the step"),
        "radius": var(("saved", "node"), radius, "um", "radius of the grid node"),
        "main": var(("saved", "node"), raw.u, CONC, "main-species concentration in the melt"),
        "budget_main": var(("saved",), budget_main, "um^3",
                           "main-species content of crystal and melt per 4 pi"),
    }
    if species:
        data["trace"] = var(("saved", "node", "species"), raw.trace, tr, "trace-species concentration in the melt")
        data["rim"] = var(("time", "species"), raw.rim, tr,
                          "crystal zoning: composition of the shell the front swept in the step, frozen "
                          "in (Kd x melt at the front) or, where it dissolved the crystal, given back (the "
                          "mean of the zones dissolved); the seed's at the first time")
        data["budget_trace"] = var(("saved", "species"), budget_trace, content,
                                   "trace-species content of crystal and melt per 4 pi")
        # The zoning the final crystal keeps, on the time axis: which steps' zones
        # it keeps, each out to the smallest front radius reached since.
        final = crystal[0] if saved[-1] == len(raw.Xs) - 1 else zoning.replay(raw.Xs, raw.rim)
        kept = zoning.table(final)
        flag = np.zeros(len(raw.times), dtype=np.int8)
        flag[kept["grown"]] = np.where(kept["surface"], 2, 1)
        data["zone_outer_radius"] = var(("time",), np.minimum.accumulate(raw.Xs[::-1])[::-1], "um",
                                        "smallest front radius from the step on: the outer radius of the zone "
                                        "the step grew, where the final crystal keeps it (zone_kept)")
        data["zone_kept"] = var(("time",), flag, "1",
                                "the final crystal keeps the step's zone (rim out to zone_outer_radius): 0 no, "
                                "1 yes, 2 yes and its outer radius is a resorption surface")
    if params:
        per = "/[parameter]"
        data.update({
            "d_front_radius": var(("parameter", "time"), raw.dXs, "um" + per, "d front_radius / d parameter"),
            "d_cell_radius": var(("parameter", "time"), raw.dR, "um" + per, "d cell_radius / d parameter"),
            "d_front_velocity": var(("parameter", "time"), raw.dV, "um/s" + per, "d front_velocity / d parameter"),
            "d_outer_velocity": var(("parameter", "time"), raw.dW, "um/s" + per, "d outer_velocity / d parameter"),
            "d_main": var(("parameter", "saved", "node"), raw.du, CONC + per, "d main / d parameter"),
        })
        if species:
            data["d_trace"] = var(("parameter", "saved", "node", "species"), raw.dtrace, tr + per,
                                  "d trace / d parameter")
            data["d_rim"] = var(("parameter", "time", "species"), raw.drim, tr + per, "d rim / d parameter")

    coords = {
        "time": ("time", raw.times, {"units": "s", "long_name": "time (end of each step, and the start)"}),
        # "d", not "days": xarray reads a variable in "days" back as a timedelta
        # (older releases always, newer ones with a warning).
        "time_days": ("time", raw.times / DAY, {"units": "d", "long_name": "time in days (time / 86400 s)"}),
        "saved": ("saved", raw.times[saved], {"units": "s", "long_name": "time of the saved profile"}),
        "saved_time": ("saved", raw.times[saved], {"units": "s", "long_name": "time of the saved profile"}),
        "saved_step": ("saved", saved, {"long_name": "step index of the saved profile"}),
        "node": ("node", np.arange(len(xi), dtype=np.int64), {"long_name": "grid node"}),
        "xi": ("node", xi, {"units": "1", "long_name": "transformed coordinate (0 crystal face, 1 cell wall)"}),
    }
    if species:
        coords["species"] = ("species", np.array(species, dtype=str), {"long_name": "trace species"})
        coords["seed"] = ("species", np.asarray(model.seed, dtype=float),
                          {"units": tr, "long_name": "composition of the seed crystal"})
    if params:
        coords["parameter"] = ("parameter", np.array(params, dtype=str),
                               {"long_name": "sensitivity parameter (config key)"})
        coords["parameter_units"] = ("parameter", np.array([parameter_unit(p, pset) for p in params], dtype=str),
                                     {"long_name": "unit of the parameter"})
    attrs = {
        "Conventions": "CF-1.10",
        "title": "movifront model run",
        "units_convention": units_convention(tr),
        "config": cfg.to_toml() if cfg is not None else "",
        "properties": pset.name if pset is not None else "",
        "properties_sha256": pset.source_hash if pset is not None else "",
        "movifront_version": package_version(),
        "command_line": command_line or "",
        "started": started,
        "run_time_s": float(run_time_s),
        "status": status,
        "message": message,
        "steps_done": int(raw.steps_done),
        "steps": int(model.steps),
    }
    attrs.update(health(raw, budget_main, budget_trace))
    return dataset(data, coords, attrs)


def dataset(data, coords, attrs):
    """``xr.Dataset(data, coords=coords, attrs=attrs)`` for NumPy arrays
    ({name: (dims, array, attrs)}), made without xarray asking whether an
    array is a dask array.

    Where dask is installed, xarray answers that question by importing it:
    dask.array for every variable it converts (as_compatible_data), dask.base
    for every array it turns into an index. That is a third of a second a
    run never needs. The variables here are NumPy arrays already, taken as
    they are (fastpath), and each dimension coordinate gets the index xarray
    would make for it, from a pandas Index and the array's own dtype: the
    same Dataset, variable for variable and dtype for dtype.
    """
    import pandas as pd
    import xarray as xr

    def variable(dims, values, attrs):
        return xr.Variable(dims, np.asarray(values), attrs, fastpath=True)

    variables = {name: variable(*spec) for name, spec in data.items()}
    coord_vars = {name: variable(*spec) for name, spec in coords.items()}
    try:
        from xarray.indexes import PandasIndex
        xr.Coordinates
    except (ImportError, AttributeError):  # an xarray before 2023.08: let it make the indexes
        return xr.Dataset(variables, coords=coord_vars, attrs=attrs)
    indexes = {}
    for name, var in coord_vars.items():
        if var.dims == (name,):
            values = var.values
            index = PandasIndex(pd.Index(values), name, coord_dtype=values.dtype)
            indexes[name] = index
            coord_vars[name] = index.create_variables({name: var})[name]
    return xr.Dataset(variables, coords=xr.Coordinates(coord_vars, indexes=indexes), attrs=attrs)


def write(ds, path):
    """Writes the Dataset to a netCDF file (h5netcdf), atomically, every value as it is.

    No fill value is set, so NaN (a quantity a time has none of, like the
    velocity at the start) is stored and read back as the same NaN.
    """
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    check_room(folder, ds.nbytes, path)
    encoding = {name: {"_FillValue": None} for name in list(ds.data_vars) + list(ds.coords)
                if ds[name].dtype.kind == "f"}
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(prefix=".run-", suffix=".nc", dir=folder)
        os.close(fd)
        _to_netcdf(ds, tmp, encoding)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)   # a temporary file's private mode is not the result's
        os.replace(tmp, path)
    except BaseException as e:
        if tmp is not None and os.path.exists(tmp):
            os.remove(tmp)
        if isinstance(e, OSError):
            raise OutputError("%s cannot be written: %s" % (path, e.strerror or e)) from None
        raise
    return path


def check_room(folder, nbytes, path):
    """OutputError, before anything is written, when the folder's file system
    has less free space than a file of about nbytes needs (with a margin for
    the format's own structures), or the process's file-size limit is below
    it: the netCDF layer does not fail cleanly when a write runs out of
    either, so the earlier file stays as it is."""
    need = int(1.1 * nbytes) + (1 << 20)
    try:
        st = os.statvfs(folder)
    except OSError:
        return
    free = st.f_bavail * st.f_frsize
    if free < need:
        raise OutputError("%s cannot be written: %s free on its file system, about %s needed"
                          % (path, size_text(free), size_text(need)))
    try:
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    except (OSError, ValueError):
        return
    if limit != resource.RLIM_INFINITY and limit < need:
        raise OutputError("%s cannot be written: the file-size limit (ulimit -f) is %s, about %s needed"
                          % (path, size_text(limit), size_text(need)))


class _Writer:
    """What xarray's ArrayWriter does with NumPy arrays: each written whole,
    at once (its test for a dask array would import dask)."""

    def add(self, source, target, region=None):
        target[region if region else ...] = source


def _plain(ds):
    """Whether every variable is a float, integer or text array with no
    encoding and no attribute the CF encoders act on: then they change
    nothing, and the file is the one to_netcdf writes."""
    return all(v.dtype.kind in "fiuU" and not v.encoding and not any(str(k).startswith("_") for k in v.attrs)
               for v in ds.variables.values())


def _to_netcdf(ds, path, encoding):
    """``ds.to_netcdf(path, engine="h5netcdf", encoding=encoding)``, through
    xarray's own h5netcdf store, without importing dask.

    Where dask is installed, to_netcdf imports it and dask.distributed
    whatever the data are (to ask which scheduler runs and which lock a
    write needs), and its CF encoders import dask.array (to ask of every
    array they make whether it is a dask array). A run's Dataset holds only
    float, integer and text arrays without encodings, which those encoders
    leave as they are; so its coordinates are named in the variables'
    attributes as xarray does it (encode_dataset_coordinates), and the store
    takes the attributes, dimensions and variables as store() would after
    encoding. Any other Dataset goes through to_netcdf itself.
    """
    if not _plain(ds):
        ds.to_netcdf(path, engine="h5netcdf", encoding=encoding)
        return
    from xarray.backends import H5NetCDFStore
    from xarray.backends.locks import HDF5_LOCK
    from xarray.conventions import encode_dataset_coordinates

    variables, attrs = encode_dataset_coordinates(ds)
    store = H5NetCDFStore.open(path, mode="w", lock=HDF5_LOCK)
    try:
        store.set_attributes(attrs)
        store.set_dimensions(variables)
        store.set_variables(variables, set(), _Writer())
    finally:
        store.close()


def read(path):
    """A run's Dataset read back from its netCDF file (loaded into memory, file closed)."""
    import xarray as xr

    with xr.open_dataset(path, engine="h5netcdf") as ds:
        ds = ds.load()
    # Older xarray releases decode netCDF strings as object arrays; give the
    # names back the fixed-width str dtype they were written with.
    for name, v in ds.variables.items():
        if v.dtype == object and all(isinstance(x, str) for x in v.values.ravel()):
            ds[name] = v.astype(str)
    return ds
