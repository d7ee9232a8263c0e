"""A sweep's swept coordinates carry their units, and sweep.png maps the
quantity and species asked for. The runs are made in this process through
the worker's own execute, then gathered as the driver gathers them: no
cluster needed."""
import argparse

import numpy as np
import pytest

xr = pytest.importorskip("xarray")

from movifront_model import load_config, properties  # noqa: E402
from movifront_model.cli import sweep as sweep_command  # noqa: E402
from movifront_model.errors import ConfigError  # noqa: E402
from movifront_model.output import drawing  # noqa: E402
from movifront_model.studies.sweep import Plan, assemble, execute, on_grid, parse_vary  # noqa: E402
from movifront_model.studies.sweep.collect import swept_unit  # noqa: E402
from movifront_model.studies.sweep.figure import check_figure, plot_summary  # noqa: E402

TINY = {"grid.n": 21, "time.steps": 20, "health.peclet": "warn", "health.boundary_rows": "warn",
        "trace.units": "ppm"}


@pytest.fixture(scope="module")
def swept():
    base = load_config(TINY)
    plan = Plan(base, [parse_vary("path.offset=-10.0,0.0"), parse_vary("trace.initial=1.0,2.0,4.0")])
    records = {i: execute(i, plan.config(i).to_dict(), {}) for i in range(len(plan))}
    return assemble(plan, records, units={k: swept_unit(k, base) for k in plan.keys})


def test_swept_coordinates_carry_their_units(swept, tmp_path):
    assert swept["path.offset"].attrs["units"] == "K"
    assert swept["trace.initial"].attrs["units"] == "ppm"        # the base config's trace.units
    assert swept["final_rim"].attrs["units"] == "ppm" and swept["final_front_radius"].attrs["units"] == "um"
    grid = on_grid(swept)
    assert grid["path.offset"].attrs["units"] == "K" and grid["trace.initial"].attrs["units"] == "ppm"


@pytest.mark.parametrize("key, unit", [("main.D0", "m^2/s"), ("grid.n", ""), ("trace.seed", "1"),
                                       ("species.La.D0", "m^2/s"), ("species.Rb.A", "1")])
def test_swept_unit_of_a_key(key, unit):
    pset = properties.load("movifront_model.reference")
    assert swept_unit(key, load_config(), pset) == unit


@pytest.mark.parametrize("quantities, species, titles", [
    (None, None, ["final crystal radius (µm)", "rim ratio of Rb, last / first step"]),
    (["final_rim"], "La", ["final rim composition of La (ppm)"]),
    (["rim_ratio", "final_temperature"], "Yb", ["rim ratio of Yb, last / first step", "temperature at the end (K)"]),
])
def test_sweep_png_maps_the_quantity_and_species_asked_for(swept, tmp_path, quantities, species, titles):
    canvas = drawing.Canvas()
    assert plot_summary(swept, tmp_path / "sweep.png", quantities=quantities, species=species, canvas=canvas)
    maps = [ax for ax in canvas.figure.axes if ax.get_title()]
    assert [ax.get_title() for ax in maps] == titles
    assert [(ax.get_xlabel(), ax.get_ylabel()) for ax in maps] == [("path.offset (K)", "trace.initial (ppm)")] * len(maps)
    # The map's cells are the runs' values: offset along x, initial along y.
    name = (quantities or ["final_front_radius"])[0]
    values = swept[name].values
    if values.ndim == 2:
        values = values[:, [str(s) for s in swept["species"].values].index(species or "Rb")]
    mesh = maps[0].collections[0].get_array().reshape(3, 2)
    np.testing.assert_array_equal(mesh, values.reshape(2, 3).T)


@pytest.mark.parametrize("quantities, species, known, message", [
    (["final_radius"], None, None, r"'final_radius' is no quantity of a sweep \(final_front_radius, .*\(did you mean "),
    ([], None, None, "name at least one quantity"),
    (None, "Lu", ("Rb", "La"), "species 'Lu' is not in the property set"),
])
def test_figure_options_refused(quantities, species, known, message):
    with pytest.raises(ConfigError, match=message):
        check_figure(quantities, species, known)


def test_the_command_refuses_a_figure_option_before_any_run(tmp_path, capsys):
    parser = argparse.ArgumentParser()
    sweep_command.add_arguments(parser)
    args = parser.parse_args(["--vary", "path.offset=0,1", "--figure-species", "Lu", "--out", str(tmp_path / "o"),
                              "--quiet"])
    assert sweep_command.main(args) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: sweep figure: species 'Lu'") and err.count("\n") == 1
    assert not (tmp_path / "o").exists()
