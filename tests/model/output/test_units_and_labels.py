"""Units carried through: trace.units in every trace variable and in the
figures' labels (never a factor on the values), the time_days coordinate,
readable log ticks, and the crystal's zoning as the figures draw it."""
import numpy as np
import pytest

import movifront_model
from movifront_model.output import drawing, plots, results

SMALL = {"grid.n": 13, "time.steps": 9, "output.save_every": 4, "sensitivity.parameters": ["path.offset"]}
TRACE_VARIABLES = ("trace", "rim", "seed", "d_trace", "d_rim", "budget_trace")


@pytest.fixture(scope="module")
def relative():
    return movifront_model.run(SMALL)


@pytest.fixture(scope="module")
def ppm():
    return movifront_model.run(dict(SMALL, **{"trace.units": "ppm", "trace.initial": 250.0}))


@pytest.mark.parametrize("unit", ["1", "ppm", "ppb", "wt%"])
def test_trace_units_name_every_trace_variable_and_scale_nothing(relative, unit):
    ds = relative if unit == "1" else movifront_model.run(dict(SMALL, **{"trace.units": unit}))
    expected = {"trace": unit, "rim": unit, "seed": unit, "d_trace": unit + "/[parameter]",
                "d_rim": unit + "/[parameter]", "budget_trace": "um^3" if unit == "1" else unit + " um^3"}
    assert {name: ds[name].attrs["units"] for name in TRACE_VARIABLES} == expected
    assert ds["main"].attrs["units"] == "1"
    assert ("trace species in %s" % unit in ds.attrs["units_convention"]) == (unit != "1")
    for name in TRACE_VARIABLES + ("front_radius", "main"):
        assert ds[name].values.tobytes() == relative[name].values.tobytes(), name


def test_an_unknown_trace_unit_is_refused():
    with pytest.raises(movifront_model.ConfigError, match=r'trace.units = "ug/kg": expected one of "1", "ppm"'):
        movifront_model.load_config({"trace.units": "ug/kg"})


def test_time_days_beside_time_in_seconds(relative, tmp_path):
    t = relative["time_days"]
    assert t.dims == ("time",) and t.attrs["units"] == "d" and relative["time"].attrs["units"] == "s"
    np.testing.assert_array_equal(t.values, relative["time"].values / 86400.0)
    back = results.read(results.write(relative, tmp_path / "run.nc"))
    assert "time_days" in back.coords and back["time_days"].values.tobytes() == t.values.tobytes()


def texts(fig):
    """Every axis label, title and tick label of a drawn figure (its second axes too)."""
    fig.canvas.draw()
    out = []
    for ax in fig.axes + [child for ax in fig.axes for child in ax.child_axes]:
        out += [ax.get_xlabel(), ax.get_ylabel(), ax.title.get_text()]
        out += [t.get_text() for t in ax.get_xticklabels() + ax.get_yticklabels()]
    return [s for s in out if s]


@pytest.mark.parametrize("figure", [plots.front_figure, plots.profiles_figure, plots.sensitivity_figure])
def test_figure_labels_carry_the_units(ppm, tmp_path, figure):
    canvas = drawing.Canvas()
    figure(ppm, tmp_path / "f.png", canvas)
    labels = texts(canvas.figure)
    assert any("µm" in s for s in labels)
    assert not any("(um" in s or " um" in s for s in labels), labels
    if figure is plots.profiles_figure:
        assert sum("(ppm)" in s for s in labels) == 2          # the melt's and the crystal's trace axes
        assert not any("relative" in s for s in labels if "trace" in s or "crystal" in s)
    if figure is plots.front_figure:
        assert "T (K)" in labels and "T (°C)" in labels
    # Log axes read as plain numbers, never 4x10^0.
    assert not any("$" in s or "times" in s or "×10" in s for s in labels), labels


