"""The figures of a run, drawn from its Dataset (so also from a run.nc read back).

front.png: front radius over time with the similarity law of the first
temperature, and the temperature path; profiles.png: main and trace species
in the melt at the end and the crystal's zoning (composition against radius
in the crystal); sensitivity.png: the derivatives of the front and of the
final profiles with respect to each sensitivity parameter.
"""
import os

import numpy as np

from ..compat import tomllib
from ..config import DAY, load_config
from ..problem.laws import growth_law


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _config_of(ds):
    text = ds.attrs.get("config", "")
    if not text:
        return None
    return load_config(tomllib.loads(text))


def _label(ax, xlabel, ylabel, title, legend=None):
    """Axis labels and title; legend True for a plain one, "species" for a compact two-column one."""
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    if legend == "species":
        ax.legend(ncol=2, fontsize="small")
    elif legend:
        ax.legend()


def _save(plt, fig, path, dpi):
    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def _log_if_positive(ax, values):
    """A log scale for concentrations, unless some are not positive (a run gone wrong shows as it is)."""
    v = np.asarray(values)
    v = v[np.isfinite(v)]
    if v.size and np.all(v > 0):
        ax.set_yscale("log")


def front_figure(ds, path):
    """front.png: front radius (with the similarity law) and temperature over time."""
    plt = _pyplot()
    t = ds["time"].values
    days = t / DAY
    Xs = ds["front_radius"].values
    fig, (ax, axT) = plt.subplots(2, 1, sharex=True, figsize=(7, 6), height_ratios=[3, 1])
    ax.plot(days, Xs, label="computed front $X_s$")
    cfg = _config_of(ds)
    T0 = float(ds["temperature"].values[0])
    law = growth_law(cfg, T0) if cfg is not None else None
    if law is not None and law[0] is not None:
        lam, D, age, _ = law
        th = np.linspace(t[0], t[-1], 400)
        ax.plot(th / DAY, lam * np.sqrt(D * (th - t[0] + age)), "--",
                label=r"similarity law $\lambda\sqrt{D(t+t_v)}$ at %g K ($\lambda$ = %.4f)" % (T0, lam))
    ax.set_ylim(0, 1.3 * np.nanmax(Xs))
    ax.set_ylabel("crystal radius (um)")
    ax.legend(loc="lower right")
    R = ds["cell_radius"].values
    ax.set_title("Front radius (cell radius %.1f -> %.1f um)" % (R[0], R[-1]))
    axT.plot(days, ds["temperature"].values, color="C3")
    axT.set_ylabel("T (K)")
    axT.set_xlabel("time (days)")
    _save(plt, fig, path, 120)


def profiles_figure(ds, path):
    """profiles.png: main species at the start and end, trace species at the end, crystal zoning."""
    plt = _pyplot()
    r = ds["radius"].values
    has_trace = "trace" in ds
    fig, axes = plt.subplots(1, 3 if has_trace else 1, figsize=(16, 4.5) if has_trace else (6, 4.5), squeeze=False)
    a1 = axes[0, 0]
    a1.plot(r[0], ds["main"].values[0], ":", label="initial")
    a1.plot(r[-1], ds["main"].values[-1], label="final")
    _label(a1, "radius (um)", "main species (relative to initial melt)", "Main species", legend=True)
    if has_trace:
        a2, a3 = axes[0, 1], axes[0, 2]
        names = [str(s) for s in ds["species"].values]
        trace = ds["trace"].values
        for k, name in enumerate(names):
            a2.plot(r[-1], trace[-1, :, k], label=name)
        _log_if_positive(a2, trace[-1])
        _label(a2, "radius (um)", "trace species (relative to initial melt)", "Trace species, final",
               legend="species")
        # Zoning: each step's rim fills the shell the front swept; the seed fills the core.
        Xs = ds["front_radius"].values
        rim = ds["rim"].values
        for k, name in enumerate(names):
            radius = np.concatenate([[0.0], Xs])
            value = np.concatenate([[rim[0, k]], rim[:, k]])
            a3.step(radius, value, where="pre", label=name)
        _log_if_positive(a3, rim)
        _label(a3, "radius in the crystal (um)", "crystal composition (relative to initial melt)",
               "Crystal zoning: Kd x melt at the front", legend="species")
    _save(plt, fig, path, 120)


def sensitivity_figure(ds, path):
    """sensitivity.png: per parameter, d front radius over time, d main and d ln trace at the end."""
    plt = _pyplot()
    params = [str(p) for p in ds["parameter"].values]
    units = [str(u) for u in ds["parameter_units"].values]
    has_trace = "d_trace" in ds
    cols = 3 if has_trace else 2
    fig, axes = plt.subplots(len(params), cols, figsize=(5 * cols, 4 * len(params)), squeeze=False)
    days = ds["time"].values / DAY
    r = ds["radius"].values[-1]
    for i, (p, unit) in enumerate(zip(params, units)):
        per = " per %s" % unit if unit and unit != "1" else ""
        a1, a2 = axes[i, 0], axes[i, 1]
        a1.plot(days, ds["d_front_radius"].values[i])
        _label(a1, "time (days)", "d Xs / d %s (um%s)" % (p, per), "Front sensitivity to %s" % p)
        a2.plot(r, ds["d_main"].values[i, -1])
        _label(a2, "radius (um)", "d u / d %s" % p, "Main species sensitivity, final")
        if has_trace:
            a3 = axes[i, 2]
            dtr, tr = ds["d_trace"].values[i, -1], ds["trace"].values[-1]
            for k, name in enumerate(str(s) for s in ds["species"].values):
                # Relative sensitivity: d ln c / dp, comparable across species.
                a3.plot(r, dtr[:, k] / tr[:, k], label=name)
            _label(a3, "radius (um)", "d ln c / d %s" % p, "Trace species sensitivity, final", legend="species")
    _save(plt, fig, path, 100)


def write_all(ds, folder):
    """Writes the run's figures into folder; returns their paths."""
    files = [os.path.join(folder, "front.png"), os.path.join(folder, "profiles.png")]
    front_figure(ds, files[0])
    profiles_figure(ds, files[1])
    if "parameter" in ds.dims and ds.sizes["parameter"]:
        files.append(os.path.join(folder, "sensitivity.png"))
        sensitivity_figure(ds, files[-1])
    return files
