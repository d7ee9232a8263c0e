"""Fitting config fields to a measured traverse (``fitting``): weighted
least squares with the exact Jacobian of the runs' forward sensitivities,
the traverse and the model's zoning sampled like it (``traverse``), and the
fit's figure (``figure``)."""
from .fitting import FIT_FIGURE, FIT_JSON, FITTED_CONFIG, FitProblem, FitResult, fit, gauss_newton_covariance
from .traverse import Traverse, Zoning

__all__ = ["FIT_FIGURE", "FIT_JSON", "FITTED_CONFIG", "FitProblem", "FitResult", "fit", "gauss_newton_covariance",
           "Traverse", "Zoning"]
