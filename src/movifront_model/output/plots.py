"""The figures of a run, drawn from its Dataset (so also from a run.nc read back).

front.png: front radius over time with the similarity law of the first
temperature, and the temperature path in K and °C; profiles.png: main and
trace species in the melt at the end and the crystal's zoning
(composition against radius in the crystal, the time and temperature each
zone grew at on the top axis, resorption surfaces marked); sensitivity.png:
the derivatives of the front and of the final profiles with respect to
each sensitivity parameter.

Labels carry the units of the Dataset's variables (the trace species' are
the config's trace.units). The drawing is cheap (output.drawing): one
Figure reused for all of them, fixed margins, plain tick labels.
"""
import os

import numpy as np

from ..compat import tomllib
from ..config import DAY, load_config
from ..engine import zoning
from ..problem.laws import growth_law
from . import drawing
from .drawing import concentration_label, legend_outside, per_unit, pretty_unit, readable_log, title, with_unit

#: The figures write_all draws, in the order it draws them.
FIGURES = ("front.png", "profiles.png", "sensitivity.png")


def _config_of(ds):
    text = ds.attrs.get("config", "")
    if not text:
        return None
    return load_config(tomllib.loads(text))


def _days(ds):
    return ds["time"].values / DAY


def crystal_zones(front, rim):
    """The zones the final crystal keeps, from the front radius per step and
    the rim composition per step (rim[0] the seed's).

    Returns (outer, value, step, surfaces): per zone, from the core out, its
    outer radius, its composition and the step that grew it (the seed's
    zone is step 0, out to the seed radius), and the radii of the resorption
    surfaces the crystal keeps: where the front, having retreated, grew
    again. A retreat dissolves the zones beyond it, the one it stops in down
    to the radius it stops at; a run that ends retreating leaves its rim
    there, which is the crystal's face, not a surface inside it.
    """
    kept = zoning.table(zoning.replay(front, rim))
    return kept["outer"], kept["value"], kept["grown"], list(kept["outer"][kept["surface"]])


def front_figure(ds, path, canvas=None):
    """front.png: front radius (with the similarity law) and temperature over time."""
    c = drawing.canvas(canvas)
    fig = c.new(7.2, 6.0, margins=(0.85, 0.8, 0.55, 1.05))
    ax, axT = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    t = ds["time"].values
    days = _days(ds)
    Xs = ds["front_radius"].values
    ax.plot(days, Xs, label="computed front Xs")
    cfg = _config_of(ds)
    T = ds["temperature"].values
    T0 = float(T[0])
    law = growth_law(cfg, T0) if cfg is not None else None
    if law is not None and law[0] is not None:
        lam, D, age, _ = law
        th = np.linspace(t[0], t[-1], 400)
        ax.plot(th / DAY, lam * np.sqrt(D * (th - t[0] + age)), "--",
                label="similarity law λ√(D (t + age)) at %g K (λ = %.4f)" % (T0, lam))
    ax.set_ylim(0, 1.3 * np.nanmax(Xs))
    ax.set_ylabel(with_unit("crystal radius", ds["front_radius"].attrs.get("units", "um")))
    ax.legend(loc="lower left", bbox_to_anchor=(0.0, 1.01), borderaxespad=0.0, frameon=False, fontsize="small")
    R = ds["cell_radius"].values
    fig.suptitle("Front radius (cell radius %.1f → %.1f %s)" % (R[0], R[-1], pretty_unit("um")), y=0.985)
    axT.plot(days, T, color="C3")
    axT.set_ylabel("T (K)")
    drawing.celsius_axis(axT)
    axT.set_xlabel("time (days)")
    return c.save(path, 120)


