"""The config's schema: every field with its default, unit, doc and allowed values.

A field is named by its dotted key (``grid.n``, ``path.points``, ``main.D0``);
the same key serves the TOML file (``[grid]`` table, key ``n``), overrides
(``--set grid.n=401``), sweeps and fits. Each field's value is checked here
on its own (``check_field``) and with the others (``check_together``).
"""
import difflib
import json
import math
import re
from dataclasses import dataclass

from ..errors import ConfigError

DAY = 86400.0


# The config keys a run can carry forward sensitivities to, in the order the
# config reference lists them. Each has its per-step derivatives in
# problem.sensitivity.PARAMETERS, which holds exactly these keys (a test
# compares the two); a config naming another key is refused here.
SENSITIVITY_PARAMETERS = (
    "path.offset", "main.D0", "main.Cref", "geometry.cell_loss", "main.Ea", "main.water_factor", "main.Tref",
    "main.Hs", "main.Czirc", "path.start_K", "path.hold_days", "path.cooling_rate_K_per_day",
    "path.duration_days",
)


# Parameters of the property set's laws: "species.<name>" with a parameter name
# the set declares (e.g. species.Rb.D0). Any number is taken here; the set
# checks the name when the run is built.
SPECIES_PREFIX = "species."


def is_species_key(key):
    """Whether key names a parameter of the property set (species.NAME...)."""
    return isinstance(key, str) and key.startswith(SPECIES_PREFIX) and len(key) > len(SPECIES_PREFIX)


# One node of a node path (path.kind = "nodes"): "path.node.K.T" its
# temperature (K), "path.node.K.t" its time (days), K counted from 0 in the
# order of path.nodes. Such a key reads and sets that entry of path.nodes,
# in overrides, fits and sensitivity.parameters alike.
NODE_KEY = re.compile(r"path\.node\.(0|[1-9][0-9]*)\.([Tt])\Z")
#: What each part of a node key names: the column of path.nodes and its unit.
NODE_PARTS = {"t": (0, "days"), "T": (1, "K")}


def is_node_key(key):
    """Whether key is written as a node of a node path (path.node.K.T or path.node.K.t)."""
    return isinstance(key, str) and NODE_KEY.match(key) is not None


def node_of(key):
    """(K, column of path.nodes) of a node key."""
    m = NODE_KEY.match(key)
    return int(m.group(1)), NODE_PARTS[m.group(2)][0]


def check_node_key(key, v, where=""):
    """Refuses a node key a config with values v cannot take: another path
    kind, or a node the table does not have; where: what names the key
    (e.g. "sensitivity.parameters: "), for the message."""
    if v["path.kind"] != "nodes":
        raise ConfigError("%s%s: node keys need path.kind = \"nodes\" (this path is \"%s\")"
                          % (where, key, v["path.kind"]))
    k, _ = node_of(key)
    if k >= len(v["path.nodes"]):
        raise ConfigError("%s%s: path.nodes has %d nodes, numbered 0 to %d" % (where, key, len(v["path.nodes"]),
                                                                            len(v["path.nodes"]) - 1))


