"""Posterior sampling of fitted config fields (``driver.sample``): emcee's
ensemble and BlackJAX's NUTS over a fit's log posterior with the runs'
exact gradient (``chains``), and the InferenceData, diagnostics, summary
and figures of the results (``posterior``)."""
from .driver import EMCEE_FILE, METHODS, NUTS_FOLDER, POSTERIOR_FILE, SAMPLE_JSON, sample
from .posterior import CORNER_FILE, PREDICTIVE_FILE, SUMMARY_FILE, SUMMARY_TEXT, THRESHOLDS, Diagnostics

__all__ = ["sample", "Diagnostics", "METHODS", "THRESHOLDS", "POSTERIOR_FILE", "SAMPLE_JSON", "EMCEE_FILE",
           "NUTS_FOLDER", "SUMMARY_FILE", "SUMMARY_TEXT", "CORNER_FILE", "PREDICTIVE_FILE"]
