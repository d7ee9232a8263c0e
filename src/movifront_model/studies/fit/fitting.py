"""Fitting a run to a measured zoning profile.

Weighted least squares over named config fields: the residual of each
datum is (model - value) / sigma, the model being the crystal's zoning
sampled at the datum's position through its spot (traverse.Zoning). Every
model evaluation is one run carrying the forward sensitivity to all fitted
fields, so the Jacobian is exact and comes with the residuals; the
optimiser (scipy.optimize.least_squares, trust-region reflective, within
the fields' allowed ranges) asks for it at the point it just evaluated,
and a cache hands back that run's. The covariance of the estimates is
the Gauss-Newton one, (J^T J)^-1 at the optimum, from the singular values
of J: a nearly degenerate pair of fields gets a large sigma and a
correlation near +-1, never a small sigma from a truncated inverse.

Each fitted field is scaled by its start value (or fitted as its
logarithm when asked), so the optimiser sees unknowns of order one.
"""
import json
import math
import pathlib
import time
import types
from dataclasses import dataclass, field

import numpy as np

from ... import properties
from ...config import SCHEMA, SENSITIVITY_PARAMETERS, is_species_key, load_config, suggest
from ...errors import ConfigError, DataError, Interrupted, RunStopped
from ...problem import parameter_unit
from ...properties.parameters import field_range, value_of
from ...output import folder
from ...runner import check_output
from ...runner import run as run_config
from .figure import fit_figure
from .traverse import Traverse, Zoning, parameter_rows

#: A fit whose chi2/dof exceeds this is warned about: the data and the
#: model disagree far beyond the uncertainties.
CHI2_WARNING = 3.0
#: The median ratio of data to model beyond which (or below its inverse) the
#: warning names a unit slip of the concentrations.
UNIT_RATIO = 10.0

#: Files a fit writes into its output folder.
FIT_JSON = "fit.json"
FIT_FIGURE = "fit.png"
FITTED_CONFIG = "fitted.toml"


@dataclass
class FitResult:
    """What a fit found.

    names: the fitted dotted keys; estimate, sigma: per name (physical
    units, sigma the 1-sigma of the Gauss-Newton covariance); correlation:
    matrix in the order of names; chi2, dof; runs: model runs made;
    wall_time_s; config: the start config with the estimates in it (runs
    to the fitted profile); success, message: the optimiser's; model,
    residuals: per datum of the profile at the estimates; covariance: of
    the estimates, in the order of names (physical units); units: of each
    fitted field.
    """

    names: tuple
    estimate: dict
    sigma: dict
    correlation: np.ndarray
    chi2: float
    dof: int
    runs: int
    wall_time_s: float
    config: object
    success: bool
    message: str
    start: dict
    log: tuple
    profile: Traverse = None
    model: np.ndarray = None
    residuals: np.ndarray = None
    dataset: object = None
    jacobian: str = "exact"
    extra: dict = field(default_factory=dict)
    warnings: list = field(default_factory=list)
    covariance: np.ndarray = None
    units: dict = field(default_factory=dict)

    @property
    def chi2_per_dof(self):
        return self.chi2 / self.dof if self.dof > 0 else float("nan")

    def to_json_dict(self):
        def num(v):
            v = float(v)
            return v if math.isfinite(v) else None
        doc = {
            "parameters": {n: {"estimate": num(self.estimate[n]), "sigma": num(self.sigma[n]),
                               "start": num(self.start[n]), "log": n in self.log} for n in self.names},
            "names": list(self.names),
            "correlation": [[num(v) for v in row] for row in np.asarray(self.correlation)],
            "chi2": num(self.chi2),
            "dof": int(self.dof),
            "chi2_per_dof": num(self.chi2_per_dof),
            "model_runs": int(self.runs),
            "wall_time_s": num(self.wall_time_s),
            "jacobian": self.jacobian,
            "success": bool(self.success),
            "message": self.message,
            "data": None if self.profile is None else self.profile.source,
            "points": None if self.profile is None else len(self.profile),
            "skipped": self.skipped(),
            "data_notes": [] if self.profile is None else list(self.profile.notes),
            "warnings": list(self.warnings),
            "estimator": self.extra.get("estimator", "maximum likelihood"),
        }
        problem = self.extra.get("problem")
        if problem is not None:
            doc["data"] = [{"name": d.name, "crystal": d.crystal, "file": d.traverse.source, "points": len(d),
                            "from_rim": d.from_rim} for d in problem.datasets]
            doc["points"] = problem.rows
            doc["priors"] = problem.priors.to_list()
            doc["prior_chi2"] = num(self.extra["prior_chi2"])
            doc["stopped_runs"] = int(self.extra.get("stopped_runs", 0))
            doc["covariance"] = "Laplace: (J^T J)^-1 of the data and prior residuals at the estimate"
        return doc

    def skipped(self):
        """The data the file left out: total, per kind and per species."""
        p = self.profile
        if p is None:
            return {"total": 0, "blank": 0, "below_detection": 0, "species": {}}
        return {"total": int(p.skipped_total), "blank": int(p.skipped["blank"]),
                "below_detection": int(p.skipped["below detection"]),
                "species": {s: int(n) for s, n in p.skipped_species.items()}}

    def summary(self):
        lines = ["%-28s %14s %12s" % ("parameter", "estimate", "1 sigma")]
        for n in self.names:
            lines.append("%-28s %14.6g %12.3g" % (n, self.estimate[n], self.sigma[n]))
        if len(self.names) > 1:
            lines.append("correlation:")
            for n, row in zip(self.names, np.asarray(self.correlation)):
                lines.append("  %-26s " % n + " ".join("%6.3f" % v for v in row))
        lines.append("chi2/dof = %.4g / %d = %.4g; %d model runs, %.2f s"
                     % (self.chi2, self.dof, self.chi2_per_dof, self.runs, self.wall_time_s))
        if self.profile is not None:
            lines += ["data: " + note for note in self.profile.notes]
            if self.profile.skipped_total:
                lines.append("data: " + self.profile.skipped_line())
        lines += ["warning: " + w for w in self.warnings]
        return "\n".join(lines)


