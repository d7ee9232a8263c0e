# ---
# jupyter:
#   jupytext:
#     formats: py:percent
#     text_representation:
#       extension: .py
#       format_name: percent
#   kernelspec:
#     display_name: Python 3
#     language: python
#     name: python3
# ---

# %% [markdown]
# # Tutorial notebook: your own crystal, from a config to a measured profile
#
# The steps of [tutorial.md](tutorial.md), every one run: a crystal with two
# trace species of its own (Sr and Yb, [`examples/two_species.py`](../examples/two_species.py)),
# grown along a cooling path, and its zoning compared with a measured
# profile. tutorial.md explains each step; this is the same study to run and
# change.
#
# It is a plain Python script in jupytext's percent format: run it from the
# repository's top folder with `python docs/tutorial.py`, or open it in
# Jupyter from there (jupytext opens a `.py` file as a notebook; `jupytext
# --to notebook docs/tutorial.py` writes an `.ipynb`). It writes `out-mine/`,
# `out-fine/` and `zoning.png` in the folder it runs in. The test suite runs it
# and checks that it prints what tutorial.md shows.

# %%
import subprocess
import sys

import numpy as np

import movifront_model

CONFIG = "docs/examples/mycrystal.toml"


def movifront_model_command(*args):
    """Runs ``movifront-model ARGS`` as a shell would; shows what it prints and its exit status."""
    done = subprocess.run([sys.executable, "-m", "movifront_model.cli", *args], capture_output=True, text=True)
    print(done.stdout + done.stderr, end="")
    print("exit status %d" % done.returncode)
    return done.returncode


# %% [markdown]
# ## A config for your crystal
#
# [`docs/examples/mycrystal.toml`](examples/mycrystal.toml) keeps only what
# differs from the default config (`movifront-model config` prints that one
# with every field's unit). A field that is out of range is refused before
# the run, in one line, with exit status 2: here a seed as large as the cell.

# %%
print(open(CONFIG).read())
movifront_model_command("run", CONFIG, "--set", "geometry.seed_radius=300")

# %% [markdown]
# ## Run it
#
# The command writes `out-mine/run.nc` and the figures (`--force` replaces
# the folder's earlier result when this cell runs again).

# %%
movifront_model_command("run", CONFIG, "--out", "out-mine", "--force")

# %% [markdown]
# The quickest check that the grid resolves the case: twice the grid points
# and four times the steps. The content drift (crystal + melt, which should
# stay constant) falls about fourfold.

# %%
fine = movifront_model.run(movifront_model.load_config(CONFIG, ["grid.n=401", "time.steps=8000"]),
                           out="out-fine", overwrite=True, plots=False)
print("content drift on the finer grid: main species %.2e, trace species up to %.2e"
      % (fine.attrs["health_budget_drift_main"], fine.attrs["health_budget_drift_trace"]))

# %% [markdown]
# The same run from Python (the command's run is in `out-mine` already, hence
# `overwrite=True`):

# %%
import movifront_model

ds = movifront_model.run("docs/examples/mycrystal.toml", out="out-mine", overwrite=True)

# %% [markdown]
# ## Read the results
#
# `run.nc` holds one xarray Dataset, every variable with its units, the
# complete config and the version in its attributes.

# %%
import xarray as xr

ds = xr.open_dataset("out-mine/run.nc", engine="h5netcdf")
print(ds)                                  # dimensions, coordinates, variables
print(ds.attrs["config"])                  # the complete config of the run, as TOML
print(ds.front_radius.attrs["units"])      # um
print(float(ds.front_radius[-1]))          # final crystal radius

# %% [markdown]
# The crystal's zoning is `rim(time, species)`, the composition frozen in at
# the front in each step, read against the front radius of the same step.

# %%
import matplotlib.pyplot as plt

zoning = ds.rim.isel(time=slice(1, None))          # what grew, without the seed
radius = ds.front_radius.isel(time=slice(1, None))
for name in ds.species.values:
    plt.semilogy(radius, zoning.sel(species=name), label=name)
plt.xlabel("distance from the crystal's centre (um)")
plt.ylabel("crystal (ppm)")
plt.legend()
plt.savefig("zoning.png")

# %% [markdown]
# ## Compare with a measured profile
#
# [`docs/examples/measured_profile.csv`](examples/measured_profile.csv) is
# synthetic: this run sampled every 2.5 µm with 3 % noise. The misfit is
# that noise.

# %%
import numpy as np

measured = np.genfromtxt("docs/examples/measured_profile.csv", delimiter=",", names=True)

radius = ds.front_radius.values[1:]
for name in ("Sr", "Yb"):
    model_ppm = ds.rim.sel(species=name).values[1:]
    at_spots = np.interp(measured["distance_um"], radius, model_ppm)
    misfit = np.sqrt(np.mean(np.log(measured[name + "_ppm"] / at_spots) ** 2))
    print("%s: rms log misfit %.3f" % (name, misfit))

# %% [markdown]
# A path 10 K warmer fits worse, Yb most: its partition coefficient changes
# most with temperature.

# %%
warmer = movifront_model.run(movifront_model.load_config(CONFIG, ["path.offset=10"]))
for name in ("Sr", "Yb"):
    at_spots = np.interp(measured["distance_um"], warmer.front_radius.values[1:],
                         warmer.rim.sel(species=name).values[1:])
    misfit = np.sqrt(np.mean(np.log(measured[name + "_ppm"] / at_spots) ** 2))
    print("10 K warmer, %s: rms log misfit %.3f" % (name, misfit))

# %% [markdown]
# **Which way to move.** `d_rim / rim` is the relative change of the zoning
# per kelvin of offset of the whole path:

# %%
rel = ds.d_rim.sel(parameter="path.offset") / ds.rim
print(np.round(rel.isel(time=-1).values, 4))     # at the rim: [-0.0023  0.0042] per K for Sr, Yb
