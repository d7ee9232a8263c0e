"""The figure of a fit: data with error bars, the fitted profile with its
±1σ band, and the normalised residuals below, one column per measured
species; the estimates with their units in the title."""
import numpy as np

from ...output import drawing
from ...output.drawing import concentration_label, pretty_unit
from .traverse import Zoning, parameter_rows


def model_band(result, positions, species_index, spot, from_rim):
    """(model, sigma) of the fitted profile at positions for one species:
    sigma the 1-sigma of the model from the estimates' covariance through
    the run's exact Jacobian (the forward sensitivities of the run at the
    estimates); sigma is None where the fit has neither (a fit by finite
    differences, a covariance that is not finite)."""
    ds = result.dataset
    names = list(result.names)
    d_front = d_rim = None
    cov = getattr(result, "covariance", None)
    sens = "d_front_radius" in ds and "parameter" in ds.dims and \
        all(n in [str(p) for p in ds["parameter"].values] for n in names)
    if sens and cov is not None and np.all(np.isfinite(cov)):
        rows = parameter_rows(ds, names)
        d_front = ds["d_front_radius"].values[rows]
        d_rim = ds["d_rim"].values[rows]
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values, d_front, d_rim)
    model, jac = zoning.sample(positions, np.full(len(positions), species_index), spot, from_rim)
    if jac is None:
        return model, None
    var = np.einsum("ip,pq,iq->i", jac, np.asarray(cov, dtype=float), jac)
    return model, np.sqrt(np.maximum(var, 0.0))


def fit_figure(result, path, canvas=None):
    profile = result.profile
    ds = result.dataset
    species = [str(s) for s in ds["species"].values]
    unit = ds["rim"].attrs.get("units", "1")
    nsp = len(profile.species)
    c = drawing.canvas(canvas)
    fig = c.new(4.2 * nsp + 2.6, 5.6, margins=(0.9, 1.9, 0.55, 0.85))
    axes = np.asarray(fig.subplots(2, nsp, squeeze=False, sharex="col",
                                   gridspec_kw={"height_ratios": [3, 1], "wspace": 0.38, "hspace": 0.08}))
    from_rim = bool(result.extra.get("from_rim", False))
    spot = float(np.max(profile.spots)) if len(profile.spots) else 0.0
    radius = float(ds["front_radius"].values[-1])
    lo = min(0.0, float(profile.positions.min()))
    hi = max(float(profile.positions.max()), radius if not from_rim else float(profile.positions.max()))
    grid = np.linspace(lo, hi, 400)
    handles = None
    for i, name in enumerate(profile.species):
        top, bottom = axes[0, i], axes[1, i]
        k = species.index(name)
        sel = profile.species_index == i
        x = profile.positions[profile.row[sel]]
        data = top.errorbar(x, profile.value[sel], yerr=profile.sigma[sel], fmt="o", ms=3, color="0.3")
        curve, band = model_band(result, grid, k, spot, from_rim)
        line, = top.plot(grid, curve, "-", color="C0")
        shown = [data, line]
        if band is not None:
            shown.append(top.fill_between(grid, curve - band, curve + band, color="C0", alpha=0.25, lw=0))
        handles = handles or shown
        drawing.title(top, name)
        top.set_ylabel(concentration_label("crystal composition", unit).replace(" (", "\n(", 1) if i == 0 else "")
        bottom.axhline(0.0, color="0.6", lw=0.8)
        bottom.plot(x, result.residuals[sel], "o", ms=3, color="C3")
        bottom.set_ylabel("(model − data) / σ" if i == 0 else "")
        bottom.set_xlabel("distance from %s (%s)" % ("rim" if from_rim else "centre", pretty_unit("um")))
    labels = ["data ±1σ", "fit" + (" (spot %g %s)" % (spot, pretty_unit("um")) if spot else "")]
    if len(handles) > 2:
        labels.append("model ±1σ")
    drawing.legend_outside(axes[0, -1], handles, labels)
    units = getattr(result, "units", None) or {}
    text = ", ".join("%s = %.4g ± %.2g%s" % (n, result.estimate[n], result.sigma[n],
                                            (" " + pretty_unit(units[n])) if pretty_unit(units.get(n, "")) else "")
                     for n in result.names)
    fig.suptitle("%s\nχ²/dof = %.3g" % (text, result.chi2_per_dof), fontsize="small")
    return c.save(path, 110)
