"""Measured traverses across a crystal and the model's zoning sampled like them.

A traverse across a crystal is a table of positions (distance from the
crystal's centre, or from its rim) and, per trace species, a concentration
and its 1-sigma uncertainty; a spot size (FWHM) blurs each reading over
its neighbourhood. The model's zoning is the composition frozen in at the
front: step k of a run grows the shell its front swept with the rim value
of that step, so the crystal at radius r holds the rim of the last step
whose front passed r going outward (a step that dissolves resorbs the
zones beyond its front).

`Traverse` reads and checks the table; `Zoning` builds the crystal's
composition and its derivatives from a run's front radii and rims, and
samples both at a profile's positions, convolved with the spot.
"""
import csv
import io
import math
import os
import re

import numpy as np

from ...engine import zoning
from ...errors import DataError

POSITION = "position_um"
SPOT = "spot_um"
X_COLUMN, Y_COLUMN = "x_um", "y_um"
SIGMA_SUFFIX = "_sigma"

#: The largest number a traverse's cell may hold, and the smallest
#: uncertainty: within them every residual and its square stay finite.
DATA_MAX = 1e12
SIGMA_MIN = 1e-100

#: An uncertainty column: the species' column name, "_" or " ", then an
#: optional count of standard deviations and sigma, σ, SD, SE (or 1s, 2s),
#: case-insensitive: Sr_sigma, Sr_1SE, Sr_SD, Sr 2SE, Sr_2sd, Sr_2s, Sr_2σ.
#: A count of 2 is halved to 1 sigma.
UNCERTAINTY = re.compile(r"^(?P<base>.+?)[ _](?P<count>[12]?)(?P<kind>sigma|σ|sd|se|s)$", re.IGNORECASE)

#: Cells that hold no datum, compared case-insensitively after removing
#: spaces and dots ("b.d.l." is "bdl", "n.d." is "nd"): blank ones (the
#: element was not measured there) and below-detection ones; every cell
#: that starts with "<" ("<0.1", "<LOD", "< 0.05") is below detection too.
BLANK_WORDS = ("", "-", "na", "n/a")
BELOW_DETECTION_WORDS = ("bdl", "bd", "bld", "nd", "lod", "dl", "belowdetection", "belowdetectionlimit")

#: Nodes of the spot quadrature: a Gaussian sampled on a uniform grid out to
#: SPOT_REACH standard deviations, weights normalised to one.
SPOT_NODES = 81
SPOT_REACH = 4.0
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))

#: A traverse whose spots lie further off their line than this fraction of
#: its length is warned about: it may not be one straight traverse.
OFF_LINE_WARNING = 0.1


def missing_kind(text):
    """"blank" or "below detection" for a cell that holds no datum, else None."""
    t = text.strip()
    if t.startswith("<"):
        return "below detection"
    word = t.lower().replace(" ", "").replace(".", "")
    if word in BLANK_WORDS:
        return "blank"
    if word in BELOW_DETECTION_WORDS:
        return "below detection"
    return None


def uncertainty_column(name):
    """(species column, factor to 1 sigma) of an uncertainty column's name, or None."""
    m = UNCERTAINTY.match(name)
    if m is None or (m.group("kind").lower() == "s" and not m.group("count")):
        return None
    return m.group("base"), 0.5 if m.group("count") == "2" else 1.0


def parse_columns(items, what="--column"):
    """{column in the file: name it stands for} from "FILE=NAME" strings or a dict
    (NAME empty: the column is left out)."""
    if items is None:
        return {}
    if isinstance(items, dict):
        pairs = list(items.items())
    else:
        pairs = []
        for item in ([items] if isinstance(items, str) else items):
            if not isinstance(item, str) or "=" not in item:
                raise DataError("%s %r: expected COLUMN=NAME (e.g. Sr88=Sr), or COLUMN= to leave a column out"
                                % (what, item))
            pairs.append(tuple(item.split("=", 1)))
    mapping = {}
    for column, target in pairs:
        column, target = str(column).strip(), str(target).strip()
        if not column:
            raise DataError("%s %s=%s: the column name is empty" % (what, column, target))
        if column in mapping:
            raise DataError("%s: column %r is mapped twice" % (what, column))
        mapping[column] = target
    return mapping


