"""What a run steps through: grid, times, temperature path, laws, initial state.

``build(cfg, pset)`` turns a config and its property set into a ``Model``:
the grid, the step times, every step's coefficients (gamma = Cm, Dj, dXdt and
the temperature) with their derivatives with respect to each sensitivity
parameter, the initial state and the constants. The engine only steps it.

A seed crystal of radius Xs sits in a melt cell of radius R. The main species
has the diffusivity D(T, x) = D0 exp(b x) exp(-Ea/(Rg T)) (x water in wt%) and
the crystal face holds the melt at the saturation Csat(T) = Cref exp(-(Hs/Rg)
(1/T - 1/Tref)). Other phases crystallise at the outer boundary as the melt
cools: their volume X grows linearly with the temperature drop, to
cell_loss R0^3 at the lowest temperature of the path (without the offset),
and melt back as it reheats, none left at or above the first; the steps'
rates put the wall on R^3 + X = R0^3 (problem.wall).
The melt starts with the similarity profile of a sphere growing at the first
temperature (uniform when the melt is not supersaturated there); the profile
moves with the parameters through the saturation there and the crystal's
composition, and the derivatives carried through the run start from that
movement, so they are the derivatives of the run as its config describes it.

Units: length um, time s (days in the path), temperature K, diffusivities
computed in m^2/s and divided by DSCALE = 1e-12 so the kernels see um^2/s,
concentrations relative to the initial melt.
"""
import copy
import hashlib
from dataclasses import dataclass, field

import numpy as np

from ..config import SCHEMA
from ..errors import PropertySetError
from ..properties import bad_array
from ..properties.parameters import configured, seed_tangent, species_derivatives
from .grid import make_grid, saved_steps
from .laws import DSCALE, MainLaws, growth_law, per_species
from .path import make_path, make_step_times
from .sensitivity import StepTable, step_derivatives
from .similarity import similarity_profile, similarity_profile_slope
from .wall import other_phases, wall_radii, wall_rate_tangent, wall_rates


@dataclass
class Model:
    """Everything a run needs, as arrays; step k goes from times[k] to times[k + 1].

    Per step (length steps): the coefficients Cm, Dj (um^2/s), dXdt (um^3/s)
    and the temperature Thj (T[k + 1]); per parameter and step (P x steps)
    their derivatives dCm, dDj, ddXdt and alpha = dThj/dp. Kd and dKd
    (steps x species) are the front partition coefficients and their
    temperature derivatives at each step's temperature (for the crystal's
    zoning). The initial state is u0, R0, Xs0, trace0 (node x species) and
    the seed's composition; du0 and dseed are the derivatives of u0 and of
    the seed per parameter (None: zero), the others do not move with any.
    saved lists the step indices whose profiles are kept.
    """

    xi: np.ndarray
    times: np.ndarray
    T: np.ndarray
    Cm: np.ndarray
    Dj: np.ndarray
    dXdt: np.ndarray
    constants: dict
    u0: np.ndarray
    R0: float
    Xs0: float
    saved: np.ndarray
    trace0: np.ndarray = None
    seed: np.ndarray = None
    Kd: np.ndarray = None
    dKd: np.ndarray = None
    parameters: tuple = ()
    dCm: np.ndarray = None
    dDj: np.ndarray = None
    ddXdt: np.ndarray = None
    alpha: np.ndarray = None
    du0: np.ndarray = None      # P x node: derivative of the initial main profile
    dseed: np.ndarray = None    # P x species: derivative of the seed's composition
    tol: float = 1e-12
    scheme: str = "euler"    # time.scheme: "euler" or "bdf2"
    maxiter: int = 25
    species: tuple = ()
    pset: object = None
    # Per parameter: the relative change of each step's length and of the
    # front velocity at fixed profile (P x steps), the direct derivatives of
    # the trace species' diffusivities (m^2/s) and partition coefficients
    # at each step (P x steps x species, None for a parameter that does not
    # move them directly).
    dtime: np.ndarray = None
    dV: np.ndarray = None
    dtraceD: list = None
    dtraceK: list = None
    # What the model was built from besides its config: the SHA-256 of the
    # property set's source ("properties") and of the path file ("path.file"),
    # "" where there is none; a checkpoint keeps them, and a resume whose
    # files changed is refused.
    inputs: dict = field(default_factory=dict)
    # Property tables already made for this model (see property_table).
    _tables: dict = field(default_factory=dict, init=False, repr=False, compare=False)
    # What the trace species' part is made from besides the config and the
    # property set (the step table, T0 and dT0/dp; see rebuild).
    _trace_inputs: tuple = field(default=None, init=False, repr=False, compare=False)

    @property
    def steps(self):
        """Number of time steps."""
        return len(self.times) - 1

    def property_table(self, name, ntr):
        """The property set's `name` at every step's temperature, [step,
        species], in the set's units: "TraceDiff" or "DTraceDiff" (m^2/s,
        m^2/(s K); at the melt's water too), "Kdd" or "DKdd".

        The function is looked up on the set's module, as the kernels look it
        up on the module bound to movifront.mp, and called with Python floats,
        once per distinct temperature (a hold repeats one for many steps);
        the table is made once per model, for the engines and the health
        checks alike. Every value is checked, so that a bad value at any
        step's temperature is a PropertySetError (exit 2) before the first
        step, naming the function, the temperature and the value: a 1-D
        float64 array of one value per species (checked as each call
        returns), finite, and positive for TraceDiff and Kdd (checked over
        the whole table at once; the first bad value in the order of the
        calls is named, as if each call had been checked on its own).
        """
        key = (name, ntr)
        if key not in self._tables:
            water = float(self.constants["XH2O"])
            temps, which = np.unique(self.T[1:], return_inverse=True)
            fn = getattr(self.pset.module, name)
            rows = np.empty((len(temps), ntr))
            thermal = name in ("Kdd", "DKdd")
            ndarray, f64 = np.ndarray, np.float64
            for i, T in enumerate(temps.tolist()):
                try:
                    a = fn(T) if thermal else fn(T, water)
                except (Exception, SystemExit) as e:
                    self._refuse_table(name, rows[:i], temps, water)
                    raise PropertySetError("property set %s: %s raised %s: %s"
                                           % (self.pset.name, _call(name, T, water), type(e).__name__, e)) from None
                if type(a) is not ndarray or a.dtype != f64 or a.ndim != 1 or len(a) != ntr:
                    self._refuse_table(name, rows[:i], temps, water)
                    what = bad_array(a)
                    if what:
                        raise PropertySetError("property set %s: %s returned %s; expected a 1-D float64 NumPy "
                                               "array" % (self.pset.name, _call(name, T, water), what))
                    if len(a) != ntr:
                        raise PropertySetError("property set %s: %s returned %d values; expected %d, one per "
                                               "trace species" % (self.pset.name, _call(name, T, water), len(a),
                                                                  ntr))
                rows[i] = a
            self._refuse_table(name, rows, temps, water)
            self._tables[key] = rows[which.ravel()]
        return self._tables[key]

    def _refuse_table(self, name, rows, temps, water):
        """PropertySetError for the first value of rows (one row per call, in
        the order of temps) that is not finite, or not positive for TraceDiff
        and Kdd; nothing when every value is good."""
        positive = name in ("TraceDiff", "Kdd")
        with np.errstate(invalid="ignore"):
            good = np.isfinite(rows) & (rows > 0.0) if positive else np.isfinite(rows)
        if good.all():
            return
        i, j = (int(v) for v in np.argwhere(~good)[0])
        ntr = rows.shape[1]
        raise PropertySetError("property set %s: %s returned %r for species %s; expected finite values%s"
                               % (self.pset.name, _call(name, float(temps[i]), water), float(rows[i, j]),
                                  self.species[j] if len(self.species) == ntr else j, " > 0" if positive else ""))


