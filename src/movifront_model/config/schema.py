"""The config's schema: every field with its default, unit, doc and allowed values.

A field is named by its dotted key (``grid.n``, ``path.points``, ``main.D0``);
the same key serves the TOML file (``[grid]`` table, key ``n``), overrides
(``--set grid.n=401``), sweeps and fits. Each field's value is checked here
on its own (``check_field``) and with the others (``check_together``).
"""
import difflib
import json
import math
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


@dataclass(frozen=True)
class Field:
    """One config field: dotted key, default, unit, doc, kind and allowed values.

    kind is one of "float", "int", "str", "bool", "choice", "points"
    (a list of [days, K] pairs), "floats" (a number or a list of numbers),
    "keys" (a list of dotted config keys). lo/hi bound numbers; lo_open makes
    the lower bound strict.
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

    def allowed(self):
        """What the field allows, in words, for error messages."""
        if self.kind == "choice":
            return "one of " + ", ".join(json.dumps(c) for c in self.choices)
        if self.kind in ("float", "int", "floats"):
            what = {"float": "a number", "int": "an integer", "floats": "a number or a list of numbers"}[self.kind]
            parts = []
            if self.lo is not None:
                parts.append("%s %s" % (">" if self.lo_open else ">=", _fmt(self.lo)))
            if self.hi is not None:
                parts.append("<= %s" % _fmt(self.hi))
            return what + (" " + " and ".join(parts) if parts else "")
        return {"str": "a string", "bool": "true or false",
                "points": "a list of [days, K] pairs",
                "keys": "a list of parameter names from: " + ", ".join(SENSITIVITY_PARAMETERS)
                + " or the property set's species.NAME parameters"}[self.kind]


def _fmt(x):
    """A number as a message shows it: integral values without a fraction, others exactly."""
    if isinstance(x, float):
        return "%d" % x if x.is_integer() and abs(x) < 1e15 else repr(x)
    return str(x)


F = Field


HEALTH_ACTIONS = ("error", "warn", "off")


#: The units trace.units allows: "1" (relative to the initial melt), or a
#: mass fraction. The model's trace equations are linear and homogeneous, so
#: the unit is a name carried into the results and figures, never a factor.
TRACE_UNITS = ("1", "ppm", "ppb", "wt%")


FIELDS = (
    F("properties", "movifront_model.reference", "",
      "property set of the trace species: a Python file path or a dotted module name", "str"),
    F("engine", "native", "",
      "stepping engine: native (the time steps in C++) or python (the same steps written plainly in Python); both give the "
      "same results to the last bit", "choice", ("native", "python")),
    F("main.D0", 1.3e-3, "m^2/s", "main-species diffusivity prefactor: D = D0 exp(water_factor x) exp(-Ea/(Rg T))",
      lo=0.0, lo_open=True),
    F("main.Ea", 200.0e3, "J/mol", "activation energy of the main-species diffusivity", lo=0.0),
    F("main.water_factor", 0.3, "1/wt%", "water dependence b of the main-species diffusivity (factor exp(b) per wt%)"),
    F("main.Cref", 1.0, "initial melt", "saturation at Tref: Csat(T) = Cref exp(-(Hs/Rg) (1/T - 1/Tref))",
      lo=0.0, lo_open=True),
    F("main.Tref", 1150.0, "K", "reference temperature of the saturation law", lo=0.0, lo_open=True),
    F("main.Hs", 100.0e3, "J/mol", "enthalpy of the saturation law"),
    F("main.Czirc", 100.0, "initial melt", "main-species concentration in the crystal", lo=0.0, lo_open=True),
    F("main.kpl", 0.0, "1", "partition coefficient of the main species into the outer phases", lo=0.0),
    F("main.initial", 1.0, "initial melt", "main-species concentration of the melt at the start (far from the seed)",
      lo=0.0, lo_open=True),
    F("melt.water", 3.0, "wt%", "water content of the melt", lo=0.0),
    F("geometry.seed_radius", 2.0, "um", "radius of the seed crystal at the start", lo=0.0, lo_open=True),
    F("geometry.cell_radius", 250.0, "um", "radius of the melt cell at the start", lo=0.0, lo_open=True),
    F("geometry.cell_loss", 0.3, "1",
      "fraction of the cell volume taken by other phases at the lowest temperature of the path "
      "(their volume grows linearly with the temperature drop)", lo=0.0, hi=1.0),
    F("path.kind", "points", "",
      "temperature path: \"points\" (path.points or path.file, piecewise linear) or \"hold-cool\" "
      "(hold at start_K for hold_days, then cool at cooling_rate_K_per_day until duration_days)",
      "choice", ("points", "hold-cool")),
    F("path.points", [[0.0, 1100.0], [1.5, 1100.0], [10.0, 1000.0]], "[days, K]",
      "points of the temperature path, times increasing", "points"),
    F("path.file", "", "", "CSV file of the path (header time_days,T_K, or time_days,T_C for temperatures in degrees "
      "Celsius); replaces path.points when given", "str"),
    F("path.start_K", 1100.0, "K", "hold-cool: temperature of the hold", lo=0.0, lo_open=True),
    F("path.hold_days", 1.5, "days", "hold-cool: length of the hold", lo=0.0),
    F("path.cooling_rate_K_per_day", 100.0 / 8.5, "K/day", "hold-cool: cooling rate after the hold (positive cools)"),
    F("path.duration_days", 10.0, "days", "hold-cool: length of the whole path", lo=0.0, lo_open=True),
    F("path.offset", 0.0, "K", "added to every temperature of the path"),
    F("trace.initial", 1.0, "trace.units",
      "initial melt value of each trace species (one number for all, or one per species); the melt starts uniform",
      "floats", lo=0.0, lo_open=True),
    F("trace.seed", [], "trace.units",
      "composition of the seed for each trace species (one number or one per species); "
      "empty: in equilibrium with the initial melt at the first temperature (Kd x initial)", "floats", lo=0.0),
    F("trace.units", "1", "",
      "unit of the trace species' concentrations: of trace.initial, trace.seed and every trace result, which "
      "the trace equations carry as given (they are linear); \"1\" relative to the initial melt, \"ppm\" "
      "and \"ppb\" by mass (ug/g, ng/g), \"wt%\"", "choice", TRACE_UNITS),
    F("grid.law", "ends", "",
      "grid law in the transformed coordinate: \"ends\" (3s^2 - 2s^3, bunched toward both boundaries), "
      "\"power\" (s^power, toward the crystal face), \"uniform\"", "choice", ("ends", "power", "uniform")),
    F("grid.n", 201, "", "grid points across the melt shell", "int", lo=3),
    F("grid.power", 2.0, "", "exponent of the power grid law", lo=1.0),
    F("time.steps", 3000, "", "number of time steps (ignored when time.dt is set)", "int", lo=1),
    F("time.power", 2.0, "", "exponent of the time grid: 1 uniform, > 1 bunches steps toward the start",
      lo=0.0, lo_open=True),
    F("time.dt", 0.0, "s", "uniform time step; 0 uses time.steps and time.power", lo=0.0),
    F("solver.tol", 1e-12, "1", "Newton stops after an update at most tol times the largest |u|",
      lo=0.0, lo_open=True),
    F("solver.maxiter", 25, "", "most Newton updates per step", "int", lo=1),
    F("sensitivity.parameters", ["path.offset"], "",
      "config keys of the forward sensitivities carried through the run (empty: none)", "keys"),
    F("output.save_every", 0, "steps", "save the profiles every this many steps (0: about 100 snapshots)",
      "int", lo=0),
    F("output.plots", True, "", "write the figures with run.nc", "bool"),
    # Health checks after every step (movifront_model.health): "error" stops the run
    # (exit 3, results so far kept), "warn" notes it in the summary and the Dataset.
    F("health.finite", "error", "", "every value of a step finite", "choice", HEALTH_ACTIONS),
    F("health.negative", "error", "", "no concentration below -health.negative_tol times its species' largest",
      "choice", HEALTH_ACTIONS),
    F("health.negative_tol", 1e-9, "1", "tolerance of the negative check, relative to the species' largest value",
      lo=0.0),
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
    F("health.budget_max", 1e-2, "1", "bound of the relative content drift", lo=0.0, lo_open=True),
    F("health.min_radius", 1e-3, "um",
      "a crystal dissolved below this radius ends the run (exit 4, the event in the Dataset)", lo=0.0, lo_open=True),
    F("checkpoint.every", 1000, "steps",
      "write DIR/checkpoint.npz every this many steps (0: only when the run stops early); "
      "movifront-model run --resume DIR continues from it", "int", lo=0),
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
            if isinstance(v, float):
                if not v.is_integer():
                    refuse()
                v = int(v)
            return v
        v = float(v)
        if not math.isfinite(v):
            refuse("expected a finite number")
        return v

    def bounded(v):
        if field.lo is not None and (v < field.lo or (field.lo_open and v == field.lo)):
            refuse("expected " + field.allowed())
        if field.hi is not None and v > field.hi:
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
        # Points are counted from 1 in messages.
        for i, (a, b) in enumerate(zip(points, points[1:]), start=2):
            if b[0] == a[0]:
                refuse("point %d ends a zero-length path segment (time %s days twice)" % (i, _fmt(a[0])))
            if b[0] < a[0]:
                refuse("times must increase (point %d at %s days comes after %s days)" % (i, _fmt(b[0]), _fmt(a[0])))
        for i, (_, T) in enumerate(points, start=1):
            if T <= 0.0:
                refuse("point %d: temperatures must be > 0 K" % i)
        return points
    if kind == "keys":
        if not isinstance(value, (list, tuple)) or not all(isinstance(v, str) for v in value):
            refuse()
        for v in value:
            if v not in SENSITIVITY_PARAMETERS and not is_species_key(v):
                refuse("unknown parameter %s: expected %s%s"
                       % (json.dumps(v), field.allowed(), suggest(v, SENSITIVITY_PARAMETERS)))
        if len(set(value)) != len(value):
            refuse("a parameter is named twice")
        return list(value)
    raise AssertionError(kind)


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
    if kind == "hold-cool":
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
    if v["path.kind"] == "hold-cool":
        if v["path.file"]:
            raise ConfigError("path.file = %s: a path file needs path.kind = \"points\"" % json.dumps(v["path.file"]))
        if not v["path.hold_days"] < v["path.duration_days"]:
            raise ConfigError("path.hold_days = %s: the hold must end before path.duration_days = %s"
                              % (_fmt(v["path.hold_days"]), _fmt(v["path.duration_days"])))
        end = v["path.start_K"] - v["path.cooling_rate_K_per_day"] * (v["path.duration_days"] - v["path.hold_days"])
        if end + v["path.offset"] <= 0.0:
            raise ConfigError("path.cooling_rate_K_per_day = %s: the path would end at %s K; temperatures must "
                              "stay > 0 K" % (_fmt(v["path.cooling_rate_K_per_day"]), _fmt(end + v["path.offset"])))
        check_offset(v["path.offset"], [v["path.start_K"]])
    elif not v["path.file"]:
        check_offset(v["path.offset"], [T for _, T in v["path.points"]])


def check_offset(offset, temperatures):
    """Refuses an offset that takes the lowest of the path's temperatures (K) to 0 K or below."""
    low = min(temperatures) + offset
    if low <= 0.0:
        raise ConfigError("path.offset = %s: the path would reach %s K; temperatures must stay > 0 K"
                          % (_fmt(offset), _fmt(low)))


def check_species_value(key, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ConfigError("%s = %s: expected a finite number (a parameter of the property set's laws)"
                          % (key, _show(value)))
    return float(value)


def check_known(values):
    for key in values:
        if key not in SCHEMA and not is_species_key(key):
            raise ConfigError("unknown config key %s%s" % (key, suggest(key, list(SCHEMA))))