@dataclass(frozen=True)
class Field:
    """One config field: dotted key, default, unit, doc, kind and allowed values.

    kind is one of "float", "int", "str", "bool", "choice", "points"
    (a list of [days, K] pairs), "floats" (a number or a list of numbers),
    "keys" (a list of dotted config keys). lo/hi bound numbers; lo_open makes
    the lower bound strict. Every number a run reads has both bounds: the
    range in which the model's arithmetic stays finite (and, where it is
    narrower, the range a run can mean something in); `limits` adds, in
    words, what the field must satisfy together with others (checked with
    them: check_together, check_path and problem.path.check_steps).
    fit_bounds, for the fields a fit may move, are the values the quantity
    can take at all (a sign, a fraction's 0..1; None where open): the
    bounds of a fit's search, whose trial values beyond the range above
    are refused runs, which the fit takes as failed points.
    """

    key: str
    default: object
    unit: str
    doc: str
    kind: str = "float"
    choices: tuple = ()
    lo: float = None
    hi: float = None
    lo_open: bool = False
    limits: str = ""
    fit_bounds: tuple = None

    def allowed(self):
        """What the field allows on its own, in words, for error messages."""
        if self.kind == "choice":
            return "one of " + ", ".join(json.dumps(c) for c in self.choices)
        if self.kind in ("float", "int", "floats"):
            what = {"float": "a number", "int": "an integer", "floats": "a number or a list of numbers"}[self.kind]
            parts = []
            if self.lo is not None:
                parts.append("%s %s" % (">" if self.lo_open else ">=", bound_text(self.lo)))
            if self.hi is not None:
                parts.append("<= %s" % bound_text(self.hi))
            return what + (" " + " and ".join(parts) if parts else "")
        return {"str": "a string", "bool": "true or false",
                "points": "a list of [days, K] pairs",
                "keys": "a list of parameter names from: " + ", ".join(SENSITIVITY_PARAMETERS)
                + ", a node path's path.node.K.T and path.node.K.t (K from 0) or the property set's species.NAME "
                "parameters"}[self.kind]

    def reference(self):
        """What the field allows, on its own and with the others (the config reference's column)."""
        return self.allowed() + ("; " + self.limits if self.limits else "")


def _fmt(x):
    """A number as a message shows it: integral values without a fraction, others exactly."""
    if isinstance(x, float):
        return "%d" % x if x.is_integer() and abs(x) < 1e15 else repr(x)
    return str(x)


def bound_text(x):
    """A bound as the reference shows it: integers in full, other numbers
    in six digits with a plain exponent (1e-100, 1e10)."""
    if isinstance(x, int):
        return str(x)
    text = "%.6g" % x
    if "e" in text:
        mantissa, exponent = text.split("e")
        text = "%se%d" % (mantissa, int(exponent))
    return text


F = Field


HEALTH_ACTIONS = ("error", "warn", "off")


#: The units trace.units allows: "1" (relative to the initial melt), or a
#: mass fraction. The model's trace equations are linear and homogeneous, so
#: the unit is a name carried into the results and figures, never a factor.
TRACE_UNITS = ("1", "ppm", "ppb", "wt%")

#: Gas constant, J/(mol K).
RG = 8.314462618

# The ranges a run's arithmetic stays finite in, with room for the products
# the steps form of them. Temperatures (K) of the path, with its offset, and
# Tref; times of the path (days); concentrations relative to the initial melt.
T_MIN, T_MAX = 1.0, 1e5
DAYS_MAX = 1e9
CONC_MIN, CONC_MAX = 1e-100, 1e12
# The main species' laws at the path's temperatures: the diffusivity (m^2/s;
# at its top faster than diffusion in any melt, where a step's front jump
# leaves the cell) and the saturation; each exponent of the laws at most
# EXP_MAX in size, so that exp() neither overflows nor underflows into the
# subnormals.
D_MIN, D_MAX = 1e-40, 1e-4
EXP_MAX = 700.0
# Steps of a run: with fewer than STEPS_MIN the first step alone spans most
# of the path (backward Euler over steps that long loses tens of per cent
# of the main content); STEPS_MAX bounds the per-step tables.
STEPS_MIN, STEPS_MAX = 3, 10 ** 8
GRID_MAX = 10 ** 6
# How much larger than the seed the cell may be.
CELL_PER_SEED = 1e9
# The saved output a run makes without being asked for more, bytes.
OUTPUT_MAX_BYTES = 2e9

_LAWS_D = ("with main.D0, main.Ea, main.water_factor and melt.water: the main diffusivity between %s and %s m^2/s "
           "and Ea/(Rg T) <= %s at the path's temperatures" % (bound_text(D_MIN), bound_text(D_MAX),
                                                               bound_text(EXP_MAX)))
_LAWS_C = ("with main.Cref, main.Tref and main.Hs: the saturation between %s and %s and "
           "|Hs/Rg (1/T - 1/Tref)| <= %s at the path's temperatures"
           % (bound_text(CONC_MIN), bound_text(CONC_MAX), bound_text(EXP_MAX)))
_PATH_T = "the path's temperatures with path.offset between %s and %s K" % (bound_text(T_MIN), bound_text(T_MAX))
_STEPS = "the path in at least %d and at most %s steps" % (STEPS_MIN, bound_text(STEPS_MAX))