def _call(name, T, water):
    """A property function's call as a message names it: "Kdd(1050.0)", "TraceDiff(1050.0, 3.0)"."""
    args = (T,) if name in ("Kdd", "DKdd") else (T, water)
    return "%s(%s)" % (name, ", ".join(map(repr, args)))


def file_sha256(path):
    """The SHA-256 of a file's bytes, in hex."""
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


def build(cfg, pset):
    """The Model of a validated config with its (checked) property set."""
    if pset is not None:
        pset = configured(pset, cfg)
    path = make_path(cfg)
    offset = cfg["path.offset"]
    laws = MainLaws.from_config(cfg)
    water = cfg["melt.water"]
    xi = make_grid(cfg["grid.n"], cfg["grid.law"], cfg["grid.power"])
    times = make_step_times(cfg, path)
    steps = len(times) - 1
    T = path(times) + offset
    R0, Xs0 = cfg["geometry.cell_radius"], cfg["geometry.seed_radius"]
    unit_X = other_phases(path, path(times), R0)
    wall = wall_radii(R0, cfg["geometry.cell_loss"] * unit_X)
    dt = np.diff(times)
    Tstep = T[1:]
    D = np.array([laws.D(t, water) / DSCALE for t in Tstep])
    Cs = np.array([laws.Csat(t) for t in Tstep])
    rate = wall_rates(wall, dt, cfg["time.scheme"])
    # Initial state: the similarity profile of the first temperature around the seed.
    Czirc, Cinf = cfg["main.Czirc"], cfg["main.initial"]
    T0 = float(T[0])
    lam, D0, age, Cm0 = growth_law(cfg, T0)
    r = Xs0 + xi * (R0 - Xs0)
    parameters = tuple(cfg["sensitivity.parameters"])
    du0_dCz = np.zeros(len(r))
    if lam is not None:
        u0 = similarity_profile(r, age, D0, Cinf, Cm0, lam)
        du0_dCm = similarity_profile_slope(r / Xs0, Cinf, Cm0, Czirc, lam)
        if "main.Czirc" in parameters:
            du0_dCz = similarity_profile_slope(r / Xs0, Cinf, Cm0, Czirc, lam, wrt="Czirc")
            du0_dCz[0] = 0.0
    else:
        u0 = np.full(len(r), float(Cinf))
        du0_dCm = np.zeros(len(r))
    u0[0] = Cm0
    du0_dCm[0] = 1.0

    table = StepTable(cfg, laws, water, times[:-1], times[1:], Tstep, D, Cs,
                      wall_rate_tangent(wall, dt, unit_X, cfg["time.scheme"]),
                      Cm0, T0=T0, times=times, rate=rate, X_scale=cfg["geometry.cell_loss"] * R0 ** 3, wall=wall)
    stretch = {}
    dCm, dDj, ddXdt, alpha, dCm0, dT0 = step_derivatives(table, parameters, T0, stretch)

    model = Model(xi=xi, times=times, T=T, Cm=Cs, Dj=D, dXdt=rate,
                  constants={"Czirc": Czirc, "kpl": cfg["main.kpl"], "XH2O": water, "Dscale": DSCALE},
                  u0=u0, R0=R0, Xs0=Xs0, saved=saved_steps(steps, cfg["output.save_every"]),
                  parameters=parameters, dCm=dCm, dDj=dDj, ddXdt=ddXdt, alpha=alpha,
                  du0=np.outer(dCm0, du0_dCm) + np.outer(stretch["Cz0"], du0_dCz),
                  tol=cfg["solver.tol"], maxiter=cfg["solver.maxiter"], scheme=cfg["time.scheme"], pset=pset,
                  inputs={"properties": pset.source_hash if pset is not None else "",
                          "path.file": file_sha256(cfg["path.file"]) if cfg["path.file"] else ""})
    if parameters:
        model.dtime, model.dV = stretch["time"], stretch["V"]
    model._trace_inputs = (table, T0, dT0)
    if pset is not None:
        _add_trace_species(model, cfg, pset)
    return model