def gauss_newton_covariance(jac):
    """(J^T J)^-1 from the singular values of J, with +inf variances along
    directions J does not see at all."""
    jac = np.asarray(jac, dtype=float)
    _, s, vt = np.linalg.svd(jac, full_matrices=False)
    with np.errstate(divide="ignore"):
        inv = np.where(s > 0.0, 1.0 / (s * s), np.inf)
    if np.all(np.isfinite(inv)):
        return (vt.T * inv) @ vt
    cov = (vt.T * np.where(np.isfinite(inv), inv, 0.0)) @ vt
    blind = np.any(np.abs(vt[~np.isfinite(inv)]) > 0.0, axis=0)
    cov[blind, :] = np.inf
    cov[:, blind] = np.inf
    return cov


def correlation_of(cov):
    sd = np.sqrt(np.diag(cov))
    with np.errstate(invalid="ignore", divide="ignore"):
        corr = cov / np.outer(sd, sd)
    corr[~np.isfinite(corr)] = np.nan
    np.fill_diagonal(corr, 1.0)
    return sd, corr


class ScaledUnknowns:
    """The optimiser's unknowns theta and the fitted fields' values: each
    field scaled by its start value (names, scale), or fitted as its
    logarithm (log), so that the unknowns are of order one."""

    def theta_of(self, values):
        return np.array([math.log(values[n]) if n in self.log else values[n] / s
                         for n, s in zip(self.names, self.scale)])

    def values_of(self, theta):
        return {n: (math.exp(t) if n in self.log else t * s) for n, t, s in zip(self.names, theta, self.scale)}

    def dvalue_dtheta(self, theta):
        return np.array([math.exp(t) if n in self.log else s for n, t, s in zip(self.names, theta, self.scale)])

    def bounds_of(self, ranges):
        """(lower, upper) of theta from each field's (low, high) range, None
        for an open end (a log-fitted field's non-positive end is open)."""
        lo, hi = [], []
        for n, s, (a, b) in zip(self.names, self.scale, ranges):
            if n in self.log:
                a = math.log(a) if a is not None and a > 0.0 else -np.inf
                b = math.log(b) if b is not None and b > 0.0 else np.inf
            else:
                a = a / s if a is not None else -np.inf
                b = b / s if b is not None else np.inf
            lo.append(a)
            hi.append(b)
        return np.array(lo), np.array(hi)