FIELDS = (
    F("properties", "movifront_model.reference", "",
      "property set of the trace species: a Python file path or a dotted module name", "str"),
    F("engine", "native", "",
      "stepping engine: native (the time steps in C++) or python (the same steps written plainly in Python); both give the "
      "same results to the last bit", "choice", ("native", "python")),
    F("main.D0", 1.3e-3, "m^2/s", "main-species diffusivity prefactor: D = D0 exp(water_factor x) exp(-Ea/(Rg T))",
      lo=0.0, lo_open=True, hi=1e10, limits=_LAWS_D, fit_bounds=(0.0, None)),
    F("main.Ea", 200.0e3, "J/mol", "activation energy of the main-species diffusivity", lo=0.0, hi=1e7,
      limits=_LAWS_D, fit_bounds=(0.0, None)),
    F("main.water_factor", 0.3, "1/wt%", "water dependence b of the main-species diffusivity (factor exp(b) per wt%)",
      lo=-7.0, hi=7.0, limits=_LAWS_D, fit_bounds=(None, None)),
    F("main.Cref", 1.0, "initial melt", "saturation at Tref: Csat(T) = Cref exp(-(Hs/Rg) (1/T - 1/Tref))",
      lo=CONC_MIN, hi=CONC_MAX, limits=_LAWS_C, fit_bounds=(0.0, None)),
    F("main.Tref", 1150.0, "K", "reference temperature of the saturation law", lo=T_MIN, hi=T_MAX, limits=_LAWS_C,
      fit_bounds=(0.0, None)),
    F("main.Hs", 100.0e3, "J/mol", "enthalpy of the saturation law", lo=-1e7, hi=1e7, limits=_LAWS_C,
      fit_bounds=(None, None)),
    F("main.Czirc", 100.0, "initial melt", "main-species concentration in the crystal", lo=CONC_MIN, hi=CONC_MAX,
      fit_bounds=(0.0, None)),
    F("main.kpl", 0.0, "1", "partition coefficient of the main species into the outer phases", lo=0.0, hi=1e6),
    F("main.initial", 1.0, "initial melt", "main-species concentration of the melt at the start (far from the seed)",
      lo=CONC_MIN, hi=CONC_MAX),
    F("melt.water", 3.0, "wt%", "water content of the melt", lo=0.0, hi=100.0, limits=_LAWS_D),
    F("geometry.seed_radius", 2.0, "um", "radius of the seed crystal at the start", lo=0.0, lo_open=True, hi=1e6,
      limits="below geometry.cell_radius and at least %s of it" % bound_text(1.0 / CELL_PER_SEED)),
    F("geometry.cell_radius", 250.0, "um", "radius of the melt cell at the start", lo=0.0, lo_open=True, hi=1e6),
    F("geometry.cell_loss", 0.3, "1",
      "fraction of the cell volume taken by other phases at the lowest temperature of the path "
      "(their volume grows linearly with the temperature drop)", lo=0.0, hi=1.0, fit_bounds=(0.0, 1.0)),
    F("path.kind", "points", "",
      "temperature path: \"points\" (path.points or path.file, piecewise linear), \"hold-cool\" "
      "(hold at start_K for hold_days, then cool at cooling_rate_K_per_day until duration_days) or \"nodes\" "
      "(path.nodes, piecewise linear, each node's temperature and inner node's time a parameter)",
      "choice", ("points", "hold-cool", "nodes")),
    F("path.points", [[0.0, 1100.0], [1.5, 1100.0], [10.0, 1000.0]], "[days, K]",
      "points of the temperature path, times increasing", "points",
      limits="times between -%s and %s days, %s" % (bound_text(DAYS_MAX), bound_text(DAYS_MAX), _PATH_T)),
    F("path.nodes", [[0.0, 1100.0], [5.0, 1050.0], [10.0, 1000.0]], "[days, K]",
      "nodes: the nodes of the temperature path, times increasing; node K (from 0) is path.node.K.t (days) and "
      "path.node.K.T (K) in overrides, fits and sensitivity.parameters (heating and cooling segments alike)",
      "points", limits="times between -%s and %s days, %s" % (bound_text(DAYS_MAX), bound_text(DAYS_MAX), _PATH_T)),
    F("path.file", "", "", "CSV file of the path (header time_days,T_K, or time_days,T_C for temperatures in degrees "
      "Celsius); replaces path.points when given; its rows within the limits of path.points", "str"),
    F("path.start_K", 1100.0, "K", "hold-cool: temperature of the hold", lo=T_MIN, hi=T_MAX, limits=_PATH_T,
      fit_bounds=(0.0, None)),
    F("path.hold_days", 1.5, "days", "hold-cool: length of the hold", lo=0.0, hi=DAYS_MAX, fit_bounds=(0.0, None)),
    F("path.cooling_rate_K_per_day", 100.0 / 8.5, "K/day", "hold-cool: cooling rate after the hold (positive cools)",
      lo=-1e9, hi=1e9, limits=_PATH_T, fit_bounds=(None, None)),
    F("path.duration_days", 10.0, "days", "hold-cool: length of the whole path", lo=0.0, lo_open=True, hi=DAYS_MAX,
      fit_bounds=(0.0, None)),
    F("path.offset", 0.0, "K", "added to every temperature of the path", lo=-T_MAX, hi=T_MAX, limits=_PATH_T,
      fit_bounds=(None, None)),
    F("trace.initial", 1.0, "trace.units",
      "initial melt value of each trace species (one number for all, or one per species); the melt starts uniform",
      "floats", lo=CONC_MIN, hi=CONC_MAX),
    F("trace.seed", [], "trace.units",
      "composition of the seed for each trace species (one number or one per species); "
      "empty: in equilibrium with the initial melt at the first temperature (Kd x initial)", "floats", lo=0.0,
      hi=CONC_MAX),
    F("trace.units", "1", "",
      "unit of the trace species' concentrations: of trace.initial, trace.seed and every trace result, which "
      "the trace equations carry as given (they are linear); \"1\" relative to the initial melt, \"ppm\" "
      "and \"ppb\" by mass (ug/g, ng/g), \"wt%\"", "choice", TRACE_UNITS),
    F("grid.law", "ends", "",
      "grid law in the transformed coordinate: \"ends\" (3s^2 - 2s^3, bunched toward both boundaries), "
      "\"power\" (s^power, toward the crystal face), \"uniform\"", "choice", ("ends", "power", "uniform")),
    F("grid.n", 201, "", "grid points across the melt shell", "int", lo=3, hi=GRID_MAX),
    F("grid.power", 2.0, "", "exponent of the power grid law", lo=1.0, hi=8.0),
    F("time.steps", 3000, "", "number of time steps (ignored when time.dt is set)", "int", lo=1, hi=STEPS_MAX,
      limits="at least %d: with fewer the first step alone spans most of the path" % STEPS_MIN),
    F("time.power", 2.0, "", "exponent of the time grid: 1 uniform, > 1 bunches steps toward the start",
      lo=0.1, hi=10.0, limits="every step of positive length"),
    F("time.dt", 0.0, "s", "uniform time step; 0 uses time.steps and time.power", lo=0.0, hi=1e15, limits=_STEPS),
    F("time.scheme", "euler", "",
      "time scheme: \"euler\" (backward Euler, first order) or \"bdf2\" (variable-step BDF2, second order: "
      "each step after the first is a backward-Euler solve of length dt (1 + w) / (1 + 2 w) from "
      "y_k + w^2 / (1 + 2 w) (y_k - y_k-1), w the ratio of the step to the one before; the first step is "
      "backward Euler)", "choice", ("euler", "bdf2")),
    F("solver.tol", 1e-12, "1", "Newton stops after an update at most tol times the largest |u|",
      lo=0.0, lo_open=True, hi=1e-3),
    F("solver.maxiter", 25, "", "most Newton updates per step", "int", lo=1, hi=1000),
    F("sensitivity.parameters", ["path.offset"], "",
      "config keys of the forward sensitivities carried through the run (empty: none)", "keys"),
    F("output.save_every", 0, "steps", "save the profiles every this many steps (0: about 100 snapshots)",
      "int", lo=0, hi=STEPS_MAX),
    F("output.max_bytes", OUTPUT_MAX_BYTES, "bytes",
      "largest saved output a run makes (profiles, traces and their tangents at the saved steps, and the time "
      "series), estimated before the first step; a run that would save more is refused", lo=0.0, lo_open=True, hi=1e15),
    F("output.plots", True, "", "write the figures with run.nc", "bool"),
    # Health checks after every step (movifront_model.health): "error" stops the run
    # (exit 3, results so far kept), "warn" notes it in the summary and the Dataset.
    F("health.finite", "error", "", "every value of a step finite", "choice", HEALTH_ACTIONS),
    F("health.negative", "error", "", "no concentration below -health.negative_tol times its species' largest",
      "choice", HEALTH_ACTIONS),
    F("health.negative_tol", 1e-9, "1", "tolerance of the negative check, relative to the species' largest value",
      lo=0.0, hi=1.0),
    F("health.boundary_rows", "error", "",
      "where the front or the cell wall feeds a trace species into the shell ((1 - K) V > 0, W < 0), the "
      "trace step keeps every value positive: its pivot figure below health.boundary_rows_max (at 1 the "
      "step's matrix stops being monotone)", "choice", HEALTH_ACTIONS),
    F("health.boundary_rows_max", 0.5, "1", "bound of the boundary rows' pivot figure", lo=0.0, lo_open=True,
      hi=1.0),
    F("health.peclet", "error", "",
      "the trace step stays monotone: cell Peclet number |w + D/r| dr / D below health.peclet_max for every species",
      "choice", HEALTH_ACTIONS),
    F("health.peclet_max", 2.0, "1", "bound of the cell Peclet number (the scheme is monotone below 2)",
      lo=0.0, lo_open=True, hi=2.0),
    F("health.budget", "warn", "",
      "relative drift of the content (crystal + melt) of each species below health.budget_max, "
      "checked about 20 times a run and at its end", "choice", HEALTH_ACTIONS),
    F("health.budget_max", 1e-2, "1", "bound of the relative content drift", lo=0.0, lo_open=True, hi=1.0),
    F("health.budget_stop", 1.0, "1",
      "relative content drift at which the budget check stops the run (exit 3) even where health.budget only "
      "warns: a content doubled or gone, or one that is no number, is no discretisation error", lo=0.0,
      lo_open=True, hi=1e6),
    F("health.min_radius", 1e-3, "um",
      "a crystal dissolved below this radius ends the run (exit 4, the event in the Dataset); a dissolving one "
      "ends it earlier once its radius is at most 10 steps' retreat or 2 first cells (docs/model.md)", lo=0.0,
      lo_open=True, hi=1e6, limits="below geometry.seed_radius"),
    F("checkpoint.every", 1000, "steps",
      "write DIR/checkpoint.npz every this many steps (0: only when the run stops early); "
      "movifront-model run --resume DIR continues from it", "int", lo=0, hi=STEPS_MAX),
)


