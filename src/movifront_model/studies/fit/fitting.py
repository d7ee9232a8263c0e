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
from ...config import SCHEMA, SENSITIVITY_PARAMETERS, is_node_key, is_species_key, load_config, suggest
from ...errors import ConfigError, DataError, HealthCheckFailed, Interrupted, RunStopped
from ...problem import parameter_unit
from ...properties.parameters import field_range, value_of
from ...output import folder
from ...runner import check_output
from ...runner import run as run_config
from ...runner import run_records
from . import accuracy
from .figure import fit_figure
from .traverse import Traverse, Zoning, parameter_rows, records_zoning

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
    fitted field. extra["discretisation"] and extra["stopped_trials"] (a
    single-traverse fit's): the discretisation bias of the estimates and the
    resolutions the fit went through, the trial runs that stopped and the
    verdict on its optimum (accuracy; fit.json holds both as they are).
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
        for key in ("discretisation", "stopped_trials"):
            if key in self.extra:
                doc[key] = self.extra[key]
        problem = self.extra.get("problem")
        if problem is not None:
            doc["data"] = [{"name": d.name, "crystal": d.crystal, "file": d.traverse.source, "points": len(d),
                            "from_rim": d.from_rim} for d in problem.datasets]
            doc["points"] = problem.rows
            doc["priors"] = problem.priors.to_list()
            doc["prior_chi2"] = num(self.extra["prior_chi2"])
            doc["stopped_runs"] = int(self.extra.get("stopped_runs", 0))
            doc["covariance"] = "Laplace: (J^T J)^-1 of the data and prior residuals at the estimate"
            doc["discretisation"] = {"method": "not estimated (a fit with priors or over several data sets)"}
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
        lines += accuracy_lines(self.extra, self.names)
        lines += ["warning: " + w for w in self.warnings]
        if not self.success:
            lines.append("not converged: " + self.message)
        return "\n".join(lines)


def accuracy_lines(extra, names):
    """The summary's lines on the discretisation bias and the stopped trial runs."""
    lines = []
    if "problem" in extra:
        lines.append("discretisation bias: not estimated (a fit with priors or over several data sets)")
    disc = extra.get("discretisation")
    if disc is not None:
        for r in disc["start_refined"]:
            lines.append("start: %s stopped on the %s check (figure %.3g); the fit starts at %s"
                         % (accuracy.resolution_text(r["from"]), r["check"], r["figure"],
                            accuracy.resolution_text(r["to"])))
        if disc["bias"] == "off":
            lines.append("discretisation bias: not estimated (bias = off)")
        for i, r in enumerate(disc["rounds"]):
            if "bias_sigma" not in r:
                continue
            lines.append("discretisation bias at %s%s: %s" % (
                accuracy.resolution_text(r["resolution"]), " (refined)" if i else "",
                "; ".join("%s %+.2g sigma (time %+.2g, space %+.2g)"
                          % (n, _nan(r["bias_sigma"][n]), _nan(r["bias_time_sigma"][n]),
                             _nan(r["bias_space_sigma"][n])) for n in names)))
        if "error" in disc:
            lines.append("discretisation bias: not estimated: " + disc["error"])
        if disc["companion_runs"]:
            lines.append("discretisation bias: %d companion runs, %.2f s; limit %g sigma"
                         % (disc["companion_runs"], disc["companion_time_s"] or 0.0, disc["limit_sigma"]))
    stops = extra.get("stopped_trials")
    if stops is not None and stops["runs"]:
        lines.append("trial runs that stopped: %d (%s), at %s" % (
            stops["runs"], ", ".join("%s %d" % kv for kv in stops["causes"].items()),
            "; ".join("%s %s" % (n, _span(v)) for n, v in stops["values"].items())))
    return lines


def _nan(v):
    return float("nan") if v is None else v


def _span(values):
    return "%.6g" % values[0] if len(values) == 1 else "%.6g to %.6g" % (values[0], values[-1])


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
        self._run_records = run_records
        self._last = None   # the last run made (runner.Evaluation), whose Model the next may reuse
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
        self.stops = []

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

    def forward_records(self, theta, sensitivities):
        """The run at theta kept as its records (a runner.Evaluation; or the
        RunStopped it raised): no Dataset made, and the previous run's Model
        reused where theta moved only species.NAME values (runner.run_records)."""
        cfg = self.config_at(self.values_of(theta), sensitivities)
        t = time.perf_counter()
        self.runs += 1
        try:
            self._last = self._run_records(cfg, reuse=self._last)
        finally:
            self.run_time += time.perf_counter() - t
        return self._last

    def evaluate_records(self, theta):
        """(model values, d model / d theta or None, Zoning, the run) at theta:
        the run a runner.Evaluation, or with run_options the Dataset of
        runner.run (which takes them)."""
        key = np.asarray(theta, dtype=float).tobytes()
        if key in self._cache:
            return self._cache[key]
        sens = self.jacobian == "exact"
        if self.run_options:
            run = self.forward(theta, sens)
            species, set_name = [str(s) for s in run["species"].values], run.attrs.get("properties", "?")
            d_front = d_rim = None
            if sens:
                rows = parameter_rows(run, self.names)
                d_front = run["d_front_radius"].values[rows]
                d_rim = run["d_rim"].values[rows]
            zoning = Zoning(run["front_radius"].values, run["rim"].values, d_front, d_rim)
        else:
            run = self.forward_records(theta, sens)
            species, set_name = list(run.model.species), run.pset.name
            # The run's parameters are the fitted names, in their order.
            zoning = records_zoning(run.raw, sens)
        if self.species is None:
            self.species = self.profile.check_species(species, set_name)
        model, jac = zoning.sample(self.profile.positions[self.profile.row], self.species[self.profile.species_index],
                                   self.profile.spots[self.profile.row], self.from_rim)
        if jac is not None:
            jac = jac * self.dvalue_dtheta(theta)[None, :]
        self._cache = {key: (model, jac, zoning, run)}
        return self._cache[key]

    def evaluate(self, theta):
        """(model values, d model / d theta or None, Zoning, Dataset) at theta."""
        model, jac, zoning, run = self.evaluate_records(theta)
        return model, jac, zoning, (run if self.run_options else run.dataset())

    def residuals(self, theta):
        try:
            model = self.evaluate_records(theta)[0]
        except Interrupted:
            raise
        except (RunStopped, DataError, ConfigError) as exc:
            # A trial point where the run stops, grows no crystal or leaves
            # what the config allows (a path cooled below 0 K, a hold past
            # the path's end): the optimiser shortens its step, and the stop
            # is reported (accuracy.stops_report). The start point was run
            # before the optimiser began, so its errors stand.
            self.stops.append(accuracy.stop_record(self.values_of(theta), exc))
            return np.full(len(self.profile), np.nan)
        return (model - self.profile.value) / self.profile.sigma

    def jac(self, theta):
        return self.evaluate_records(theta)[1] / self.profile.sigma[:, None]


def fit(config, data, parameters, *, spot=None, from_rim=False, log=(), out=None, plots=None,
        jacobian="exact", max_runs=None, command_line=None, run_options=None, columns=None, origin=None,
        overwrite=False, bias="refine"):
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
    the fit writes its own (output.folder); bias: "refine" (the fit
    estimates how far its discretisation moves each estimate and refines
    its resolution until that is below accuracy.BIAS_LIMIT sigma, or is not
    converged: studies.fit.accuracy) or "off" (no estimate, for data made
    by the fit's own discretisation). A start whose run stops on a health
    check that a finer resolution passes starts at that resolution.
    Returns a FitResult. (The package's ``fit`` is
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
    accuracy.check_mode(bias)
    problem = FitProblem(config, profile, names, log, from_rim, jacobian, run_options)
    theta0 = problem.theta_of(problem.start)
    if np.any(theta0 < problem.lower) or np.any(theta0 > problem.upper):
        bad = int(np.nonzero((theta0 < problem.lower) | (theta0 > problem.upper))[0][0])
        raise ConfigError("%s: the start value %r lies outside the field's allowed range"
                          % (names[bad], problem.start[names[bad]]))
    problem, zoning0, refined_start = start_problem(problem, theta0)
    try:
        profile.check_inside(zoning0.radius, from_rim)
    except DataError as exc:
        # Often a start far from the data's values, not a slip of the file.
        raise DataError("%s; the start values (%s) grow that crystal: start the fit from values that grow one "
                        "reaching the data, or check the file's positions" % (exc, _values_text(problem.start))
                        ) from None
    dof = len(profile) - len(names)
    if dof < 1:
        raise DataError("%s: %d data for %d fitted fields leave no degree of freedom"
                        % (profile.source, len(profile), len(names)))
    spent = {"runs": 0, "run_time": 0.0, "nfev": 0, "njev": 0}
    rounds, stops, theta = [], [], theta0
    while True:
        kwargs = {}
        if max_runs is not None:
            kwargs["max_nfev"] = max(1, int(max_runs) - spent["nfev"])
        res = least_squares(problem.residuals, theta, jac=problem.jac if jacobian == "exact" else jacobian,
                            bounds=(problem.lower, problem.upper), method="trf", x_scale='jac',
                            xtol=1e-8, ftol=1e-8, gtol=1e-8, **kwargs)
        theta = res.x
        # The covariance from the Jacobian at the optimum: the runs' exact one,
        # or least_squares' own differences when the fit used those.
        model, jac_theta, _, ds = problem.evaluate(theta)
        jac = jac_theta / problem.profile.sigma[:, None] if jacobian == "exact" else res.jac
        cov_theta = gauss_newton_covariance(jac)
        resid = (model - profile.value) / profile.sigma
        spent["nfev"] += int(res.nfev)
        spent["njev"] += int(res.njev or 0)
        stops += problem.stops
        done = optimum_round(problem, theta, model, jac, cov_theta, resid, bias, res,
                             rounds[0]["resolution"] if rounds else None)
        rounds.append(done)
        spent["runs"] += problem.runs + done.get("companion_runs", 0)
        spent["run_time"] += problem.run_time + done.get("companion_time_s", 0.0)
        changes = done.pop("refine")
        if changes is None or len(rounds) > accuracy.REFINEMENTS or not res.success or (
                max_runs is not None and spent["nfev"] >= max_runs):
            break
        problem = FitProblem(problem.base.replace(changes), profile, names, log, from_rim, jacobian, run_options)
    d = problem.dvalue_dtheta(theta)
    cov = cov_theta * np.outer(d, d)
    sd, corr = correlation_of(cov)
    values = problem.values_of(theta)
    verdicts = fit_verdicts(rounds, bias)
    result = FitResult(
        names=tuple(names), estimate=values, sigma=dict(zip(names, sd)), correlation=corr,
        chi2=float(resid @ resid), dof=dof, runs=spent["runs"], wall_time_s=time.perf_counter() - started,
        config=problem.config_at(values, False).replace(
            {"sensitivity.parameters": list(problem.base["sensitivity.parameters"])}),
        success=bool(res.success) and not verdicts, message="; ".join([str(res.message)] + verdicts),
        start=dict(problem.start), log=log,
        profile=profile, model=model, residuals=resid, dataset=ds, jacobian=jacobian,
        extra={"nfev": spent["nfev"], "njev": spent["njev"], "run_time_s": spent["run_time"],
               "from_rim": bool(from_rim),
               "discretisation": discretisation_report(rounds, refined_start, bias),
               "stopped_trials": stopped_report(stops, rounds[-1]["stops"])},
        covariance=cov, units={n: parameter_unit(n, problem.pset) for n in names},
        warnings=list(profile.warnings) + [w for w in str(ds.attrs.get("plausibility_warnings", "")).split("\n")
                                           if w])
    misfit = chi2_warning(result, problem.base["trace.initial"])
    if misfit:
        result.warnings.append(misfit)
    if out is not None:
        write_outputs(result, out, plots=True if plots is None else plots, command_line=command_line)
    return result


def start_problem(problem, theta0):
    """(problem, the zoning at the start, the start's refinements): a start
    whose run stops on a health check that a finer resolution passes
    (accuracy.remedy) goes on at that resolution, refined up to
    accuracy.START_TRIES times; any other stop is raised, naming the
    refinements tried."""
    tried = []
    while True:
        try:
            return problem, problem.evaluate(theta0)[2], tried
        except HealthCheckFailed as exc:
            finding = exc.finding
            changes = None if finding is None else accuracy.remedy(problem.base, finding.check, finding.value)
            cfg = None
            if changes is not None and len(tried) < accuracy.START_TRIES:
                try:
                    cfg = problem.base.replace(changes)
                except ConfigError:
                    cfg = None
            if cfg is None:
                if finding is None:
                    raise
                tried_text = ("" if not tried else " at every resolution tried (%s to %s)" % (
                    accuracy.resolution_text(tried[0]["from"]), accuracy.resolution_text(tried[-1]["to"])))
                raise HealthCheckFailed(
                    "the fit's start values (%s) stop on the %s check%s: %s. %s: start the fit from values "
                    "whose run passes it" % (_values_text(problem.start), finding.check, tried_text, exc,
                                             "A finer resolution does not get them past it" if tried else
                                             "The fit refines its resolution for the peclet and boundary_rows "
                                             "checks only"),
                    exc.raw, exc.cause, finding) from None
            tried.append({"from": accuracy.resolution(problem.base), "to": accuracy.resolution(cfg),
                          "check": finding.check, "figure": float(finding.value), "message": str(exc)})
            problem = FitProblem(cfg, problem.profile, problem.names, problem.log, problem.from_rim,
                                 problem.jacobian, problem.run_options)


def optimum_round(problem, theta, model, jac, cov_theta, resid, bias, res, first=None):
    """What one round of a fit found at its optimum: its resolution, the
    estimates, their discretisation bias (bias "refine": accuracy) and the
    stopped trial points (accuracy.edge_report), and "refine", the changes
    of resolution the next round takes (None: none is needed or reachable;
    first: the resolution of the fit's first round, which the cost of the
    refinements is counted against)."""
    names = problem.names
    sd_theta = np.sqrt(np.diag(cov_theta))
    d = problem.dvalue_dtheta(theta)
    values = problem.values_of(theta)
    done = {"resolution": accuracy.resolution(problem.base), "estimate": values,
            "sigma": dict(zip(names, (sd_theta * d).tolist())), "runs": problem.runs}
    step = accuracy.gauss_newton_step(jac, resid, cov_theta, theta, problem.lower, problem.upper)
    done["stops"] = accuracy.edge_report(problem.stops, names, problem.theta_of, theta, sd_theta, step)
    done["refine"] = None
    if bias == "off":
        return done
    companions, t0, runs = {}, time.perf_counter(), 0
    try:
        for what, cfg in accuracy.companion_configs(problem.base).items():
            other = FitProblem(cfg, problem.profile, names, problem.log, problem.from_rim, "2-point",
                               problem.run_options)
            runs += 1
            companions[what] = other.evaluate(other.theta_of(values))[0]
    except Interrupted:
        raise
    except (RunStopped, DataError, ConfigError) as exc:
        done["bias_error"] = "a finer companion run at the estimates %s: %s" % (
            "is refused" if isinstance(exc, ConfigError) else "stopped", exc)
    done["companion_runs"], done["companion_time_s"] = runs, time.perf_counter() - t0
    # An optimum at the edge of a check a finer grid passes is refined for
    # that alone (near such an edge a companion may stop on it too).
    edge = done["stops"]["edge"]
    fix = accuracy.remedy(problem.base, edge["cause"], edge["figure"]) if edge else None
    wanted = None
    if "bias_error" not in done:
        errors = accuracy.model_errors(model, companions, problem.base["grid.law"], problem.base["time.scheme"])
        done.update(accuracy.bias_figures(names, jac, cov_theta, errors, problem.profile.sigma, d))
        if not accuracy.worst(done) < accuracy.BIAS_LIMIT:
            wanted = accuracy.refinement(problem.base, done,
                                         budget=accuracy.MAX_COST / accuracy.cost_ratio(first, done["resolution"]))
            done["out_of_reach"] = wanted is None
    if wanted is not None or fix is not None:
        done["refine"] = accuracy.finer_of(problem.base, wanted, fix)
    return done


def fit_verdicts(rounds, bias):
    """Why a fit whose optimiser converged is no converged fit ([] when it is):
    its optimum at the edge of a stopped run, a discretisation bias above
    the limit or not estimated (the last round's)."""
    last, out = rounds[-1], []
    edge = last["stops"]["edge"]
    if edge is not None:
        out.append("the optimum sits at the edge of trial runs that stop (%s): one %.3g sigma from it stopped "
                   "at %s, and the data pull beyond it (Gauss-Newton step %s sigma)"
                   % (edge["cause"], edge["distance_sigma"], _values_text(edge["values"]),
                      _values_text(last["stops"]["gauss_newton_step_sigma"], "%.2g")))
    if bias == "off":
        return out
    if "bias_error" in last:
        out.append("the discretisation bias is not estimated: " + last["bias_error"])
        return out
    worst = accuracy.worst(last)
    if not worst < accuracy.BIAS_LIMIT:
        name = max(last["bias_sigma"], key=lambda n: abs(last["bias_sigma"][n]))
        why = ("the resolution that would bring it below costs more than %g times the first round's runs, or more "
               "points or steps than a config takes" % accuracy.MAX_COST if last.get("out_of_reach")
               else "after %d refinements" % (len(rounds) - 1))
        out.append("the discretisation moves %s by %.2g sigma at %s, above the %g sigma limit (%s)"
                   % (name, last["bias_sigma"][name], accuracy.resolution_text(last["resolution"]),
                      accuracy.BIAS_LIMIT, why))
    return out


def _values_text(values, form="%.6g"):
    return ", ".join(("%s = " + form) % (k, v) for k, v in values.items())


def _num(v):
    v = float(v)
    return v if math.isfinite(v) else None


def _numbers(d):
    return {k: _num(v) for k, v in d.items()}


def discretisation_report(rounds, refined_start, bias):
    """fit.json's "discretisation": the estimate's method and limit, the
    final resolution and bias, every round's, the start's refinements and
    the companions' cost."""
    last = rounds[-1]
    doc = {"bias": bias, "limit_sigma": accuracy.BIAS_LIMIT, "resolution": last["resolution"],
           "start_refined": refined_start, "refinements": len(rounds) - 1,
           "method": ("Richardson extrapolation of the model values at the estimates from a run with twice the "
                      "steps and one with 2n - 1 grid points, shifted through the fit's Gauss-Newton covariance"
                      if bias != "off" else "not estimated (bias = off)"),
           "companion_runs": sum(r.get("companion_runs", 0) for r in rounds),
           "companion_time_s": _num(sum(r.get("companion_time_s", 0.0) for r in rounds))}
    keys = ("bias_sigma", "bias_time_sigma", "bias_space_sigma", "bias")
    for k in keys:
        if k in last:
            doc[k] = _numbers(last[k])
    if "bias_error" in last:
        doc["error"] = last["bias_error"]
    doc["rounds"] = [dict({"resolution": r["resolution"], "estimate": _numbers(r["estimate"]),
                           "sigma": _numbers(r["sigma"]), "runs": int(r["runs"])},
                          **{k: _numbers(r[k]) for k in keys if k in r}) for r in rounds]
    return doc


def stopped_report(stops, last):
    """fit.json's "stopped_trials": every round's stopped trial points
    (accuracy.count_stops) and the last round's verdict on its optimum
    (accuracy.edge_report)."""
    doc = accuracy.count_stops(stops, list(last["gauss_newton_step_sigma"]))
    doc.update(last, gauss_newton_step_sigma=_numbers(last["gauss_newton_step_sigma"]))
    return doc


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


def node_value(cfg, key):
    """The start value of a fitted node of a node path, refused (with the
    reason the config gives) where the config has no such node or the
    node's time cannot move."""
    cfg.replace({"sensitivity.parameters": [key]})
    return cfg[key]


def field_value(cfg, key, pset):
    """The start value of a fitted field, refused when it cannot be fitted."""
    if is_node_key(key):
        return node_value(cfg, key)
    if not (is_species_key(key) or key in SCHEMA):
        raise ConfigError("fit: %s is no config field%s" % (key, suggest(key, list(SCHEMA))))
    fittable = SENSITIVITY_PARAMETERS
    if not (is_species_key(key) or key in fittable):
        raise ConfigError("fit: %s cannot be fitted: a run carries no sensitivity to it (fittable: %s, a node "
                          "path's path.node.K.T and path.node.K.t, and the property set's species.NAME parameters)"
                          % (key, ", ".join(fittable)))
    value = value_of(cfg, key, pset)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError("fit: %s = %r is not a number; only numeric fields can be fitted" % (key, value))
    return value