def profiles_figure(ds, path, canvas=None):
    """profiles.png: main species at the start and end, trace species at the end, crystal zoning."""
    c = drawing.canvas(canvas)
    has_trace = "trace" in ds
    r = ds["radius"].values
    if not has_trace:
        fig = c.new(6.4, 4.6, margins=(0.8, 1.1, 0.55, 0.45))
        a1 = fig.subplots(1, 1)
    else:
        fig = c.new(17.4, 5.2, margins=(0.8, 1.6, 0.55, 1.2))
        a1, a2, a3 = fig.subplots(1, 3, gridspec_kw={"wspace": 0.42})
    a1.plot(r[0], ds["main"].values[0], ":", label="initial")
    a1.plot(r[-1], ds["main"].values[-1], label="final")
    a1.set_xlabel(with_unit("radius", ds["radius"].attrs.get("units", "um")))
    a1.set_ylabel(concentration_label("main species", ds["main"].attrs.get("units", "1")))
    title(a1, "Main species")
    legend_outside(a1)
    if not has_trace:
        return c.save(path, 120)
    names = [str(s) for s in ds["species"].values]
    unit = ds["trace"].attrs.get("units", "1")
    trace = ds["trace"].values
    lines = [a2.plot(r[-1], trace[-1, :, k])[0] for k in range(len(names))]
    readable_log(a2.yaxis, trace[-1])
    a2.set_xlabel(with_unit("radius", ds["radius"].attrs.get("units", "um")))
    a2.set_ylabel(concentration_label("trace species in the melt", unit))
    title(a2, "Trace species, final")
    _zoning_panel(ds, a3, names, unit)
    handles = lines + [h for h in a3.get_legend_handles_labels()[0]]
    labels = names + a3.get_legend_handles_labels()[1]
    legend_outside(a3, handles, labels)
    return c.save(path, 120)


def _zoning_panel(ds, ax, names, unit):
    """The crystal's zoning: each kept zone's composition out to its outer
    radius, resorption surfaces as dotted lines, and on the top
    axis the time (days) and temperature (K) each zone grew at."""
    front = ds["front_radius"].values
    rim = ds["rim"].values
    days, T = _days(ds), ds["temperature"].values
    outer, value, step, surfaces = crystal_zones(front, rim)
    edges = np.concatenate([[0.0], outer])
    # Each zone a flat segment out to its outer radius, joined by the steps
    # between them: one line per species (a Line2D, far cheaper to lay out
    # than the patch ax.stairs makes).
    x = np.repeat(edges, 2)[1:-1]
    for k in range(len(names)):
        ax.plot(x, np.repeat(value[:, k], 2), color="C%d" % (k % 10), lw=1.2)
    readable_log(ax.yaxis, value)
    for i, s in enumerate(surfaces):
        ax.axvline(s, color="0.35", ls=":", lw=1.0, label="resorption surface" if i == 0 else None)
    ax.set_xlim(0.0, edges[-1] * 1.02)
    ax.set_xlabel(with_unit("radius in the crystal", ds["front_radius"].attrs.get("units", "um")))
    ax.set_ylabel(concentration_label("crystal composition", unit))
    title(ax, "Crystal zoning: Kd × melt at the front", y=1.2)
    if len(outer) > 1:
        # Kept zones are in the order they grew: radius and growth time rise together.
        grown = days[step]
        top = ax.secondary_xaxis("top", functions=(lambda x: np.interp(x, outer, grown),
                                                   lambda d: np.interp(d, grown, outer)))
        from matplotlib.ticker import FixedLocator, FuncFormatter

        top.xaxis.set_major_locator(FixedLocator(_growth_ticks(outer, grown, edges[-1] * 1.02)))
        top.xaxis.set_major_formatter(FuncFormatter(lambda d, _: "%g d\n%.0f K" % (d, np.interp(d, days, T))))
        top.tick_params(labelsize="small")
        top.set_xlabel("grown at (time, temperature)", fontsize="small")