SCHEMA = {f.key: f for f in FIELDS}


def check_field(field, value):
    """The value converted to the field's kind, or ConfigError naming all three."""
    key, kind = field.key, field.kind

    def refuse(why=None):
        raise ConfigError("%s = %s: %s" % (key, _show(value), why or ("expected " + field.allowed())))

    def number(v, integer=False):
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            refuse()
        if integer:
            # An integer field takes integers only: 401.0 or 1e3 is a float
            # (in TOML too), refused rather than rounded, saying how to write it.
            if isinstance(v, float):
                if math.isfinite(v) and v.is_integer() and _within(field, v):
                    refuse("expected %s, written as one (%d, without a decimal point or exponent)"
                           % (field.allowed(), v))
                refuse()
            return v
        try:
            v = float(v)
        except OverflowError:       # an integer beyond every float
            refuse()
        if not math.isfinite(v):
            refuse("expected a finite number")
        return v

    def bounded(v):
        if not _within(field, v):
            refuse("expected " + field.allowed())
        return v

    if kind in ("float", "int"):
        return bounded(number(value, kind == "int"))
    if kind == "str":
        if not isinstance(value, str):
            refuse()
        return value
    if kind == "bool":
        if not isinstance(value, bool):
            refuse()
        return value
    if kind == "choice":
        if value not in field.choices:
            refuse()
        return value
    if kind == "floats":
        if isinstance(value, (list, tuple)):
            return [bounded(number(v)) for v in value]
        return bounded(number(value))
    if kind == "points":
        if not isinstance(value, (list, tuple)) or not all(
                isinstance(p, (list, tuple)) and len(p) == 2 for p in value):
            refuse()
        points = [[number(t), number(T)] for t, T in value]
        if len(points) < 2:
            refuse("a path needs at least two points")
        # Points are counted from 1 in messages; nodes from 0, as their keys
        # path.node.K.T count them.
        first, word = (0, "node") if key == "path.nodes" else (1, "point")
        for i, (a, b) in enumerate(zip(points, points[1:]), start=first + 1):
            if b[0] == a[0]:
                refuse("%s %d ends a zero-length path segment (time %s days twice)" % (word, i, _fmt(a[0])))
            if b[0] < a[0]:
                refuse("times must increase (%s %d at %s days comes after %s days)"
                       % (word, i, _fmt(b[0]), _fmt(a[0])))
        for i, (t, T) in enumerate(points, start=first):
            if T <= 0.0:
                refuse("%s %d: temperatures must be > 0 K" % (word, i))
            if not abs(t) <= DAYS_MAX:
                refuse("%s %d: times must lie between -%s and %s days"
                       % (word, i, bound_text(DAYS_MAX), bound_text(DAYS_MAX)))
        return points
    if kind == "keys":
        if not isinstance(value, (list, tuple)) or not all(isinstance(v, str) for v in value):
            refuse()
        for v in value:
            if v not in SENSITIVITY_PARAMETERS and not is_species_key(v) and not is_node_key(v):
                refuse("unknown parameter %s: expected %s%s"
                       % (json.dumps(v), field.allowed(), suggest(v, SENSITIVITY_PARAMETERS)))
        if len(set(value)) != len(value):
            refuse("a parameter is named twice")
        return list(value)
    raise AssertionError(kind)


