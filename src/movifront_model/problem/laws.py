"""Laws of the main species: its diffusivity D(T, x) = D0 exp(b x)
exp(-Ea/(Rg T)) (x water in wt%) and the saturation Csat(T) = Cref
exp(-(Hs/Rg) (1/T - 1/Tref)) the crystal face holds, and the growth law of a
seed at the first temperature.

Units: diffusivities computed in m^2/s and divided by DSCALE = 1e-12 so the
kernels see um^2/s; concentrations relative to the initial melt.
"""
import math
from dataclasses import dataclass

import numpy as np

from ..config import RG
from ..errors import ConfigError
from .similarity import growth_constant


#: The model's diffusivity unit in m^2/s: um^2/s.
DSCALE = 1e-12


@dataclass(frozen=True)
class MainLaws:
    """Diffusivity (m^2/s) and saturation (relative to the initial melt) of the main species."""

    D0: float
    Ea: float
    bw: float
    Cref: float
    Tref: float
    Hs: float

    @classmethod
    def from_config(cls, cfg):
        """The laws of a config's [main] section."""
        return cls(cfg["main.D0"], cfg["main.Ea"], cfg["main.water_factor"], cfg["main.Cref"],
                   cfg["main.Tref"], cfg["main.Hs"])

    def D(self, T, x):
        """Diffusivity, m^2/s, at T (K) and water x (wt%)."""
        return self.D0 * math.exp(self.bw * x) * math.exp(-self.Ea / (RG * T))

    def dD(self, T, x):
        """d D / d T, m^2/(s K)."""
        return self.D(T, x) * self.Ea / (RG * T * T)

    def Csat(self, T):
        """Saturation at T (K), relative to the initial melt."""
        return self.Cref * math.exp(-(self.Hs / RG) * (1.0 / T - 1.0 / self.Tref))

    def dCsat(self, T):
        """d Csat / d T, 1/K."""
        return self.Csat(T) * self.Hs / (RG * T * T)


def per_species(cfg, key, value, ntr):
    """A per-species config value (one number, or one per species) as an array of ntr."""
    if isinstance(value, list):
        if len(value) != ntr:
            raise ConfigError("%s = %s: expected one value or %d (one per trace species), got %d"
                              % (key, value, ntr, len(value)))
        return np.array(value, dtype=float)
    return np.full(ntr, float(value))


def growth_law(cfg, T0):
    """(lambda, D, virtual age, Cm) of a seed growing at temperature T0 from the config's melt.

    lambda and the age (of the similarity solution whose front sits at the
    seed radius, s) are None when the melt is not supersaturated at T0; D in
    um^2/s, Cm the saturation there.
    """
    laws = MainLaws.from_config(cfg)
    D = laws.D(T0, cfg["melt.water"]) / DSCALE
    Cm = laws.Csat(T0)
    if cfg["main.Czirc"] == Cm:
        # No growth law: the front's velocity divides by Czirc - Cm, which the
        # first step then meets (a singular step, exit 3).
        return None, D, None, Cm
    k = 2.0 * (cfg["main.initial"] - Cm) / (cfg["main.Czirc"] - Cm)
    if not 0.0 < k < 2.0:
        return None, D, None, Cm
    lam = growth_constant(k)
    return lam, D, (cfg["geometry.seed_radius"] / lam) ** 2 / D, Cm
