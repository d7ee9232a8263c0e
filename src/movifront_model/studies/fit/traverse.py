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
import math
import os

import numpy as np

from ...errors import DataError

POSITION = "position_um"
SPOT = "spot_um"
SIGMA_SUFFIX = "_sigma"

#: Nodes of the spot quadrature: a Gaussian sampled on a uniform grid out to
#: SPOT_REACH standard deviations, weights normalised to one.
SPOT_NODES = 81
SPOT_REACH = 4.0
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


class Traverse:
    """A measured traverse: one datum per (row, species) with a value and sigma.

    Attributes: `source` (file name), `positions` (per row, um), `spots`
    (per row FWHM, um; zero where none), `species` (the measured species in
    column order), and per datum `row`, `species_index` (into `species`),
    `value`, `sigma`, flat arrays of one length.
    """

    def __init__(self, positions, values, sigmas, species, spots=None, source="data", lines=None):
        self.source = source
        self.positions = np.asarray(positions, dtype=float)
        self.species = tuple(species)
        n = len(self.positions)
        self.spots = np.zeros(n) if spots is None else np.broadcast_to(np.asarray(spots, float), (n,)).copy()
        self.lines = list(range(2, n + 2)) if lines is None else list(lines)
        values = np.asarray(values, dtype=float).reshape(n, len(self.species))
        sigmas = np.asarray(sigmas, dtype=float).reshape(n, len(self.species))
        self.row = np.repeat(np.arange(n), len(self.species))
        self.species_index = np.tile(np.arange(len(self.species)), n)
        self.value = values.ravel()
        self.sigma = sigmas.ravel()

    def __len__(self):
        return len(self.value)

    @classmethod
    def read(cls, path, spot=None):
        """The CSV file at path, checked; spot (FWHM um) applies where no spot_um column is."""
        name = os.fspath(path)
        try:
            with open(name, newline="") as f:
                reader = csv.reader(f)
                numbered = [(reader.line_num, r) for r in reader if any(cell.strip() for cell in r)]
        except OSError as e:
            raise DataError("%s: cannot read the data file (%s)" % (name, e.strerror or e)) from None
        except (UnicodeDecodeError, csv.Error) as e:
            raise DataError("%s: not a CSV text file (%s)" % (name, e)) from None
        rows = [r for _, r in numbered]
        if not rows:
            raise DataError("%s: the data file is empty (want a header row: %s, then per species "
                            "NAME and NAME%s)" % (name, POSITION, SIGMA_SUFFIX))
        header = [h.strip() for h in rows[0]]
        if POSITION not in header:
            raise DataError("%s line 1: no column %r (the header has: %s)" % (name, POSITION, ", ".join(header)))
        for h in header:
            if header.count(h) > 1:
                raise DataError("%s line 1: column %r appears twice" % (name, h))
        species = [h for h in header if h not in (POSITION, SPOT) and not h.endswith(SIGMA_SUFFIX)]
        if not species:
            raise DataError("%s line 1: no species column (want NAME and NAME%s beside %s)"
                            % (name, SIGMA_SUFFIX, POSITION))
        for h in header:
            if h.endswith(SIGMA_SUFFIX) and h[: -len(SIGMA_SUFFIX)] not in species:
                raise DataError("%s line 1: column %r has no species column %r"
                                % (name, h, h[: -len(SIGMA_SUFFIX)]))
        for s in species:
            if s + SIGMA_SUFFIX not in header:
                raise DataError("%s line 1: species column %r has no uncertainty column %r"
                                % (name, s, s + SIGMA_SUFFIX))
        if spot is not None and not (math.isfinite(spot) and spot >= 0.0):
            raise DataError("%s: the spot size must be a finite FWHM >= 0 um, got %r" % (name, spot))
        col = {h: i for i, h in enumerate(header)}
        lines, pos, spots, vals, sigs = [], [], [], [], []
        for number, r in numbered[1:]:
            if len(r) != len(header):
                raise DataError("%s line %d: %d cells where the header has %d" % (name, number, len(r), len(header)))

            def number_at(column, positive=False, nonnegative=False):
                text = r[col[column]].strip()
                try:
                    v = float(text)
                except ValueError:
                    v = None
                if v is None or not math.isfinite(v):
                    raise DataError("%s line %d, column %r: %r is not a finite number"
                                    % (name, number, column, text))
                if positive and not v > 0.0:
                    raise DataError("%s line %d, column %r: the uncertainty must be > 0, got %r"
                                    % (name, number, column, text))
                if nonnegative and v < 0.0:
                    raise DataError("%s line %d, column %r: must be >= 0, got %r" % (name, number, column, text))
                return v

            lines.append(number)
            pos.append(number_at(POSITION, nonnegative=True))
            spots.append(number_at(SPOT, nonnegative=True) if SPOT in col else (spot or 0.0))
            vals.append([number_at(s) for s in species])
            sigs.append([number_at(s + SIGMA_SUFFIX, positive=True) for s in species])
        if not lines:
            raise DataError("%s: the data file has a header but no data rows" % name)
        return cls(pos, vals, sigs, species, spots, source=name, lines=lines)

    def check_species(self, available, set_name):
        """The index of each measured species in the run's species `available`."""
        missing = [s for s in self.species if s not in available]
        if missing:
            raise DataError("%s line 1: column %r is no species of the property set %r (it has: %s)"
                            % (self.source, missing[0], set_name, ", ".join(available)))
        return np.array([list(available).index(s) for s in self.species], dtype=int)

    def check_inside(self, radius, from_rim):
        """Refuse rows whose position lies outside a crystal of this radius."""
        bad = np.nonzero(self.positions > radius)[0]
        if len(bad):
            i = bad[0]
            raise DataError("%s line %d, column %r: %g um lies outside the modelled crystal (radius %g um%s)"
                            % (self.source, self.lines[i], POSITION, self.positions[i], radius,
                               ", measured from the rim" if from_rim else ""))


def parameter_rows(ds, names):
    """The rows of a run's sensitivities (dimension parameter) of names, in
    their order: picked by position, since xarray's label selection asks of
    its indexer whether it is a dask array, importing dask to answer."""
    params = [str(p) for p in ds["parameter"].values]
    return np.array([params.index(n) for n in names], dtype=np.intp)


class Zoning:
    """The crystal's zoning after a run, with its derivatives.

    front: front radius per step (steps+1,); rim: rim composition per step
    (steps+1, species), rim[0] unused; d_front, d_rim: their derivatives
    (parameters, steps+1[, species]) or None. The zones are the steps that
    grew the crystal beyond every later dissolution.
    """

    def __init__(self, front, rim, d_front=None, d_rim=None):
        front = np.asarray(front, dtype=float)
        keep = []
        for k in range(1, len(front)):
            while keep and front[keep[-1]] >= front[k]:
                keep.pop()
            if front[k] > front[k - 1]:
                keep.append(k)
        if not keep:
            raise DataError("the crystal did not grow: there is no zoning to compare the data with")
        idx = np.array(keep)
        self.radius = float(front[-1])
        self.x = front[idx]
        self.c = np.asarray(rim, dtype=float)[idx]
        self.sens = d_front is not None
        if self.sens:
            self.d_radius = np.asarray(d_front, dtype=float)[:, -1]
            self.dx = np.asarray(d_front, dtype=float)[:, idx]
            self.dc = np.asarray(d_rim, dtype=float)[:, idx]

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