class FitProblem(ScaledUnknowns):
    """The residuals and their Jacobian as functions of the scaled unknowns."""

    def __init__(self, config, profile, names, log=(), from_rim=False, jacobian="exact", run_options=None):
        self._run = run_config
        self.base = load_config(config)
        self.profile = profile
        self.names = tuple(names)
        if not self.names:
            raise ConfigError("fit: name at least one config field to fit (--fit KEY[,KEY...])")
        for n in self.names:
            if self.names.count(n) > 1:
                raise ConfigError("fit: %s is named twice" % n)
        self.log = tuple(log)
        for n in self.log:
            if n not in self.names:
                raise ConfigError("fit: %s is fitted in log space but not fitted (fitted: %s)"
                                  % (n, ", ".join(self.names)))
        self.from_rim = from_rim
        self.jacobian = jacobian
        self.run_options = dict(run_options or {})
        self.pset = properties.load(self.base["properties"])
        self.start = {n: float(field_value(self.base, n, self.pset)) for n in self.names}
        self.scale = np.array([1.0 if n in self.log else (abs(self.start[n]) or 1.0) for n in self.names])
        for n in self.log:
            if not self.start[n] > 0.0:
                raise ConfigError("%s: fitting in log space needs a positive start value, got %r"
                                  % (n, self.start[n]))
        self.lower, self.upper = self._bounds()
        self.runs = 0
        self.run_time = 0.0
        self._cache = {}
        self.species = None

    def _bounds(self):
        return self.bounds_of([field_range(self.base, n, self.pset) for n in self.names])

    def config_at(self, values, sensitivities):
        changes = dict(values)
        changes["sensitivity.parameters"] = list(self.names) if sensitivities else []
        return self.base.replace(changes)

    def forward(self, theta, sensitivities):
        """The run at theta: its dataset (or the RunStopped it raised)."""
        cfg = self.config_at(self.values_of(theta), sensitivities)
        t = time.perf_counter()
        self.runs += 1
        try:
            return self._run(cfg, **self.run_options)
        finally:
            self.run_time += time.perf_counter() - t

    def evaluate(self, theta):
        """(model values, d model / d theta or None) at theta."""
        key = np.asarray(theta, dtype=float).tobytes()
        if key in self._cache:
            return self._cache[key]
        sens = self.jacobian == "exact"
        ds = self.forward(theta, sens)
        if self.species is None:
            self.species = self.profile.check_species([str(s) for s in ds["species"].values], ds.attrs.get("properties", "?"))
        d_front = d_rim = None
        if sens:
            rows = parameter_rows(ds, self.names)
            d_front = ds["d_front_radius"].values[rows]
            d_rim = ds["d_rim"].values[rows]
        zoning = Zoning(ds["front_radius"].values, ds["rim"].values, d_front, d_rim)
        model, jac = zoning.sample(self.profile.positions[self.profile.row], self.species[self.profile.species_index],
                                   self.profile.spots[self.profile.row], self.from_rim)
        if jac is not None:
            jac = jac * self.dvalue_dtheta(theta)[None, :]
        self._cache = {key: (model, jac, zoning, ds)}
        return self._cache[key]

    def residuals(self, theta):
        try:
            model = self.evaluate(theta)[0]
        except Interrupted:
            raise
        except (RunStopped, DataError, ConfigError):
            # A trial point where the run stops, grows no crystal or leaves
            # what the config allows (a path cooled below 0 K, a hold past
            # the path's end): the optimiser shortens its step. The start
            # point was run before the optimiser began, so its errors stand.
            return np.full(len(self.profile), np.nan)
        return (model - self.profile.value) / self.profile.sigma

    def jac(self, theta):
        return self.evaluate(theta)[1] / self.profile.sigma[:, None]