def test_relative_units_are_named_as_relative(relative, tmp_path):
    canvas = drawing.Canvas()
    plots.profiles_figure(relative, tmp_path / "p.png", canvas)
    assert "crystal composition (relative to the initial melt)" in texts(canvas.figure)


@pytest.mark.parametrize("front, rim, outer, value, step, surfaces", [
    # Steady growth: every step a zone, the seed's out to the seed radius.
    ([1, 2, 3], [9, 8, 7], [1, 2, 3], [9, 8, 7], [0, 1, 2], []),
    # Grows to 4, dissolves to 2.5 (the zone out to 3 is cut there, the one to 4 gone), grows on.
    ([1, 2, 3, 4, 2.5, 5], [9, 8, 7, 6, 0, 5], [1, 2, 2.5, 5], [9, 8, 7, 5], [0, 1, 2, 5], [2.5]),
    # A second, deeper retreat dissolves the first surface with the zones.
    ([1, 3, 2, 4, 1.5, 6], [9, 8, 0, 7, 0, 6], [1, 1.5, 6], [9, 8, 6], [0, 1, 5], [1.5]),
    # A run that ends dissolving leaves its rim at the face: no surface inside.
    ([1, 2, 3, 2.5], [9, 8, 7, 0], [1, 2, 2.5], [9, 8, 7], [0, 1, 2], []),
    # A retreat into the seed cuts the seed itself.
    ([2, 3, 1, 4], [9, 8, 0, 7], [1, 4], [9, 7], [0, 3], [1]),
])
def test_crystal_zones_keep_what_the_front_left(front, rim, outer, value, step, surfaces):
    o, v, s, surf = plots.crystal_zones(np.array(front, float), np.array(rim, float)[:, None])
    np.testing.assert_array_equal(o, outer)
    np.testing.assert_array_equal(v[:, 0], value)
    np.testing.assert_array_equal(s, step)
    assert surf == surfaces


def test_resorption_surfaces_are_marked_in_the_zoning_panel(tmp_path):
    # Heating in the middle of the path dissolves part of the crystal; cooling regrows it.
    cfg = dict(SMALL, **{"path.points": [[0, 1100], [2, 1100], [3, 1125], [4, 1125], [10, 1000]],
                         "time.steps": 400, "time.power": 1.0, "grid.n": 41, "sensitivity.parameters": []})
    ds = movifront_model.run(cfg)
    front = ds["front_radius"].values
    assert np.any(np.diff(front) < 0) and front[-1] > front.max() * 0.99   # retreated, then regrew past it
    canvas = drawing.Canvas()
    plots.profiles_figure(ds, tmp_path / "p.png", canvas)
    zoning = canvas.figure.axes[2]
    marked = [line for line in zoning.get_lines() if line.get_label() == "resorption surface"]
    _, _, _, surfaces = plots.crystal_zones(front, ds["rim"].values)
    assert len(marked) == len(surfaces) >= 1
    assert marked[0].get_xdata()[0] == surfaces[0]


@pytest.mark.parametrize("values, labels", [
    ([0.2, 4.0], {"0.2", "0.5", "1", "2"}),
    ([1.2, 3.1], {"2", "3"}),
    ([1e-3, 50.0], {"0.001", "0.01", "0.1", "1", "10"}),
])
def test_log_ticks_are_plain_numbers(values, labels):
    fig = drawing.Canvas().new(4, 3)
    ax = fig.subplots()
    ax.plot([0, 1], values)
    assert drawing.readable_log(ax.yaxis, values)
    fig.canvas.draw()
    shown = {t.get_text() for t in ax.get_yticklabels() if t.get_text()}
    assert labels <= shown and all(s.replace(".", "").isdigit() for s in shown), shown


def test_a_profile_not_all_positive_keeps_a_linear_axis():
    fig = drawing.Canvas().new(4, 3)
    ax = fig.subplots()
    assert not drawing.readable_log(ax.yaxis, [0.0, 1.0]) and ax.get_yscale() == "linear"
