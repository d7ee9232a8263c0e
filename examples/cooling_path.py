"""Runs along temperature paths of one's own: a constant cooling rate and a measured path.

    python examples/cooling_path.py [OUT]

The first run holds at 1120 K for a day and then cools at 15 K/day (the
``hold-cool`` path, whose rate is a single field); the second reads the path
from a CSV file (header time_days,T_K) written here. Each run's results go
to its own folder under OUT; running the script again replaces them
(overwrite=True: without it, a folder holding an earlier run is refused).
"""
import pathlib
import sys

import movifront_model

out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "out-cooling-path")
common = {"grid.n": 101, "time.steps": 1000, "sensitivity.parameters": []}

ramp = movifront_model.run(dict(common, **{"path.kind": "hold-cool", "path.start_K": 1120.0, "path.hold_days": 1.0,
                                           "path.cooling_rate_K_per_day": 15.0, "path.duration_days": 6.0}),
                           out=out / "hold-cool", overwrite=True)

out.mkdir(parents=True, exist_ok=True)
csv = out / "measured_path.csv"
csv.write_text("time_days,T_K\n0,1100\n0.5,1090\n2,1080\n4,1040\n7,1020\n")
measured = movifront_model.run(dict(common, **{"path.file": str(csv)}), out=out / "measured", overwrite=True)

for name, ds in (("hold-cool", ramp), ("measured", measured)):
    print("%-10s final front %.3f um, final temperature %.1f K"
          % (name, ds["front_radius"].values[-1], ds["temperature"].values[-1]))
