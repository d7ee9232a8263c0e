"""The figure of a sweep: maps over its grid of the quantities asked for
(sweep.png; by default the final crystal radius and the rim ratio of the
first trace species).
"""
import json

import numpy as np

from ...config import suggest
from ...errors import ConfigError
from ...output import drawing
from ...output.drawing import pretty_unit, with_unit

#: What sweep.png can map: the per-run quantities of a sweep record, and
#: whether each is one value per trace species (worker.summarise).
QUANTITIES = {
    "final_front_radius": ("final crystal radius", False),
    "final_cell_radius": ("final cell radius", False),
    "final_temperature": ("temperature at the end", False),
    "final_time": ("time at the end", False),
    "final_rim": ("final rim composition of %s", True),
    "rim_ratio": ("rim ratio of %s, last / first step", True),
    "steps_done": ("steps done", False),
    "newton_iterations_total": ("Newton iterations", False),
    "run_time_s": ("wall time of the run", False),
}

DEFAULT_QUANTITIES = ("final_front_radius", "rim_ratio")


def check_figure(quantities, species=None, known_species=None):
    """The quantities sweep.png maps (a list; the defaults for None),
    checked before any run: ConfigError for a name it cannot map, or a
    species the property set (when its names are known) does not have."""
    if quantities is None:
        quantities = list(DEFAULT_QUANTITIES)
    elif isinstance(quantities, str):
        quantities = [quantities]
    quantities = list(quantities)
    if not quantities:
        raise ConfigError("sweep figure: name at least one quantity (%s)" % ", ".join(QUANTITIES))
    for q in quantities:
        if q not in QUANTITIES:
            raise ConfigError("sweep figure: %r is no quantity of a sweep (%s)%s"
                              % (q, ", ".join(QUANTITIES), suggest(q, list(QUANTITIES))))
    if species is not None and known_species is not None and species not in known_species:
        raise ConfigError("sweep figure: species %r is not in the property set (it has: %s)"
                          % (species, ", ".join(known_species)))
    return quantities


def _figure_quantities(ds, quantities=None, species=None):
    """(label, unit, values along run) of each panel; runs that did not end ok are
    left out (NaN). A per-species quantity takes the species asked for, or
    the first."""
    ok = np.asarray(ds["status"].values == "ok")
    out = []
    for name in check_figure(quantities):
        if name not in ds:
            continue
        words, per_species = QUANTITIES[name]
        var = ds[name]
        values = var.values
        if per_species:
            if var.ndim != 2 or not var.shape[1]:
                continue
            dim = var.dims[1]
            names = [str(s) for s in ds[dim].values]
            chosen = names[0] if species is None else species
            if chosen not in names:
                raise ConfigError("sweep figure: species %r is not in the sweep (it has: %s)"
                                  % (chosen, ", ".join(names)))
            values = values[:, names.index(chosen)]
            words = words % chosen
        unit = var.attrs.get("units", "")
        out.append((with_unit(words, unit), unit, np.where(ok, values, np.nan)))
    return out


def _label(v):
    return "%.4g" % v if isinstance(v, (int, float, np.number)) else str(v)


def _key_label(ds, key):
    return with_unit(key, ds[key].attrs.get("units", ""))


def plot_summary(ds, path, quantities=None, species=None, canvas=None):
    """Writes the sweep's summary figure: maps over the first two grid keys
    (the mean over samples, the first value of further keys), curves over a
    single grid key, or histograms of a Monte Carlo ensemble, one panel per
    quantity."""
    from matplotlib.ticker import MaxNLocator

    panels = _figure_quantities(ds, quantities, species)
    if not panels:
        return None
    grid_keys = json.loads(ds.attrs["grid_keys"])
    logs = {k for k, given in json.loads(ds.attrs["sweep"])["vary"].items()
            if isinstance(given, str) and given.endswith(":log")}
    c = drawing.canvas(canvas)
    maps = len(grid_keys) >= 2
    width = 5.4 if maps else 4.6
    fig = c.new(width * len(panels) + 0.4, 4.6, margins=(1.0, 0.4 if not maps else 0.2, 0.95, 0.6))
    axes = fig.subplots(1, len(panels), squeeze=False, gridspec_kw={"wspace": 0.55 if maps else 0.4})[0]
    for ax, (label, unit, values) in zip(axes, panels):
        if not grid_keys:
            ax.hist(values[np.isfinite(values)], bins="auto")
            ax.xaxis.set_major_locator(MaxNLocator(5))
            ax.set_xlabel(label)
            ax.set_ylabel("runs")
            continue
        axes_values = [np.unique(ds[k].values) for k in grid_keys]
        index = [np.searchsorted(v, ds[k].values) for k, v in zip(grid_keys, axes_values)]
        total = np.zeros([len(v) for v in axes_values])
        count = np.zeros_like(total)
        good = np.isfinite(values)
        np.add.at(total, tuple(ix[good] for ix in index), values[good])
        np.add.at(count, tuple(ix[good] for ix in index), 1)
        with np.errstate(invalid="ignore"):
            mean = total / count
        mean[count == 0] = np.nan
        mean = mean[(slice(None),) * min(2, mean.ndim) + (0,) * max(0, mean.ndim - 2)]
        x = axes_values[0]
        if len(grid_keys) == 1:
            ax.plot(x, mean, "o-")
            ax.set_xlabel(_key_label(ds, grid_keys[0]))
            ax.set_ylabel(label)
            if grid_keys[0] in logs:
                drawing.readable_log(ax.xaxis, x)
            continue
        y = axes_values[1]
        mesh = ax.pcolormesh(np.arange(len(x) + 1) - 0.5, np.arange(len(y) + 1) - 0.5, mean.T,
                             shading="flat")
        ax.set_xticks(np.arange(len(x)))
        ax.set_xticklabels([_label(v) for v in x], rotation=45)
        ax.set_yticks(np.arange(len(y)))
        ax.set_yticklabels([_label(v) for v in y])
        ax.set_xlabel(_key_label(ds, grid_keys[0]))
        ax.set_ylabel(_key_label(ds, grid_keys[1]))
        drawing.title(ax, label, fontsize=10)
        fig.colorbar(mesh, ax=ax).set_label(pretty_unit(unit))
    if len(grid_keys) > 2:
        fig.suptitle("at %s" % ", ".join("%s = %s" % (_key_label(ds, k), _label(np.unique(ds[k].values)[0]))
                                         for k in grid_keys[2:]),
                     fontsize=9)
    return c.save(path, 110)