def fit(config, data, parameters, *, spot=None, from_rim=False, log=(), out=None, plots=None,
        jacobian="exact", max_runs=None, command_line=None, run_options=None, columns=None, origin=None,
        overwrite=False):
    """Fit config fields to a measured zoning profile.

    config: anything load_config takes; data: a CSV path or a Traverse;
    parameters: the dotted keys to fit (a list or "a,b"); spot: FWHM um of
    the analytical spot for rows without a spot_um column (when data is a
    file; a Traverse carries its own spots); from_rim:
    positions are distances from the rim; log: keys fitted as their
    logarithm; columns, origin: how the file is read (Traverse.read: the
    file's column names mapped to species or the standard names, and where
    positions start along a traverse of spot coordinates); out: folder for
    fit.json, fitted.toml and (when plots, the default with out) fit.png; jacobian: "exact" (the runs' sensitivities)
    or "2-point"/"3-point" (least_squares' finite differences, for
    comparison); overwrite: an out folder holding an earlier result is
    refused (OutputError) unless overwrite, which removes that result when
    the fit writes its own (output.folder). Returns a FitResult. (The package's ``fit`` is
    studies.fit.joint.fit, which adds priors and several data sets.)
    """
    from scipy.optimize import least_squares   # SciPy costs about 0.1 s to import: only a fit pays it

    started = time.perf_counter()
    names = split_names(parameters)
    log = tuple(split_names(log))
    if max_runs is not None and (isinstance(max_runs, bool) or not isinstance(max_runs, int) or max_runs < 1):
        raise ConfigError("fit: max_runs (--max-runs) must be a whole number >= 1, got %r" % (max_runs,))
    if jacobian not in ("exact", "2-point", "3-point"):
        raise ConfigError("fit: jacobian must be 'exact', '2-point' or '3-point', got %r" % (jacobian,))
    if isinstance(data, Traverse):
        if columns or origin is not None:
            raise ConfigError("fit: columns and origin apply to a data file; a Traverse is read already")
        profile = data
    else:
        profile = Traverse.read(data, spot=spot, columns=columns, origin=origin)
    if out is not None:
        check_output(out)
        if not overwrite:
            folder.refuse_earlier(out)
    problem = FitProblem(config, profile, names, log, from_rim, jacobian, run_options)
    theta0 = problem.theta_of(problem.start)
    if np.any(theta0 < problem.lower) or np.any(theta0 > problem.upper):
        bad = int(np.nonzero((theta0 < problem.lower) | (theta0 > problem.upper))[0][0])
        raise ConfigError("%s: the start value %r lies outside the field's allowed range"
                          % (names[bad], problem.start[names[bad]]))
    model0, _, zoning0, _ = problem.evaluate(theta0)
    limit = zoning0.radius
    profile.check_inside(limit, from_rim)
    dof = len(profile) - len(names)
    if dof < 1:
        raise DataError("%s: %d data for %d fitted fields leave no degree of freedom"
                        % (profile.source, len(profile), len(names)))
    kwargs = {}
    if max_runs is not None:
        kwargs["max_nfev"] = int(max_runs)
    res = least_squares(problem.residuals, theta0, jac=problem.jac if jacobian == "exact" else jacobian,
                        bounds=(problem.lower, problem.upper), method="trf", x_scale='jac',
                        xtol=1e-8, ftol=1e-8, gtol=1e-8, **kwargs)
    theta = res.x
    # The covariance from the Jacobian at the optimum: the runs' exact one,
    # or least_squares' own differences when the fit used those.
    model, jac_theta, _, ds = problem.evaluate(theta)
    jac = jac_theta / problem.profile.sigma[:, None] if jacobian == "exact" else res.jac
    cov_theta = gauss_newton_covariance(jac)
    d = problem.dvalue_dtheta(theta)
    cov = cov_theta * np.outer(d, d)
    sd, corr = correlation_of(cov)
    values = problem.values_of(theta)
    resid = (model - profile.value) / profile.sigma
    result = FitResult(
        names=tuple(names), estimate=values, sigma=dict(zip(names, sd)), correlation=corr,
        chi2=float(resid @ resid), dof=dof, runs=problem.runs, wall_time_s=time.perf_counter() - started,
        config=problem.config_at(values, False).replace(
            {"sensitivity.parameters": list(problem.base["sensitivity.parameters"])}),
        success=bool(res.success), message=str(res.message), start=dict(problem.start), log=log,
        profile=profile, model=model, residuals=resid, dataset=ds, jacobian=jacobian,
        extra={"nfev": int(res.nfev), "njev": int(res.njev or 0), "run_time_s": problem.run_time,
               "from_rim": bool(from_rim)},
        covariance=cov, units={n: parameter_unit(n, problem.pset) for n in names},
        warnings=list(profile.warnings) + [w for w in str(ds.attrs.get("plausibility_warnings", "")).split("\n")
                                           if w])
    misfit = chi2_warning(result, problem.base["trace.initial"])
    if misfit:
        result.warnings.append(misfit)
    if out is not None:
        write_outputs(result, out, plots=True if plots is None else plots, command_line=command_line)
    return result