def _add_trace_species(model, cfg, pset):
    """The trace species' part of a Model (its initial state, seed, partition
    coefficients and tangent laws), from the configured property set: all a
    species.NAME value moves."""
    table, T0, dT0 = model._trace_inputs
    parameters, water = model.parameters, cfg["melt.water"]
    model.pset = pset
    ntr = len(pset.species)
    model.species = tuple(pset.species)
    initial = per_species(cfg, "trace.initial", cfg["trace.initial"], ntr)
    model.trace0 = np.ones((len(model.xi), ntr)) * initial
    Kd0 = np.asarray(pset.Kdd(T0), dtype=float)[:ntr]
    seed = cfg["trace.seed"]
    if seed == []:
        model.seed = Kd0 * initial
        model.dseed = np.outer(dT0, np.asarray(pset.DKdd(T0), dtype=float)[:ntr] * initial)
    else:
        model.seed = per_species(cfg, "trace.seed", seed, ntr)
    model.Kd = model.property_table("Kdd", ntr)
    if parameters:
        model.dKd = model.property_table("DKdd", ntr)
        # Checked here for both engines, though only the native one reads it.
        model.property_table("DTraceDiff", ntr)
        model.dtraceD, model.dtraceK = species_derivatives(pset, parameters, table, model.dtime, ntr)
        if seed == []:
            model.dseed = model.dseed + seed_tangent(pset, parameters, T0, water, initial, ntr)


def only_trace_laws_differ(a, b):
    """Whether configs a and b differ at most in the property set's law
    parameters (species.NAME values): every other field the same."""
    return all(a[k] == b[k] for k in SCHEMA)


def rebuild(model, cfg, pset):
    """The Model of cfg made from `model`, built from a config that differs
    from cfg only in species.NAME values (only_trace_laws_differ), with the
    same (checked) property set: the main species' part is reused as it is
    (none of it depends on those values) and the trace species' part made
    again, so the result is the Model build(cfg, pset) makes, value for
    value. None for a model without trace species' inputs to remake."""
    if pset is None or getattr(model, "_trace_inputs", None) is None:
        return None
    new = copy.copy(model)
    new._tables = {}
    new.dseed = None
    _add_trace_species(new, cfg, configured(pset, cfg))
    return new


def constant_model(xi, times, u0, R0, Xs0, Cm, Dj, Czirc, kpl=0.0, dXdt=0.0, Thj=1000.0, xh2o=3.0,
                   tol=1e-12, maxiter=25, save_every=1):
    """A Model of fixed coefficients and no trace species (validation problems)."""
    steps = len(times) - 1
    return Model(xi=np.asarray(xi, dtype=float), times=np.asarray(times, dtype=float),
                 T=np.full(steps + 1, float(Thj)), Cm=np.full(steps, float(Cm)), Dj=np.full(steps, float(Dj)),
                 dXdt=np.full(steps, float(dXdt)),
                 constants={"Czirc": Czirc, "kpl": kpl, "XH2O": xh2o, "Dscale": DSCALE},
                 u0=np.asarray(u0, dtype=float), R0=float(R0), Xs0=float(Xs0),
                 saved=saved_steps(steps, save_every), tol=tol, maxiter=maxiter)
