"""The figure of a fit: data with error bars and the fitted profile, and
the normalised residuals below, one column per measured species."""
import numpy as np

from .traverse import Zoning


def fit_figure(result, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    profile = result.profile
    ds = result.dataset
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
    species = [str(s) for s in ds["species"].values]
    nsp = len(profile.species)
    fig, axes = plt.subplots(2, nsp, figsize=(4.2 * nsp + 1.0, 5.2), squeeze=False, sharex="col",
                             gridspec_kw={"height_ratios": [3, 1]})
    from_rim = bool(result.extra.get("from_rim", False))
    spot = float(np.max(profile.spots)) if len(profile.spots) else 0.0
    lo = min(0.0, float(profile.positions.min()))
    hi = max(float(profile.positions.max()), zoning.radius if not from_rim else float(profile.positions.max()))
    grid = np.linspace(lo, hi, 400)
    for i, name in enumerate(profile.species):
        top, bottom = axes[0, i], axes[1, i]
        k = species.index(name)
        sel = profile.species_index == i
        x = profile.positions[profile.row[sel]]
        top.errorbar(x, profile.value[sel], yerr=profile.sigma[sel], fmt="o", ms=3, color="0.3", label="data")
        curve, _ = zoning.sample(grid, np.full(len(grid), k), spot, from_rim)
        top.plot(grid, curve, "-", color="C0", label="fit" + (" (spot %g um)" % spot if spot else ""))
        top.set_title(name)
        top.set_ylabel("crystal / initial melt")
        top.legend(fontsize="small")
        bottom.axhline(0.0, color="0.6", lw=0.8)
        bottom.plot(x, result.residuals[sel], "o", ms=3, color="C3")
        bottom.set_ylabel("(model - data) / sigma")
        bottom.set_xlabel("distance from %s (um)" % ("rim" if from_rim else "centre"))
    text = ", ".join("%s = %.4g +- %.2g" % (n, result.estimate[n], result.sigma[n]) for n in result.names)
    fig.suptitle("%s\nchi2/dof = %.3g" % (text, result.chi2_per_dof), fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