def chi2_warning(result, initial):
    """A line of warning for a fit whose chi2/dof is above CHI2_WARNING, naming
    the likely cause: data in other units than the model's (their median
    ratio to the model far from one), or uncertainties too small; "" for none."""
    if not result.chi2_per_dof > CHI2_WARNING:
        return ""
    text = "chi2/dof = %.3g, above ~%g" % (result.chi2_per_dof, CHI2_WARNING)
    value, model = result.profile.value, result.model
    usable = (value > 0.0) & (model > 0.0)
    ratio = float(np.median(value[usable] / model[usable])) if np.any(usable) else float("nan")
    if ratio > UNIT_RATIO:
        return ("%s: the data are %.3g times the model (median): concentrations in ppm against trace.initial = %s? "
                "(divide them by the melt's initial concentration, or give trace.initial in their units)"
                % (text, ratio, json.dumps(initial)))
    if ratio < 1.0 / UNIT_RATIO:
        return ("%s: the data are %.3g times the model (median): trace.initial = %s in other units (ppm?) than the "
                "data, which are relative to the melt's initial concentration?" % (text, ratio, json.dumps(initial)))
    return ("%s: the uncertainties look too small for the scatter (the median |residual| is %.3g sigma), or the "
            "model misses what made the data" % (text, float(np.median(np.abs(result.residuals)))))


def write_outputs(result, out, plots=True, command_line=None):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    folder.replace(out)
    doc = result.to_json_dict()
    if command_line is not None:
        doc["command_line"] = command_line
    (out / FIT_JSON).write_text(json.dumps(doc, indent=2) + "\n")
    (out / FITTED_CONFIG).write_text(result.config.to_toml())
    problem = result.extra.get("problem")
    if problem is None:
        if plots:
            fit_figure(result, out / FIT_FIGURE)
        return
    if len(problem.crystals) > 1:
        for c in problem.crystals:
            (out / ("fitted-%s.toml" % c)).write_text(problem.crystal_config(c, result.estimate).to_toml())
    if plots:
        for name, shim in dataset_results(result):
            fit_figure(shim, out / (FIT_FIGURE if len(problem.datasets) == 1 else "fit-%s.png" % _safe(name)))


def _safe(name):
    return "".join(ch if ch.isalnum() or ch in "-_." else "-" for ch in name)


def dataset_results(result):
    """(name, a FitResult-like view of one data set) for each data set of a joint fit."""
    problem = result.extra["problem"]
    answers = result.extra["answers"]
    r = 0
    for d in problem.datasets:
        a = answers[d.crystal]
        n = len(d)
        ds = {"front_radius": types.SimpleNamespace(values=a["front"]),
              "rim": types.SimpleNamespace(values=a["rim"], attrs={"units": problem.base["trace.units"]}),
              "species": types.SimpleNamespace(values=np.array(a["species"]))}
        resid = result.residuals[r:r + n]
        shim = types.SimpleNamespace(profile=d.traverse, dataset=ds, residuals=resid, names=result.names,
                                     estimate=result.estimate, sigma=result.sigma,
                                     chi2_per_dof=float(resid @ resid) / max(1, n),
                                     extra={"from_rim": d.from_rim})
        r += n
        yield d.name, shim


def split_names(names):
    """Field names given as a list or as "a,b" strings, as one list."""
    if isinstance(names, str):
        names = [names]
    out = []
    for item in names:
        out.extend(p.strip() for p in str(item).split(",") if p.strip())
    return out


def field_value(cfg, key, pset):
    """The start value of a fitted field, refused when it cannot be fitted."""
    if not (is_species_key(key) or key in SCHEMA):
        raise ConfigError("fit: %s is no config field%s" % (key, suggest(key, list(SCHEMA))))
    fittable = SENSITIVITY_PARAMETERS
    if not (is_species_key(key) or key in fittable):
        raise ConfigError("fit: %s cannot be fitted: a run carries no sensitivity to it (fittable: %s, and the "
                          "property set's species.NAME parameters)" % (key, ", ".join(fittable)))
    value = value_of(cfg, key, pset)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError("fit: %s = %r is not a number; only numeric fields can be fitted" % (key, value))
    return value