def _within(field, v):
    """Whether a number lies in the field's own range."""
    if field.lo is not None and (v < field.lo or (field.lo_open and v == field.lo)):
        return False
    return field.hi is None or v <= field.hi


def toml_value(v):
    """A plain value (number, string, bool, list of them) as TOML writes it."""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    raise TypeError("no TOML form for %r" % (v,))


def _show(value):
    try:
        return toml_value(value)
    except (TypeError, ValueError):
        return repr(value)


def suggest(word, candidates):
    near = difflib.get_close_matches(word, candidates, n=1, cutoff=0.5)
    return " (did you mean %s?)" % near[0] if near else ""


# The fields each path kind reads; the others must keep their defaults, so
# that a value given for another kind is refused rather than ignored.
HOLD_COOL_FIELDS = ("path.start_K", "path.hold_days", "path.cooling_rate_K_per_day", "path.duration_days")


def _unused(v, key, why):
    if v[key] != SCHEMA[key].default:
        raise ConfigError("%s = %s: %s; leave it out" % (key, _show(v[key]), why))


def check_together(v):
    """Checks across fields; v holds converted values."""
    kind = v["path.kind"]
    if kind != "nodes":
        _unused(v, "path.nodes", 'it is read by path.kind = "nodes" only, and this path is "%s"' % kind)
    if kind == "nodes":
        _unused(v, "path.points", 'it is read by path.kind = "points" only, and this path is "nodes"')
        for key in HOLD_COOL_FIELDS:
            _unused(v, key, 'it is read by path.kind = "hold-cool" only, and this path is "nodes"')
        if v["path.file"]:
            raise ConfigError("path.file = %s: a path file needs path.kind = \"points\" (a node path is "
                              "path.nodes)" % json.dumps(v["path.file"]))
    elif kind == "hold-cool":
        _unused(v, "path.points", 'it is read by path.kind = "points" only, and this path is "hold-cool"')
    else:
        for key in HOLD_COOL_FIELDS:
            _unused(v, key, 'it is read by path.kind = "hold-cool" only, and this path is "%s"' % kind)
        if v["path.file"]:
            _unused(v, "path.points", "path.file = %s gives the path instead" % json.dumps(v["path.file"]))
    if not v["geometry.seed_radius"] < v["geometry.cell_radius"]:
        raise ConfigError("geometry.seed_radius = %s: the seed must be smaller than the cell "
                          "(geometry.cell_radius = %s)"
                          % (_fmt(v["geometry.seed_radius"]), _fmt(v["geometry.cell_radius"])))
    if not v["geometry.seed_radius"] * CELL_PER_SEED >= v["geometry.cell_radius"]:
        raise ConfigError("geometry.seed_radius = %s: the cell (geometry.cell_radius = %s um) may be at most %s "
                          "times the seed (the initial profile divides the cell's radii by the seed's)"
                          % (_fmt(v["geometry.seed_radius"]), _fmt(v["geometry.cell_radius"]),
                             bound_text(CELL_PER_SEED)))
    if not v["health.min_radius"] < v["geometry.seed_radius"]:
        raise ConfigError("health.min_radius = %s um: the crystal counts as dissolved below it, and the seed "
                          "(geometry.seed_radius = %s um) is not larger; lower health.min_radius below the seed's "
                          "radius" % (_fmt(v["health.min_radius"]), _fmt(v["geometry.seed_radius"])))
    if v["path.kind"] == "hold-cool":
        if v["path.file"]:
            raise ConfigError("path.file = %s: a path file needs path.kind = \"points\"" % json.dumps(v["path.file"]))
        if not v["path.hold_days"] < v["path.duration_days"]:
            raise ConfigError("path.hold_days = %s: the hold must end before path.duration_days = %s"
                              % (_fmt(v["path.hold_days"]), _fmt(v["path.duration_days"])))
        end = hold_cool_points(v)[-1][1] + v["path.offset"]
        if not T_MIN <= end <= T_MAX:
            raise ConfigError("path.cooling_rate_K_per_day = %s: the path would end at %s K; %s"
                              % (_fmt(v["path.cooling_rate_K_per_day"]), _fmt(end), _T_RANGE))
        check_path(v, [v["path.start_K"]], "path.start_K")
    elif kind == "nodes":
        check_path(v, [T for _, T in v["path.nodes"]], "path.nodes")
    elif not v["path.file"]:
        check_path(v, [T for _, T in v["path.points"]], "path.points")
    last = len(v["path.nodes"]) - 1
    for key in v["sensitivity.parameters"]:
        if is_node_key(key):
            check_node_key(key, v, "sensitivity.parameters: ")
            k, column = node_of(key)
            if column == 0 and k in (0, last):
                inner = ("path.node.1.t to path.node.%d.t" % (last - 1) if last > 2 else
                         "path.node.1.t" if last == 2 else "none in a path of two nodes")
                raise ConfigError("sensitivity.parameters: %s: the first and the last node's times are the run's "
                                  "start and end, which fix its steps; only inner nodes' times can be parameters "
                                  "(%s)" % (key, inner))