def _growth_ticks(outer, grown, width, spacing=0.14):
    """Round growth times (days) for the zoning's top axis, at least
    spacing times the axis width apart in radius (a crystal grows slower as
    it grows, so evenly spaced times would crowd at its rim)."""
    from matplotlib.ticker import MaxNLocator

    candidates = MaxNLocator(nbins=24, steps=[1, 2, 2.5, 5, 10]).tick_values(grown[0], grown[-1])
    candidates = candidates[(candidates >= grown[0]) & (candidates <= grown[-1])]
    ticks, last = [], None
    for d in candidates:
        x = np.interp(d, grown, outer)
        if last is None or x - last >= spacing * width:
            ticks.append(d)
            last = x
    return ticks


def sensitivity_figure(ds, path, canvas=None):
    """sensitivity.png: per parameter, d front radius over time, d main and d ln trace at the end."""
    c = drawing.canvas(canvas)
    params = [str(p) for p in ds["parameter"].values]
    units = [str(u) for u in ds["parameter_units"].values]
    has_trace = "d_trace" in ds
    cols = 3 if has_trace else 2
    rows = len(params)
    fig = c.new(5.3 * cols + 0.6, 3.9 * rows + 0.3, margins=(0.9, 1.0, 0.55, 0.4))
    axes = np.asarray(fig.subplots(rows, cols, squeeze=False, gridspec_kw={"wspace": 0.42, "hspace": 0.5}))
    days = _days(ds)
    r = ds["radius"].values[-1]
    length = pretty_unit(ds["front_radius"].attrs.get("units", "um"))
    conc = pretty_unit(ds["main"].attrs.get("units", "1"))
    names = [str(s) for s in ds["species"].values] if has_trace else []
    for i, (p, unit) in enumerate(zip(params, units)):
        per = per_unit(unit)
        a1, a2 = axes[i, 0], axes[i, 1]
        a1.plot(days, ds["d_front_radius"].values[i])
        a1.set_xlabel("time (days)")
        a1.set_ylabel("∂Xs/∂%s (%s%s)" % (p, length, per))
        title(a1, "Front sensitivity to %s" % p)
        a2.plot(r, ds["d_main"].values[i, -1])
        a2.set_xlabel(with_unit("radius", ds["radius"].attrs.get("units", "um")))
        a2.set_ylabel("∂u/∂%s%s" % (p, (" (%s%s)" % (conc, per)) if conc else (" (%s)" % per.strip()) if per else ""))
        title(a2, "Main species sensitivity, final")
        if has_trace:
            a3 = axes[i, 2]
            dtr, tr = ds["d_trace"].values[i, -1], ds["trace"].values[-1]
            with np.errstate(divide="ignore", invalid="ignore"):
                # Relative sensitivity: d ln c / dp, comparable across species and free of their unit.
                for k, name in enumerate(names):
                    a3.plot(r, dtr[:, k] / tr[:, k], label=name)
            a3.set_xlabel(with_unit("radius", ds["radius"].attrs.get("units", "um")))
            a3.set_ylabel("∂ ln c/∂%s%s" % (p, (" (%s)" % per.strip()) if per else ""))
            title(a3, "Trace species sensitivity, final")
            if i == 0:
                legend_outside(a3)
    return c.save(path, 100)


def figures_of(ds, folder):
    """The figures write_all draws for ds: (function(ds, path, canvas), path) each, in order."""
    out = [(front_figure, os.path.join(folder, FIGURES[0])), (profiles_figure, os.path.join(folder, FIGURES[1]))]
    if "parameter" in ds.dims and ds.sizes["parameter"]:
        out.append((sensitivity_figure, os.path.join(folder, FIGURES[2])))
    return out


def write_all(ds, folder, canvas=None, figures=None):
    """Writes the run's figures into folder (those of figures, a part of
    figures_of(ds, folder), if given); returns their paths."""
    c = drawing.canvas(canvas)
    return [draw(ds, path, c) for draw, path in (figures_of(ds, folder) if figures is None else figures)]
