"""Writes the synthetic traverse the node-path example samples.

    python examples/nodes/make_traverse.py [--seed 2027]

The true path is drawn at random from the seed (not chosen to look good):
a cooling from about 1100 K to about 1000 K over ten days with a reheating
pulse (a Gaussian in time; its height, centre and width drawn), sampled at
the seven node times of nodes.toml. The crystal grown along it (the
resolution of nodes.toml) is read every 2 um from 4 um to 2 um inside its
rim through a 3 um spot (FWHM) for Sr, La and Yb, with a 3 % uncertainty
and Gaussian noise of that size:

    traverse.csv   the measured traverse
    truth.json     the true path, [[days, K], ...], for the envelope
"""
import argparse
import json
import pathlib

import numpy as np

import movifront_model
from movifront_model.compat import tomllib
from movifront_model.studies.fit import Zoning
from movifront_model.studies.fit.traverse import synthetic_traverse

HERE = pathlib.Path(__file__).resolve().parent
SPECIES = ("Sr", "La", "Yb")


def truth_path(rng, times):
    """[[days, K], ...]: a random cooling path with a reheating pulse."""
    days = times[-1] - times[0]
    start, end = rng.uniform(1090.0, 1110.0), rng.uniform(990.0, 1010.0)
    height, centre, width = rng.uniform(15.0, 40.0), rng.uniform(3.0, 7.0), rng.uniform(1.0, 2.0)
    T = start + (end - start) * (times - times[0]) / days + height * np.exp(-0.5 * ((times - centre) / width) ** 2)
    return [[float(a), float(b)] for a, b in zip(times, T)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=2027)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    doc = tomllib.loads((HERE / "nodes.toml").read_text())
    start = movifront_model.load_config({k: v for k, v in doc.items() if k not in ("priors", "data")})
    times = np.array([t for t, _ in start["path.nodes"]])
    truth = truth_path(rng, times)
    ds = movifront_model.run(start.replace({"path.nodes": truth}))
    positions = np.arange(4.0, Zoning(ds["front_radius"].values, ds["rim"].values).radius - 2.0, 2.0)
    data = synthetic_traverse(ds, positions, SPECIES, 3.0, 0.03, rng)
    columns = ["position_um"] + [c for s in data.species for c in (s, s + "_sigma")]
    table = np.full((len(data.positions), 2 * len(data.species)), np.nan)
    table[data.row, 2 * data.species_index] = data.value
    table[data.row, 2 * data.species_index + 1] = data.sigma
    lines = [",".join(columns)] + [",".join("%.6g" % v for v in [x, *row]) for x, row in zip(data.positions, table)]
    (HERE / "traverse.csv").write_text("\n".join(lines) + "\n")
    (HERE / "truth.json").write_text(json.dumps({"seed": args.seed, "nodes": truth}, indent=1) + "\n")
    print("wrote traverse.csv (%d positions) and truth.json (seed %d)" % (len(positions), args.seed))


if __name__ == "__main__":
    main()
