"""What a run steps through, built from a config and its property set:
the grid (``grid``), the temperature path (``path``), the main species' laws
(``laws``) and the similarity solution that starts them (``similarity``),
the sensitivity parameters (``sensitivity``) and the ``Model`` that holds it
all as per-step arrays (``model.build``). The engines only step a Model.
"""
from .grid import GRID_LAWS, make_grid, make_times, saved_count, saved_steps, uniform_times
from .laws import DSCALE, RG, MainLaws, growth_law
from .model import Model, build, constant_model, only_trace_laws_differ, rebuild
from .path import (TemperaturePath, check_steps, make_path, make_step_times, path_points, read_path_file,
                   step_count)
from .sensitivity import PARAMETERS, parameter_unit, step_derivatives

__all__ = ["GRID_LAWS", "make_grid", "make_times", "saved_count", "saved_steps", "uniform_times", "DSCALE", "RG",
           "MainLaws", "growth_law", "Model", "build", "constant_model", "only_trace_laws_differ", "rebuild",
           "TemperaturePath", "check_steps", "make_path",
           "make_step_times", "path_points", "read_path_file", "step_count", "PARAMETERS", "parameter_unit",
           "step_derivatives"]