def _decoded(name):
    """The file's text: UTF-8, with or without Excel's byte-order mark."""
    try:
        with open(name, "rb") as f:
            data = f.read()
    except OSError as e:
        raise DataError("%s: cannot read the data file (%s)" % (name, e.strerror or e)) from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise DataError("%s line %d: not UTF-8 text (byte 0x%02x); save the file as CSV UTF-8"
                        % (name, line, data[e.start])) from None


def read_rows(name):
    """[(line number, cells)] of a CSV file's rows that hold anything: UTF-8
    with or without a byte-order mark, any line ends (LF, CRLF, CR)."""
    text = _decoded(name)
    try:
        reader = csv.reader(io.StringIO(text, newline=""))
        return [(reader.line_num, r) for r in reader if any(cell.strip() for cell in r)]
    except csv.Error as e:
        raise DataError("%s: not a CSV text file (%s)" % (name, e)) from None


class Traverse:
    """A measured traverse: one datum per (row, species) with a value and sigma.

    Attributes: `source` (file name), `positions` (per row, um), `spots`
    (per row FWHM, um; zero where none), `species` (the measured species in
    column order), and per datum `row`, `species_index` (into `species`),
    `value`, `sigma`, flat arrays of one length. `present` (rows x species,
    optional) marks the data the table has; the others (blank or below
    detection in the file) are left out of the flat arrays and counted in
    `skipped` ({"blank": n, "below detection": n}) and `skipped_species`.
    `columns` names each species' column in the file, `notes` says how the
    file was read (mapped columns, halved uncertainties, positions from
    coordinates) and `warnings` what looks wrong in it.
    """

    def __init__(self, positions, values, sigmas, species, spots=None, source="data", lines=None, present=None):
        self.source = source
        self.positions = np.asarray(positions, dtype=float)
        self.species = tuple(species)
        n, m = len(self.positions), len(self.species)
        self.spots = np.zeros(n) if spots is None else np.broadcast_to(np.asarray(spots, float), (n,)).copy()
        self.lines = list(range(2, n + 2)) if lines is None else list(lines)
        values = np.asarray(values, dtype=float).reshape(n, m)
        sigmas = np.asarray(sigmas, dtype=float).reshape(n, m)
        present = np.ones((n, m), bool) if present is None else np.asarray(present, bool).reshape(n, m)
        self.row, self.species_index = np.nonzero(present)
        self.value = values[present]
        self.sigma = sigmas[present]
        self.columns = {s: s for s in self.species}
        self.skipped = {"blank": 0, "below detection": 0}
        self.skipped_species = {}
        self.notes = []
        self.warnings = []
        self.coordinates = False

    def __len__(self):
        return len(self.value)

    @property
    def skipped_total(self):
        """Data the file left out (blank or below detection)."""
        return sum(self.skipped.values())

    def skipped_line(self):
        """The skipped data in words, or "" when none."""
        if not self.skipped_total:
            return ""
        kinds = ", ".join("%d %s" % (n, kind) for kind, n in self.skipped.items() if n)
        per = ", ".join("%s %d" % (s, n) for s, n in self.skipped_species.items() if n)
        return "skipped %d data of %s: %s (%s)" % (self.skipped_total, self.source, kinds, per)

    @classmethod
    def read(cls, path, spot=None, columns=None, origin=None):
        """The CSV file at path, checked; spot (FWHM um) applies where no spot_um
        column is; columns maps the file's column names to the names they stand
        for ({"Sr88": "Sr"}, or "Sr88=Sr" strings; "" leaves a column out);
        origin (x, y in um) is where positions along a traverse of x_um, y_um
        spots start (default: the first spot)."""
        name = os.fspath(path)
        mapping = parse_columns(columns)
        numbered = read_rows(name)
        rows = [r for _, r in numbered]
        if not rows:
            raise DataError("%s: the data file is empty (want a header row: %s, then per species "
                            "NAME and NAME%s)" % (name, POSITION, SIGMA_SUFFIX))
        given = [h.strip() for h in rows[0]]
        header, notes = _mapped(name, given, mapping)
        named = [h for h in header if h]
        for h in named:
            if named.count(h) > 1:
                same = [g for g, k in zip(given, header) if k == h]
                if len(set(same)) > 1:
                    raise DataError("%s line 1: columns %s all stand for %r (after the column mapping); keep one"
                                    % (name, " and ".join(repr(g) for g in same), h))
                raise DataError("%s line 1: column %r appears twice" % (name, h))
        coordinates = X_COLUMN in header or Y_COLUMN in header
        if coordinates:
            for a, b in ((X_COLUMN, Y_COLUMN), (Y_COLUMN, X_COLUMN)):
                if a in header and b not in header:
                    raise DataError("%s line 1: column %r has no partner %r (spot coordinates need both)"
                                    % (name, a, b))
            if POSITION in header:
                raise DataError("%s line 1: columns %r and %s, %s both give the positions; keep one (leave the "
                                "others out with --column NAME=)" % (name, POSITION, X_COLUMN, Y_COLUMN))
        elif POSITION not in header:
            raise DataError("%s line 1: no column %r, nor spot coordinates %s and %s (the header has: %s)"
                            % (name, POSITION, X_COLUMN, Y_COLUMN, ", ".join(given)))
        if origin is not None and not coordinates:
            raise DataError("%s: an origin is given but the file has no spot coordinates (%s, %s)"
                            % (name, X_COLUMN, Y_COLUMN))
        fixed = (POSITION, SPOT, X_COLUMN, Y_COLUMN)
        sigma_of, factor = {}, {}
        for i, h in enumerate(header):
            if not h or h in fixed:
                continue
            found = uncertainty_column(h)
            if found is not None:
                sigma_of.setdefault(found[0], []).append(i)
                factor[i] = found[1]
        species = [h for i, h in enumerate(header) if h and h not in fixed and i not in factor]
        if not species:
            raise DataError("%s line 1: no species column (want NAME and NAME%s beside %s)"
                            % (name, SIGMA_SUFFIX, POSITION))
        for base, where in sigma_of.items():
            if base not in species:
                raise DataError("%s line 1: column %r has no species column %r"
                                % (name, given[where[0]], base))
            if len(where) > 1:
                raise DataError("%s line 1: species %r has %d uncertainty columns (%s); keep one (leave the "
                                "others out with --column NAME=)"
                                % (name, base, len(where), ", ".join(repr(given[i]) for i in where)))
        col = {h: i for i, h in enumerate(header) if h}
        for s in species:
            if s not in sigma_of:
                raise DataError("%s line 1: species column %r has no uncertainty column %r (or %s_SE, %s_SD; "
                                "%s_2SE, %s_2SD are halved)%s"
                                % (name, given[col[s]], s + SIGMA_SUFFIX, s, s, s, s, _drop_hint(given[col[s]])))
        halved = [given[sigma_of[s][0]] for s in species if factor[sigma_of[s][0]] != 1.0]
        if halved:
            notes.append("uncertainties halved to 1 sigma from the 2-sigma columns %s" % ", ".join(halved))
        if spot is not None and not (math.isfinite(spot) and spot >= 0.0):
            raise DataError("%s: the spot size must be a finite FWHM >= 0 um, got %r" % (name, spot))
        unnamed = [i for i, h in enumerate(given) if not h]
        lines, pos, spots, vals, sigs, present, xy = [], [], [], [], [], [], []
        skipped = {"blank": 0, "below detection": 0}
        skipped_species = dict.fromkeys(species, 0)
        data_columns = set(col[s] for s in species) | set(sigma_of[s][0] for s in species)
        for number, r in numbered[1:]:
            if len(r) != len(header):
                raise DataError("%s line %d: %d cells where the header has %d" % (name, number, len(r), len(header)))
            for i in unnamed:
                if r[i].strip():
                    raise DataError("%s line %d, column %d: %r in a column without a name in line 1"
                                    % (name, number, i + 1, r[i].strip()))

            def number_at(i, positive=False, nonnegative=False):
                text = r[i].strip()
                try:
                    v = float(text)
                except ValueError:
                    v = None
                if v is None or not math.isfinite(v):
                    hint = ""
                    if i in data_columns:
                        hint = " (an empty cell, bdl, n.d. or <LOD leaves the datum out)"
                    raise DataError("%s line %d, column %r: %r is not a finite number%s"
                                    % (name, number, given[i], text, hint))
                if not abs(v) <= DATA_MAX:
                    raise DataError("%s line %d, column %r: %r is beyond the %g a datum may have in size"
                                    % (name, number, given[i], text, DATA_MAX))
                if positive and not v > 0.0:
                    raise DataError("%s line %d, column %r: the uncertainty must be > 0, got %r"
                                    % (name, number, given[i], text))
                if positive and v < SIGMA_MIN:
                    raise DataError("%s line %d, column %r: the uncertainty must be at least %g, got %r"
                                    % (name, number, given[i], SIGMA_MIN, text))
                if nonnegative and v < 0.0:
                    raise DataError("%s line %d, column %r: must be >= 0, got %r" % (name, number, given[i], text))
                return v

            lines.append(number)
            if coordinates:
                xy.append((number_at(col[X_COLUMN]), number_at(col[Y_COLUMN])))
                pos.append(0.0)
            else:
                pos.append(number_at(col[POSITION], nonnegative=True))
            spots.append(number_at(col[SPOT], nonnegative=True) if SPOT in col else (spot or 0.0))
            row_v, row_s, row_p = [], [], []
            for s in species:
                i, j = col[s], sigma_of[s][0]
                kind = missing_kind(r[i]) or missing_kind(r[j])
                if kind is not None:
                    skipped[kind] += 1
                    skipped_species[s] += 1
                    row_v.append(0.0)
                    row_s.append(1.0)
                    row_p.append(False)
                    continue
                row_v.append(number_at(i))
                row_s.append(number_at(j, positive=True) * factor[j])
                row_p.append(True)
            vals.append(row_v)
            sigs.append(row_s)
            present.append(row_p)
        if not lines:
            raise DataError("%s: the data file has a header but no data rows" % name)
        if not np.any(present):
            raise DataError("%s: no datum left: every value of every species is blank or below detection" % name)
        warnings = []
        if coordinates:
            pos, note, warning = _along_traverse(name, np.array(xy), lines, origin)
            notes.append(note)
            warnings += [warning] if warning else []
        traverse = cls(pos, vals, sigs, species, spots, source=name, lines=lines, present=present)
        traverse.columns = {s: given[col[s]] for s in species}
        traverse.skipped = skipped
        traverse.skipped_species = skipped_species
        traverse.notes = notes
        traverse.warnings = warnings
        traverse.coordinates = coordinates
        return traverse

    def check_species(self, available, set_name):
        """The index of each measured species in the run's species `available`."""
        missing = [s for s in self.species if s not in available]
        if missing:
            column = self.columns.get(missing[0], missing[0])
            mapped = "" if column == missing[0] else " (mapped to %r)" % missing[0]
            raise DataError("%s line 1: column %r%s is no species of the property set %r (it has: %s)%s"
                            % (self.source, column, mapped, set_name, ", ".join(available), _drop_hint(column)))
        return np.array([list(available).index(s) for s in self.species], dtype=int)

    def check_inside(self, radius, from_rim):
        """Refuse rows with data whose position lies outside a crystal of this radius."""
        rows = np.unique(self.row)
        bad = rows[self.positions[rows] > radius]
        if len(bad):
            i = bad[0]
            where = ("columns %s, %s" % (X_COLUMN, Y_COLUMN)) if self.coordinates else "column %r" % POSITION
            raise DataError("%s line %d, %s: %g um lies outside the modelled crystal (radius %g um%s)"
                            % (self.source, self.lines[i], where, self.positions[i], radius,
                               ", measured from the rim" if from_rim else ""))