_T_RANGE = "temperatures must stay between %s and %s K" % (bound_text(T_MIN), bound_text(T_MAX))


def hold_cool_points(v):
    """The [[days, K], ...] of a hold-cool path (before the offset): the
    start, the end of the hold (when it has one) and the end."""
    start, hold, end = v["path.start_K"], v["path.hold_days"], v["path.duration_days"]
    last = start - v["path.cooling_rate_K_per_day"] * (end - hold)
    return [[0.0, start]] + ([[hold, start]] if hold > 0.0 else []) + [[end, last]]


def check_offset(offset, temperatures, source=None):
    """Refuses a path whose temperatures (K, before the offset) with the
    offset leave T_MIN..T_MAX, naming the offset (or, with no offset, the
    field or file the temperatures came from, `source`)."""
    low, high = min(temperatures) + offset, max(temperatures) + offset
    if low < T_MIN or high > T_MAX:
        reached = low if low < T_MIN else high
        if offset == 0.0 and source:
            raise ConfigError("%s: the path reaches %s K; %s" % (source, _fmt(reached), _T_RANGE))
        raise ConfigError("path.offset = %s: the path would reach %s K; %s" % (_fmt(offset), _fmt(reached), _T_RANGE))


def check_path(v, temperatures, source):
    """The path's temperatures (K, before the offset) and the main
    species' laws at them: refuses (ConfigError naming the fields) a
    temperature outside T_MIN..T_MAX with the offset, and laws whose
    exponents or values leave the ranges the run's arithmetic stays finite
    in. The laws are evaluated in logarithms, so that the check itself
    cannot overflow; both are monotonic in 1/T, so the path's lowest and
    highest temperatures bound them over the whole path."""
    check_offset(v["path.offset"], temperatures, source)
    ends = sorted({min(temperatures) + v["path.offset"], max(temperatures) + v["path.offset"]})
    D0, Ea, b, x = v["main.D0"], v["main.Ea"], v["main.water_factor"], v["melt.water"]
    laws_d = "main.D0 = %s, main.Ea = %s, main.water_factor = %s, melt.water = %s" % tuple(
        _fmt(a) for a in (D0, Ea, b, x))
    for T in ends:
        e = Ea / (RG * T)
        if e > EXP_MAX:
            raise ConfigError("main.Ea = %s: Ea/(Rg T) is %.3g at %s K, the path's lowest temperature; "
                              "exp(-Ea/(Rg T)) underflows beyond %s (main.Ea <= %.3g J/mol at this temperature)"
                              % (_fmt(Ea), e, _fmt(T), bound_text(EXP_MAX), EXP_MAX * RG * T))
        ln_d = math.log(D0) + b * x - e
        if not math.log(D_MIN) <= ln_d <= math.log(D_MAX):
            raise ConfigError("%s: the main diffusivity D0 exp(water_factor x) exp(-Ea/(Rg T)) would be %s m^2/s "
                              "at %s K; it must stay between %s and %s m^2/s at the path's temperatures"
                              % (laws_d, _exp_text(ln_d), _fmt(T), bound_text(D_MIN), bound_text(D_MAX)))
    Cref, Tref, Hs = v["main.Cref"], v["main.Tref"], v["main.Hs"]
    laws_c = "main.Cref = %s, main.Tref = %s, main.Hs = %s" % tuple(_fmt(a) for a in (Cref, Tref, Hs))
    for T in ends:
        e = (Hs / RG) * (1.0 / T - 1.0 / Tref)
        if abs(e) > EXP_MAX:
            raise ConfigError("main.Hs = %s, main.Tref = %s: (Hs/Rg) (1/T - 1/Tref) is %.3g at %s K; exp() of it "
                              "leaves the floating-point range beyond %s" % (_fmt(Hs), _fmt(Tref), e, _fmt(T),
                                                                           bound_text(EXP_MAX)))
        ln_c = math.log(Cref) - e
        if not math.log(CONC_MIN) <= ln_c <= math.log(CONC_MAX):
            raise ConfigError("%s: the saturation Cref exp(-(Hs/Rg) (1/T - 1/Tref)) would be %s at %s K; it must "
                              "stay between %s and %s at the path's temperatures"
                              % (laws_c, _exp_text(ln_c), _fmt(T), bound_text(CONC_MIN), bound_text(CONC_MAX)))


def _exp_text(ln):
    """exp(ln) as text, whatever its size (3.2e-45, 1e+400)."""
    if abs(ln) < 690.0:
        return "%.3g" % math.exp(ln)
    tens = ln / math.log(10.0)
    exponent = math.floor(tens)
    mantissa = 10.0 ** (tens - exponent)
    if mantissa >= 9.995:
        mantissa, exponent = 1.0, exponent + 1
    return "%.3ge%+d" % (mantissa, exponent)


def check_species_value(key, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ConfigError("%s = %s: expected a finite number (a parameter of the property set's laws)"
                          % (key, _show(value)))
    return float(value)


def check_known(values):
    for key in values:
        if key not in SCHEMA and not is_species_key(key) and not is_node_key(key):
            raise ConfigError("unknown config key %s%s" % (key, suggest(key, list(SCHEMA))))
