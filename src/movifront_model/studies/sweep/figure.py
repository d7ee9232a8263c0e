"""The figure of a sweep: maps of final crystal radius and rim ratio over
its grid (sweep.png).
"""
import json

import numpy as np


def _figure_quantities(ds):
    """(label, values along run) of the figure: the final crystal radius and
    the rim ratio of the first trace species; runs that did not end ok are
    left out (NaN)."""
    ok = np.asarray(ds["status"].values == "ok")
    out = []
    if "final_front_radius" in ds:
        out.append(("final crystal radius (um)", np.where(ok, ds["final_front_radius"].values, np.nan)))
    if "rim_ratio" in ds and ds["rim_ratio"].ndim == 2 and ds["rim_ratio"].shape[1]:
        name = str(ds[ds["rim_ratio"].dims[1]].values[0])
        out.append(("rim ratio of %s, last / first step" % name,
                    np.where(ok, ds["rim_ratio"].values[:, 0], np.nan)))
    return out


def _label(v):
    return "%.4g" % v if isinstance(v, (int, float, np.number)) else str(v)


def plot_summary(ds, path):
    """Writes the sweep's summary figure: maps over the first two grid keys
    (the mean over samples, the first value of further keys), curves over a
    single grid key, or histograms of a Monte Carlo ensemble."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    quantities = _figure_quantities(ds)
    if not quantities:
        return None
    grid_keys = json.loads(ds.attrs["grid_keys"])
    logs = {k for k, given in json.loads(ds.attrs["sweep"])["vary"].items()
            if isinstance(given, str) and given.endswith(":log")}
    fig, axes = plt.subplots(1, len(quantities), figsize=(5.2 * len(quantities), 4.2), squeeze=False)
    for ax, (label, values) in zip(axes[0], quantities):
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
            ax.set_xlabel(grid_keys[0])
            ax.set_ylabel(label)
            if grid_keys[0] in logs:
                ax.set_xscale("log")
            continue
        y = axes_values[1]
        mesh = ax.pcolormesh(np.arange(len(x) + 1) - 0.5, np.arange(len(y) + 1) - 0.5, mean.T,
                             shading="flat")
        ax.set_xticks(np.arange(len(x)), [_label(v) for v in x], rotation=45)
        ax.set_yticks(np.arange(len(y)), [_label(v) for v in y])
        ax.set_xlabel(grid_keys[0])
        ax.set_ylabel(grid_keys[1])
        ax.set_title(label, fontsize=10)
        fig.colorbar(mesh, ax=ax)
    if len(grid_keys) > 2:
        fig.suptitle("at %s" % ", ".join("%s = %s" % (k, _label(np.unique(ds[k].values)[0]))
                                         for k in grid_keys[2:]),
                     fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