def _drop_hint(column):
    return "; map it to a species with --column %s=NAME, or leave it out with --column %s=" % (column, column)


def _mapped(name, given, mapping):
    """The header with the mapping applied ("" for a column left out) and a note of it.

    A column named in the mapping takes its new name; an uncertainty column
    of a mapped species column follows it (Sr88_2SE is Sr_2SE under Sr88=Sr).
    """
    header, used, done = [], set(), []
    for h in given:
        if h in mapping:
            header.append(mapping[h])
            used.add(h)
            done.append((h, mapping[h]))
            continue
        found = uncertainty_column(h)
        if found is not None and found[0] in mapping:
            base = found[0]
            used.add(base)
            target = mapping[base]
            header.append(target + h[len(base):] if target else "")
            done.append((h, header[-1]))
            continue
        header.append(h)
    unused = [k for k in mapping if k not in used]
    if unused:
        raise DataError("%s line 1: the column mapping names %r, which the header does not have (it has: %s)"
                        % (name, unused[0], ", ".join(given)))
    notes = []
    renamed = ["%s -> %s" % (a, b) for a, b in done if b]
    dropped = [a for a, b in done if not b]
    if renamed or dropped:
        notes.append("columns " + "; ".join(filter(None, ["mapped " + ", ".join(renamed) if renamed else "",
                                                           "left out " + ", ".join(dropped) if dropped else ""])))
    return header, notes


