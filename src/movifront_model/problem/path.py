"""The temperature path: a piecewise-linear temperature through (days, K)
points, from the config's points, a hold-and-cool law, a node table or a
CSV file, and the step times along it.
"""
import csv
import json
import math

import numpy as np

from ..config import DAY, STEPS_MAX, STEPS_MIN, check_path, hold_cool_points
from ..config.schema import DAYS_MAX, bound_text
from ..errors import ConfigError, DataError
from .grid import make_times, uniform_times


class TemperaturePath:
    """Piecewise-linear temperature through (time s, temperature K) points."""

    def __init__(self, times, temps):
        self.times = np.asarray(times, dtype=float)
        self.temps = np.asarray(temps, dtype=float)

    def __call__(self, t):
        return np.interp(t, self.times, self.temps)

    @property
    def start(self):
        """Time of the first point, s."""
        return float(self.times[0])

    @property
    def end(self):
        """Time of the last point, s."""
        return float(self.times[-1])

    @property
    def drop(self):
        """Start temperature minus the lowest temperature of the path."""
        return float(self.temps[0] - self.temps.min())

    def describe(self):
        """The points as text, times in days."""
        return ", ".join("%g d: %g K" % (t / DAY, T) for t, T in zip(self.times, self.temps))


#: The temperature columns a path file may have, each with what it adds to
#: its values to give kelvin.
TEMPERATURE_COLUMNS = {"T_K": 0.0, "T_C": 273.15}


def read_path_file(path):
    """[[days, K], ...] from a CSV file with the header time_days,T_K, or
    time_days,T_C for temperatures in degrees Celsius (T_K = T_C + 273.15).

    Raises DataError naming the file, the row (the file's line) and the column.
    """
    # UTF-8 with or without the byte-order mark Excel's "CSV UTF-8" writes;
    # the csv module takes LF, CRLF and CR line ends alike.
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            rows = list(csv.reader(fh))
    except OSError as e:
        raise DataError("path file %s: %s" % (path, e.strerror or e)) from None
    except UnicodeDecodeError as e:
        raise DataError("path file %s: not UTF-8 text (byte 0x%02x); save it as CSV UTF-8"
                        % (path, e.object[e.start])) from None
    header = [c.strip() for c in rows[0]] if rows else []
    given = [c for c in header if c in TEMPERATURE_COLUMNS]
    if len(given) > 1:
        raise DataError("path file %s, row 1: columns %s both give the temperature; keep one"
                        % (path, " and ".join(given)))
    if len(header) != 2 or header[0] != "time_days" or not given:
        raise DataError("path file %s, row 1: expected the header time_days,T_K, got %s (or time_days,T_C for "
                        "degrees Celsius)" % (path, ",".join(header) or "nothing"))
    column = given[0]
    shift = TEMPERATURE_COLUMNS[column]
    points = []
    for line, row in enumerate(rows[1:], start=2):
        if not row or all(not c.strip() for c in row):
            continue
        if len(row) != 2:
            raise DataError("path file %s, row %d: expected 2 columns (time_days,%s), got %d"
                            % (path, line, column, len(row)))
        values = []
        for col, cell in zip(("time_days", column), row):
            try:
                v = float(cell)
            except ValueError:
                raise DataError("path file %s, row %d, column %s: %r is not a number"
                                % (path, line, col, cell.strip())) from None
            if not math.isfinite(v):
                raise DataError("path file %s, row %d, column %s: %r is not finite" % (path, line, col, cell.strip()))
            values.append(v)
        if not abs(values[0]) <= DAYS_MAX:
            raise DataError("path file %s, row %d, column time_days: %r; times must lie between -%s and %s days"
                            % (path, line, values[0], bound_text(DAYS_MAX), bound_text(DAYS_MAX)))
        if values[1] + shift <= 0.0:
            raise DataError("path file %s, row %d, column %s: %r; temperatures must be > 0 K%s"
                            % (path, line, column, values[1], " (-273.15 C)" if shift else ""))
        if points and values[0] <= points[-1][0]:
            raise DataError("path file %s, row %d, column time_days: %r; times must increase (previous %r)"
                            % (path, line, values[0], points[-1][0]))
        points.append([values[0], values[1] + shift])
    if len(points) < 2:
        raise DataError("path file %s: a path needs at least two rows of data, got %d" % (path, len(points)))
    return points


