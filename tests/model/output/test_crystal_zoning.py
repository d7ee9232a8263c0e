"""The crystal's zoning as it stands (engine.zoning, read by
output.results.crystal_zoning): the zones the front grew, less what its
retreats dissolved; what a retreat gives back; the Dataset's record of it."""
import numpy as np
import pytest

from model_support import build, run_on
import movifront_model
from movifront_model.engine import zoning
from movifront_model.errors import OutputError
from movifront_model.output import results

# Front radius per step and one species' rim: grow to 3, 4 and 5, retreat to
# 3.5 (cutting the zone of 4), grow to 6, retreat to 4.5 (above the surface),
# grow to 7. rim of the dissolving steps: what they gave back.
FRONT = [2.0, 3.0, 4.0, 5.0, 3.5, 6.0, 4.5, 7.0]
RIM = [[1.0], [2.0], [4.0], [8.0], [np.nan], [16.0], [np.nan], [32.0]]


def test_zones_of_a_grow_and_retreat_history():
    z = zoning.table(zoning.replay(FRONT, RIM))
    np.testing.assert_array_equal(z["outer"], [2.0, 3.0, 3.5, 4.5, 7.0])
    np.testing.assert_array_equal(z["inner"], [0.0, 2.0, 3.0, 3.5, 4.5])
    np.testing.assert_array_equal(z["value"][:, 0], [1.0, 2.0, 4.0, 16.0, 32.0])
    np.testing.assert_array_equal(z["grown"], [0, 1, 2, 5, 7])
    np.testing.assert_array_equal(z["edge"], [0, 1, 4, 6, 7])
    # The cut at 3.5 is a surface; so is 4.5, inside the zone regrown over it.
    np.testing.assert_array_equal(z["surface"], [False, False, True, True, False])
    # Up to step 4 the crystal ends at its retreat: its face is no surface.
    early = zoning.table(zoning.replay(FRONT, RIM, upto=4))
    np.testing.assert_array_equal(early["outer"], [2.0, 3.0, 3.5])
    assert not early["surface"].any()
    # A retreat to a zone's inner radius removes the zone, and one into the seed leaves the seed alone.
    gone = zoning.table(zoning.replay([2.0, 3.0, 4.0, 3.0, 1.0], [[1.0], [2.0], [4.0], [0], [0]]))
    np.testing.assert_array_equal(gone["outer"], [1.0])
    np.testing.assert_array_equal(gone["grown"], [0])


def test_what_a_retreat_gives_back_is_the_mean_of_the_dissolved_zones():
    top = zoning.replay(FRONT[:4], RIM[:4])
    mean, _ = zoning.released(top, 3.5)
    assert mean[0] == pytest.approx((4.0 * (4 ** 3 - 3.5 ** 3) + 8.0 * (5 ** 3 - 4 ** 3)) / (5 ** 3 - 3.5 ** 3),
                                    rel=1e-15)
    assert zoning.released(top, 4.5)[0][0] == 8.0     # within one zone: its composition
    # Content: the seed and the grown zones, less what the retreats took.
    held, top = zoning.contents(FRONT, np.where(np.isnan(RIM), 0.0, RIM), [0, 3, 4, 7])
    assert top.outer == 7.0 and top.below.outer == 4.5
    cube = lambda a, b: (b ** 3 - a ** 3) / 3.0  # noqa: E731
    expect = [cube(0, 2), cube(0, 2) + 2 * cube(2, 3) + 4 * cube(3, 4) + 8 * cube(4, 5),
              cube(0, 2) + 2 * cube(2, 3) + 4 * cube(3, 3.5),
              cube(0, 2) + 2 * cube(2, 3) + 4 * cube(3, 3.5) + 16 * cube(3.5, 4.5) + 32 * cube(4.5, 7)]
    np.testing.assert_allclose(held[:, 0], expect, rtol=1e-14)


def test_the_given_back_mean_has_the_derivative_of_its_zones_and_radii():
    # One parameter moving every radius and composition at its own rate.
    rng = np.random.default_rng(3)
    front, rim = np.array(FRONT[:4]), np.array([[1.0, 3.0], [2.0, 1.0], [4.0, 0.5], [8.0, 0.2]])
    d_front, d_rim = rng.normal(size=(1, 4)) * [0, 1, 1, 1], rng.normal(size=(1, 4, 2))
    d_front[0, 0] = 0.0
    radius, d_radius = 2.7, np.array([0.3])
    _, d_mean = zoning.released(zoning.replay(front, rim, d_front, d_rim), radius, d_radius)
    eps = 1e-6
    moved = [zoning.released(zoning.replay(front + s * eps * d_front[0], rim + s * eps * d_rim[0]),
                             radius + s * eps * d_radius[0])[0] for s in (1, -1)]
    np.testing.assert_allclose(d_mean[0], (moved[0] - moved[1]) / (2 * eps), rtol=1e-7)


def test_crystal_zoning_reads_a_dataset_and_records_alike():
    over = {"path.points": [[0, 1100], [0.05, 1100], [0.08, 1150], [0.2, 1080]], "grid.n": 51,
            "time.steps": 200, "geometry.cell_loss": 0.0, "sensitivity.parameters": ["path.offset"]}
    res = run_on("native", build(over))
    ds = movifront_model.run(over)
    a, b = results.crystal_zoning(res), results.crystal_zoning(ds)
    assert len(a.surfaces) == 1 and len(a) > 3
    for name in ("inner", "outer", "composition", "grown_step", "grown_time", "surface", "d_outer", "d_composition"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    assert b.species == tuple(ds["species"].values)
    assert b.d_outer.shape == (1, len(b)) and b.d_composition.shape == (1, len(b), 6)
    # The Dataset's own record: which steps' zones the final crystal keeps, out to where.
    kept = ds["zone_kept"].values
    np.testing.assert_array_equal(np.flatnonzero(kept), b.grown_step)
    np.testing.assert_array_equal(ds["zone_outer_radius"].values[b.grown_step], b.outer)
    np.testing.assert_array_equal(kept[b.grown_step] == 2, b.surface)
    # At an earlier time: the zoning then, its rim the front at that step.
    low = int(b.edge_step[b.surface][0])     # the deepest point of the retreat
    then = results.crystal_zoning(ds, time=float(ds["time"].values[low]))
    assert then.radius == res.Xs[low] and not then.surface.any()
    np.testing.assert_array_equal(then.at([0.5 * res.Xs[0]]), [res.rim[0]])
    with pytest.raises(OutputError, match="before the run's start"):
        results.crystal_zoning(ds, time=-1.0)