def _along_traverse(name, xy, lines, origin):
    """Positions (um) of spots at xy (n, 2) along their least-squares line,
    from the origin's foot on it (the first spot by default), the line
    running from the first spot toward the last; a note saying so and a
    warning when the spots stray far off the line."""
    centre = xy.mean(axis=0)
    _, s, vt = np.linalg.svd(xy - centre, full_matrices=False)
    if len(xy) < 2 or not s[0] > 0.0:
        raise DataError("%s: columns %s, %s: every spot lies at the same place; a traverse needs spots at two "
                        "places at least" % (name, X_COLUMN, Y_COLUMN))
    direction = vt[0]
    if (xy[-1] - xy[0]) @ direction < 0.0:
        direction = -direction
    if origin is None:
        start = xy[0]
        where = "the first spot (line %d)" % lines[0]
    else:
        try:
            start = np.array([float(v) for v in origin], dtype=float)
        except (TypeError, ValueError):
            start = np.array([])
        if start.shape != (2,) or not np.all(np.isfinite(start)):
            raise DataError("%s: the origin must be two finite numbers x,y in um, got %r" % (name, origin))
        where = "the origin (%g, %g) um" % tuple(start)
    positions = (xy - start) @ direction
    bad = np.flatnonzero(positions < 0.0)
    if bad.size:
        i = bad[0]
        raise DataError("%s line %d, columns %s, %s: the spot lies %.4g um before %s along the traverse; "
                        "positions must be >= 0 (start from an end of the traverse)"
                        % (name, lines[i], X_COLUMN, Y_COLUMN, -positions[i], where))
    length = float(positions.max() - positions.min())
    off = np.abs((xy - centre) @ np.array([-direction[1], direction[0]]))
    off[off < 1e-9 * length] = 0.0   # round-off of spots exactly on a line
    note = ("positions from %s, %s: distance along the least-squares line through the %d spots from %s; "
            "the spots lie up to %.3g um off the line" % (X_COLUMN, Y_COLUMN, len(xy), where, off.max()))
    warning = ""
    if off.max() > OFF_LINE_WARNING * length:
        i = int(np.argmax(off))
        warning = ("%s line %d: the spot lies %.3g um off the line through the spots (%.0f%% of the traverse's "
                   "%.3g um): are they one straight traverse?"
                   % (name, lines[i], off[i], 100.0 * off[i] / length, length))
    return positions, note, warning


