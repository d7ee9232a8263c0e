"""Measured profiles: the data file is read or refused naming row and column,
and the model's zoning is sampled, through a spot, with an exact Jacobian."""
import numpy as np
import pytest

from movifront_model.errors import DataError
from movifront_model.studies.fit.traverse import Traverse, Zoning

GOOD = "position_um,Rb,Rb_sigma,Sr,Sr_sigma\n1.0,0.2,0.01,0.5,0.02\n3.0,0.25,0.01,0.6,0.02\n"


def write(tmp_path, text, name="data.csv"):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_a_good_file_gives_one_datum_per_row_and_species(tmp_path):
    p = Traverse.read(write(tmp_path, GOOD), spot=2.0)
    assert p.species == ("Rb", "Sr")
    assert len(p) == 4
    np.testing.assert_array_equal(p.value, [0.2, 0.5, 0.25, 0.6])
    np.testing.assert_array_equal(p.row, [0, 0, 1, 1])
    np.testing.assert_array_equal(p.spots, [2.0, 2.0])
    spotted = Traverse.read(write(tmp_path, "position_um,spot_um,Rb,Rb_sigma\n1,3,0.2,0.01\n"), spot=2.0)
    np.testing.assert_array_equal(spotted.spots, [3.0])


@pytest.mark.parametrize("text, match", [
    ("", "empty"),
    ("x,Rb,Rb_sigma\n1,2,3\n", "line 1: no column 'position_um'"),
    ("position_um,Rb\n1,2\n", "line 1: species column 'Rb' has no uncertainty column 'Rb_sigma'"),
    ("position_um,Rb_sigma\n1,2\n", "no species column"),
    ("position_um,Rb,Rb_sigma,Sr_sigma\n1,2,3,4\n", "column 'Sr_sigma' has no species column 'Sr'"),
    ("position_um,Rb,Rb_sigma\n", "no data rows"),
    ("position_um,Rb,Rb_sigma\n1,0.2,0.01\n2,nan,0.01\n", "line 3, column 'Rb': 'nan' is not a finite number"),
    ("position_um,Rb,Rb_sigma\n1,0.2,0\n", "line 2, column 'Rb_sigma': the uncertainty must be > 0"),
    ("position_um,Rb,Rb_sigma\n1,0.2,-1\n", "line 2, column 'Rb_sigma': the uncertainty must be > 0"),
    ("position_um,Rb,Rb_sigma\n-1,0.2,0.1\n", "line 2, column 'position_um': must be >= 0"),
    ("position_um,Rb,Rb_sigma\n1,0.2,0.1\n\n2,high,0.1\n", "line 4, column 'Rb': 'high' is not a finite number"),
    ("position_um,Rb,Rb_sigma\n1,0.2\n", "line 2: 2 cells where the header has 3"),
])
def test_bad_files_are_refused_naming_line_and_column(tmp_path, text, match):
    with pytest.raises(DataError, match=match):
        Traverse.read(write(tmp_path, text))


def test_missing_file_and_foreign_species_and_outside_positions(tmp_path):
    with pytest.raises(DataError, match="cannot read"):
        Traverse.read(tmp_path / "nothing.csv")
    p = Traverse.read(write(tmp_path, GOOD))
    with pytest.raises(DataError, match="column 'Sr' is no species of the property set 'ref'"):
        p.check_species(("Rb", "Ba"), "ref")
    np.testing.assert_array_equal(p.check_species(("Ba", "Sr", "Rb"), "ref"), [2, 1])
    with pytest.raises(DataError, match="line 3, column 'position_um': 3 um lies outside"):
        p.check_inside(2.5, False)


# A front that grows, dissolves back past two zones and regrows: the crystal
# keeps the zones below the dissolution's deepest point (the one it stopped
# in cut there) and those of the regrowth beyond it.
FRONT = np.array([1.0, 2.0, 3.0, 4.0, 2.5, 3.5, 5.0])
RIM = np.array([np.nan, 10.0, 20.0, 30.0, 99.0, 40.0, 50.0])[:, None] * [1.0, -1.0]


def test_zones_are_what_the_last_outward_passage_of_the_front_left():
    z = Zoning(FRONT, RIM)
    np.testing.assert_array_equal(z.x, [2.0, 2.5, 3.5, 5.0])
    np.testing.assert_array_equal(z.c[:, 0], [10.0, 20.0, 40.0, 50.0])
    model, jac = z.sample([2.0, 2.75, 4.25, 6.0, 0.5], [0, 0, 1, 0, 0])
    np.testing.assert_allclose(model, [10.0, 25.0, -45.0, 50.0, 10.0])
    assert jac is None
    with pytest.raises(DataError, match="did not grow"):
        Zoning([3.0, 2.0, 1.0], np.ones((3, 1)))


@pytest.mark.parametrize("spots, from_rim", [(0.0, False), (1.2, False), (1.2, True), (4.0, False)])
def test_sampled_jacobian_is_the_derivative_of_the_sampling(spots, from_rim):
    rng = np.random.default_rng(7)
    steps = 30
    front0 = np.linspace(1.0, 9.0, steps + 1)
    rim0 = np.column_stack([np.linspace(0.1, 0.9, steps + 1) ** 2, np.cos(np.linspace(0, 3, steps + 1))])
    d_front = rng.normal(size=(2, steps + 1)) * 0.05
    d_rim = rng.normal(size=(2, steps + 1, 2)) * 0.1
    positions = np.array([0.3, 2.2, 4.9, 7.7, 8.6])
    species = np.array([0, 1, 0, 1, 1])

    def sampled(eps, p):
        return Zoning(front0 + eps * d_front[p], rim0 + eps * d_rim[p]).sample(positions, species, spots, from_rim)[0]

    _, jac = Zoning(front0, rim0, d_front, d_rim).sample(positions, species, spots, from_rim)
    eps = 1e-6
    for p in range(2):
        fd = (sampled(eps, p) - sampled(-eps, p)) / (2 * eps)
        np.testing.assert_allclose(jac[:, p], fd, rtol=1e-6, atol=1e-8)


def test_a_spot_averages_with_gaussian_weights():
    z = Zoning(np.array([0.0, 1.0, 9.0]), np.array([[np.nan], [0.0], [8.0]]))
    # A linear stretch reads its centre value through a symmetric spot; the
    # kink at the first zone is rounded off.
    model, _ = z.sample([5.0, 1.0], [0, 0], 2.0)
    assert model[0] == pytest.approx(4.0, rel=1e-12)
    assert 0.0 < model[1] < 0.5