def path_points(cfg):
    """The config's path as [[days, K], ...], before the offset."""
    kind = cfg["path.kind"]
    if kind == "hold-cool":
        return hold_cool_points(cfg)
    if kind == "nodes":
        return cfg["path.nodes"]
    if cfg["path.file"]:
        # The config checked its own path; a file's is checked as it is read.
        points = read_path_file(cfg["path.file"])
        check_path(cfg, [T for _, T in points], "path.file = %s" % json.dumps(cfg["path.file"]))
        return points
    return cfg["path.points"]


def make_path(cfg):
    """The TemperaturePath of the config (times in s), without the offset."""
    points = path_points(cfg)
    return TemperaturePath([p[0] * DAY for p in points], [p[1] for p in points])


def step_count(cfg, path):
    """How many steps the config takes over the path: time.steps, or the
    path's length in steps of time.dt (a float, inf when it is beyond
    every float), computed without making them."""
    if cfg["time.dt"] > 0.0:
        dt = cfg["time.dt"]
        with np.errstate(over="ignore"):
            count = float(np.float64(path.end - path.start) / np.float64(dt))
        return max(1, math.ceil(count - 1e-9)) if math.isfinite(count) else math.inf
    return cfg["time.steps"]


def check_steps(cfg, path):
    """Refuses (ConfigError naming the field) a run of fewer than
    STEPS_MIN steps (the first step alone would span most of the path: the
    run could not follow it) or more than STEPS_MAX, before any is made."""
    days = (path.end - path.start) / DAY
    count = step_count(cfg, path)
    if cfg["time.dt"] > 0.0:
        dt = cfg["time.dt"]
        if count < STEPS_MIN:
            raise ConfigError("time.dt = %s: the path's %g days would be %d step%s; a run needs at least %d "
                              "(time.dt <= %.6g s here)" % (_num(dt), days, count, "" if count == 1 else "s",
                                                            STEPS_MIN, (path.end - path.start) / STEPS_MIN))
        if count > STEPS_MAX:
            raise ConfigError("time.dt = %s: the path's %g days would take %.3g steps; a run takes at most %d "
                              "(time.dt >= %.6g s here)" % (_num(dt), days, count, STEPS_MAX,
                                                            (path.end - path.start) / STEPS_MAX))
    elif count < STEPS_MIN:
        first = days * (1.0 / count) ** cfg["time.power"]
        raise ConfigError("time.steps = %d: a run needs at least %d steps; with %d the first alone would span "
                          "%.3g of the path's %g days" % (count, STEPS_MIN, count, first, days))


def _num(x):
    return "%d" % x if float(x).is_integer() and abs(x) < 1e15 else repr(x)


def make_step_times(cfg, path):
    """The step times of the config from the path's start to its end
    (check_steps first; every step of positive length)."""
    check_steps(cfg, path)
    t0, t1 = path.start, path.end
    if cfg["time.dt"] > 0.0:
        times = uniform_times(t0, t1, cfg["time.dt"])
        field = "time.dt = %s" % _num(cfg["time.dt"])
    else:
        times = make_times(t0, t1, cfg["time.steps"], cfg["time.power"])
        field = "time.power = %s with time.steps = %d" % (_num(cfg["time.power"]), cfg["time.steps"])
    short = np.flatnonzero(~(np.diff(times) > 0.0))
    if short.size:
        raise ConfigError("%s: step %d would have zero length (its end rounds to its start, %.6g s); "
                          "time.power nearer 1, fewer steps or a longer time.dt avoid it"
                          % (field, short[0] + 1, times[short[0]]))
    return times
