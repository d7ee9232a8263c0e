"""Before the run: values the config allows that are most likely a unit slip.

A melt colder than about 900 K is a temperature in °C typed as K more
often than a melt; a diffusivity above about 1e-8 m^2/s (faster than
water's self-diffusion, let alone any silicate melt's) is a value in
um^2/s typed as m^2/s. Neither is refused, since a user may mean it: each
is one line of warning naming the value and the likely slip, in the
command's summary and in the Dataset's ``plausibility_warnings``.
"""
import numpy as np

from ..problem import path_points
from ..problem.laws import DSCALE

#: Below this the path's melt is warned about (K).
COLD_MELT_K = 900.0
#: Above this a diffusivity is warned about (m^2/s).
FAST_DIFFUSIVITY = 1e-8
#: um^2 per m^2.
UM2_PER_M2 = 1e12


def _path_key(cfg, node=0):
    """The key that gives the path's temperature at its point `node`."""
    if cfg["path.kind"] == "nodes":
        return "path.node.%d.T" % node
    return "path.start_K" if cfg["path.kind"] == "hold-cool" else "path.file" if cfg["path.file"] else "path.points"


def unit_slips(cfg, model, temperatures):
    """One line per likely unit slip of a config and its built Model: the
    path's lowest temperature, the main species' diffusivity over the steps,
    and the trace species' diffusivities of its property set at the
    temperatures (K)."""
    lines = []
    # The path is piecewise linear: its lowest temperature is at one of its points.
    points = path_points(cfg)
    k = int(np.argmin([T for _, T in points]))
    day, low = points[k][0] - points[0][0], points[k][1] + cfg["path.offset"]
    if low < COLD_MELT_K:
        lines.append("%s: the melt reaches %.6g K (at %.4g days), below ~%g K where it would have crystallised: "
                     "a temperature in °C typed as K? (%.6g °C is %.6g K)"
                     % (_path_key(cfg, k), low, day, COLD_MELT_K, low, low + 273.15))
    if len(model.Dj):
        j = int(np.argmax(model.Dj))
        D = float(model.Dj[j]) * DSCALE
        if D > FAST_DIFFUSIVITY:
            lines.append("main.D0 = %g m^2/s: the main species' diffusivity reaches %.3g m^2/s at %.6g K, above "
                         "~%g m^2/s: a value in um^2/s typed as m^2/s? (%.3g um^2/s is %.3g m^2/s)"
                         % (cfg["main.D0"], D, model.T[j + 1], FAST_DIFFUSIVITY, D, D / UM2_PER_M2))
    pset = model.pset
    if pset is not None and model.species:
        water = float(cfg["melt.water"])
        table = np.array([np.asarray(pset.TraceDiff(float(t), water), dtype=float)[:len(model.species)]
                          for t in temperatures])
        given = cfg.species_parameters()
        for s, name in enumerate(model.species):
            i = int(np.argmax(table[:, s]))
            D = float(table[i, s])
            if D > FAST_DIFFUSIVITY:
                keys = ", ".join("%s = %g" % (key, v) for key, v in given.items()
                                 if key.startswith("species.%s." % name))
                lines.append("%s: %s's diffusivity reaches %.3g m^2/s at %.6g K, above ~%g m^2/s: a value in "
                             "um^2/s typed as m^2/s? (%.3g um^2/s is %.3g m^2/s)"
                             % (keys or "property set %s" % pset.name, name, D, float(temperatures[i]),
                                FAST_DIFFUSIVITY, D, D / UM2_PER_M2))
    return lines