def parameter_rows(ds, names):
    """The rows of a run's sensitivities (dimension parameter) of names, in
    their order: picked by position, since xarray's label selection asks of
    its indexer whether it is a dask array, importing dask to answer."""
    params = [str(p) for p in ds["parameter"].values]
    return np.array([params.index(n) for n in names], dtype=np.intp)


def records_zoning(raw, sensitivities=True):
    """The Zoning of a run from the engine's records (engine.Records): its
    front radii and rims and, with sensitivities, their derivatives along
    every parameter of the run, in the run's order."""
    return Zoning(raw.Xs, raw.rim, raw.dXs if sensitivities else None, raw.drim if sensitivities else None)


class Zoning:
    """The crystal's zoning after a run, with its derivatives.

    front: front radius per step (steps+1,); rim: rim composition per step
    (steps+1, species), rim[0] unused; d_front, d_rim: their derivatives
    (parameters, steps+1[, species]) or None. The zones are those the
    crystal keeps at the end (engine.zoning), but the seed's.
    """

    def __init__(self, front, rim, d_front=None, d_rim=None):
        front = np.asarray(front, dtype=float)
        # The zones the crystal keeps (engine.zoning), but the seed's: each
        # read at its outer radius, the one a retreat cut at the cut.
        kept = zoning.table(zoning.replay(front, rim))
        if len(kept["grown"]) < 2:
            raise DataError("the crystal did not grow: there is no zoning to compare the data with")
        grown, edge = kept["grown"][1:], kept["edge"][1:]
        self.radius = float(front[-1])
        self.x = front[edge]
        self.c = np.asarray(rim, dtype=float)[grown]
        self.sens = d_front is not None
        if self.sens:
            self.d_radius = np.asarray(d_front, dtype=float)[:, -1]
            self.dx = np.asarray(d_front, dtype=float)[:, edge]
            self.dc = np.asarray(d_rim, dtype=float)[:, grown]

    def sample(self, positions, species, spots=0.0, from_rim=False):
        """Zoning values at the positions for the species (indices into rim's
        columns), each convolved with a Gaussian spot of that FWHM; with the
        derivatives, also their (data, parameters) Jacobian."""
        positions = np.asarray(positions, dtype=float)
        species = np.asarray(species, dtype=int)
        sigma = np.broadcast_to(np.asarray(spots, dtype=float), positions.shape) / FWHM_PER_SIGMA
        z = np.linspace(-SPOT_REACH, SPOT_REACH, SPOT_NODES)
        w = np.exp(-0.5 * z * z)
        w /= w.sum()
        blurred = sigma > 0.0
        # Quadrature points (data, nodes); a point reading is one node of weight one.
        zq = np.where(blurred[:, None], z[None, :], 0.0)
        wq = np.where(blurred[:, None], w[None, :], np.where(np.arange(SPOT_NODES) == SPOT_NODES // 2, 1.0, 0.0))
        centre = self.radius - positions if from_rim else positions
        y = centre[:, None] + sigma[:, None] * zq
        side = np.where(y < 0.0, -1.0, 1.0)   # a spot over the centre reads the far side
        r = np.abs(y)
        x, c = self.x, self.c
        j = np.clip(np.searchsorted(x, r, side="right") - 1, 0, max(len(x) - 2, 0))
        if len(x) == 1:
            t = np.zeros_like(r)
            inside = np.zeros(r.shape, bool)
            j1 = j
        else:
            j1 = j + 1
            span = x[j1] - x[j]
            t = (r - x[j]) / span
            inside = (r > x[0]) & (r < x[-1])
            t = np.where(inside, t, np.where(r <= x[0], 0.0, 1.0))
        s = species[:, None]
        value = (1.0 - t) * c[j, s] + t * c[j1, s]
        model = np.sum(wq * value, axis=1)
        if not self.sens:
            return model, None
        # Derivatives: the rims at both ends move, the ends move, and the
        # reading's own radius moves with the crystal's when measured from the rim.
        P = self.dx.shape[0]
        jac = np.empty((len(positions), P))
        for p in range(P):
            dc, dx = self.dc[p], self.dx[p]
            dvalue = (1.0 - t) * dc[j, s] + t * dc[j1, s]
            if len(x) > 1:
                dr = side * (self.d_radius[p] if from_rim else 0.0)
                dt = np.where(inside, (dr - dx[j] - t * (dx[j1] - dx[j])) / (x[j1] - x[j]), 0.0)
                dvalue = dvalue + (c[j1, s] - c[j, s]) * dt
            jac[:, p] = np.sum(wq * dvalue, axis=1)
        return model, jac


def synthetic_traverse(ds, positions, species, spot, relative_sd, rng, source="synthetic"):
    """A Traverse of a run's zoning (ds, its Dataset) at the positions (um)
    for the named species, read through a Gaussian spot of FWHM spot (um):
    each datum with the uncertainty relative_sd times its value and noise of
    that size drawn from rng (a numpy Generator), species after species."""
    zoning = Zoning(ds["front_radius"].values, ds["rim"].values)
    names = [str(s) for s in ds["species"].values]
    positions = np.asarray(positions, dtype=float)
    values, sigmas = [], []
    for s in species:
        v, _ = zoning.sample(positions, np.full(len(positions), names.index(s)), spot)
        sd = relative_sd * np.abs(v)
        values.append(v + sd * rng.normal(size=len(v)))
        sigmas.append(sd)
    return Traverse(positions, np.column_stack(values), np.column_stack(sigmas), species, spots=spot, source=source)
