"""Writes the synthetic traverses the README's fitting tutorial fits.

    python examples/fit/make_profiles.py

The crystal of start.toml, grown at the true cooling rate of 12 K/day, is
sampled every 2 um from 4 um to 2 um inside its rim through a 3 um spot
(FWHM) for Sr, La and Yb, with a 3 % uncertainty and Gaussian noise of
that size drawn from a fixed seed:

    profile_rate.csv      the reference set's laws as they are;
    profile_rate_La.csv   the same crystal with La diffusing 2.5 times
                          faster (species.La.D0 = 5e-5 m^2/s, not 2e-5);
    profile_rate_La2.csv  a second traverse of that crystal (the posterior
                          sampling tutorial, docs/sampling.md): every 3 um
                          from 3 um through a 2 um spot, its own noise.
"""
import pathlib

import numpy as np

import movifront_model
from movifront_model.studies.fit import Zoning

HERE = pathlib.Path(__file__).resolve().parent
SPECIES = ("Sr", "La", "Yb")
SPOT = 3.0
TRUTH = {"path.cooling_rate_K_per_day": 12.0}
# The crystal a laboratory measures has no grid: the data come from a run
# converged far beyond the fits' resolution (81 points, 400 steps), so a
# fit's discretisation bias is what it would be on a real traverse.
CONVERGED = {"grid.n": 641, "time.steps": 12800}


def write(name, changes, seed, first=4.0, step=2.0, spot=SPOT):
    cfg = movifront_model.load_config(HERE / "start.toml", dict(TRUTH, **CONVERGED, **changes))
    ds = movifront_model.run(cfg)
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
    positions = np.arange(first, zoning.radius - 2.0, step)
    names = list(ds["species"].values)
    rng = np.random.default_rng(seed)
    columns = ["position_um"] + (["spot_um"] if spot != SPOT else [])
    table = [positions] + ([np.full(len(positions), spot)] if spot != SPOT else [])
    for s in SPECIES:
        value, _ = zoning.sample(positions, np.full(len(positions), names.index(s)), spot)
        sigma = 0.03 * np.abs(value)
        columns += [s, s + "_sigma"]
        table += [value + sigma * rng.normal(size=len(value)), sigma]
    lines = [",".join(columns)] + [",".join("%.6g" % v for v in row) for row in np.column_stack(table)]
    (HERE / name).write_text("\n".join(lines) + "\n")
    print("wrote %s: %d positions, crystal radius %.2f um" % (name, len(positions), zoning.radius))


write("profile_rate.csv", {}, seed=12)
write("profile_rate_La.csv", {"species.La.D0": 5e-5}, seed=13)
write("profile_rate_La2.csv", {"species.La.D0": 5e-5}, seed=14, first=3.0, step=3.0, spot=2.0)
