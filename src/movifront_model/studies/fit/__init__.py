"""Fitting config fields to a measured traverse (``fitting``): weighted
least squares with the exact Jacobian of the runs' forward sensitivities,
the traverse and the model's zoning sampled like it (``traverse``), the
fit's figure (``figure``), priors (``priors``) and fits over several data
sets (``joint``, whose ``fit`` is the package's)."""
from .fitting import FIT_FIGURE, FIT_JSON, FITTED_CONFIG, FitProblem, FitResult, gauss_newton_covariance
from .joint import fit
from .traverse import Traverse, Zoning

__all__ = ["FIT_FIGURE", "FIT_JSON", "FITTED_CONFIG", "FitProblem", "FitResult", "fit", "gauss_newton_covariance",
           "Traverse", "Zoning"]
