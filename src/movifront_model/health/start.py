"""Before the run: a seed that cannot start.
"""
import math

from ..errors import ConfigError
from ..problem.laws import RG, MainLaws


def check_start(cfg, T0):
    """Refuses (ConfigError, exit 2) a melt undersaturated at the first
    temperature T0: the seed would dissolve from the first instant, with a
    gradient at its face no grid resolves, so the run could only stop on a
    check. Names the temperature below which the melt is supersaturated."""
    laws = MainLaws.from_config(cfg)
    Cm, initial = laws.Csat(T0), cfg["main.initial"]
    if not Cm > initial:
        return
    hint = ""
    if laws.Hs > 0.0:
        # Csat(T) = initial at 1/T = 1/Tref - (Rg/Hs) ln(initial/Cref).
        T_sat = 1.0 / (1.0 / laws.Tref - (RG / laws.Hs) * math.log(initial / laws.Cref))
        hint = "; it is supersaturated below %.5g K" % T_sat
    key = {"hold-cool": "path.start_K", "nodes": "path.node.0.T"}.get(
        cfg["path.kind"], "path.file" if cfg["path.file"] else "path.points")
    raise ConfigError(key + ": the melt is undersaturated at the first temperature %.6g K (saturation "
                      "%.4g > main.initial = %g): the seed would dissolve from the first step%s (or raise "
                      "main.initial)" % (T0, Cm, initial, hint))
