"""A run with a property set of one's own, given by its file, and a look at the zoning.

    python examples/own_properties.py [OUT]

The config's ``properties`` names the file (two_species.py beside this
script); that set is imported from the file for this run only, whatever
module named ``matprops`` the interpreter may also find.
"""
import pathlib
import sys

import movifront_model

HERE = pathlib.Path(__file__).resolve().parent

ds = movifront_model.run(
    {"properties": str(HERE / "two_species.py"), "grid.n": 101, "time.steps": 800,
     "sensitivity.parameters": ["path.offset"]},
    out=sys.argv[1] if len(sys.argv) > 1 else "out-own-properties",
    overwrite=True,   # a second run of the script replaces the first one's files
)
print("species:", [str(s) for s in ds["species"].values])
print("rim at the end (Kd x melt at the front):", ds["rim"].values[-1])
print("d rim / d T offset at the end:", ds["d_rim"].sel(parameter="path.offset").values[-1], "per K")
