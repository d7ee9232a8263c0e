"""Sweeps and ensembles: many runs of one config on Dask workers
(``driver.sweep``), over a plan (``plan``), run in workers (``worker``),
gathered on the client (``collect``) and drawn (``figure``)."""
from .collect import FIGURE_FILE, RUNS_DIR, SWEEP_FILE, assemble, load_record, on_grid, save_record
from .driver import sweep
from .plan import DISTRIBUTIONS, Axis, Plan, load_sweep_config, parse_vary
from .worker import execute, summarise

__all__ = ["FIGURE_FILE", "RUNS_DIR", "SWEEP_FILE", "assemble", "load_record", "on_grid", "save_record", "sweep",
           "DISTRIBUTIONS", "Axis", "Plan", "load_sweep_config", "parse_vary", "execute", "summarise"]
