"""A remedy costs little whatever it asks for: a species far slower than
the others gets a plain statement that the grid it needs is out of reach,
made without forming that grid, instead of an allocation of gigabytes."""
import time
import tracemalloc

import numpy as np
import pytest

from movifront_model import cli
from movifront_model.health import monitor
from movifront_model.output import results

SLOW_SET = '''\
import numpy as np

SPECIES = ("Fast", "Mid", "Slow")
D = np.array([1e-12, 1e-13, {slow!r}])


def TraceDiff(Thj, xh2o):
    return D.copy()


def DTraceDiff(Thj, xh2o):
    return np.zeros(3)


def Kdd(Thj):
    return np.array([0.5, 2.0, 0.1])


def DKdd(Thj):
    return np.zeros(3)
'''


@pytest.mark.parametrize("slow, needs", [(1e-22, "1.6e9"), (1e-20, "1.6e7")])
def test_a_very_slow_species_is_told_its_grid_is_out_of_reach(tmp_path, capsys, slow, needs):
    props = tmp_path / "slow.py"
    props.write_text(SLOW_SET.format(slow=slow))
    argv = ["run", "--out", str(tmp_path / "out"), "--no-plots", "--set", 'properties="%s"' % props,
            "--set", "grid.n=41", "--set", "time.steps=40", "--set", "sensitivity.parameters=[]",
            # the Peclet check, not the boundary rows', meets the slow species first
            "--set", "health.boundary_rows=off"]
    tracemalloc.start()
    start = time.perf_counter()
    try:
        status = cli.main(argv)
        took = time.perf_counter() - start
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    err = capsys.readouterr().err.splitlines()
    assert status == 3
    line = err[-1]
    assert line.startswith("error: health check peclet at step 1") and len(line) < 600, line
    assert ("this species needs grid.n of about %s, beyond the 1000000 a run takes: its diffusivity %g m^2/s is "
            "far below the others (1e-13 m^2/s and up)" % (needs, slow)) in line
    assert "grid.n >=" not in line
    assert took < 10.0 and peak < 200e6, (took, peak)
    ds = results.read(tmp_path / "out" / "run.nc")
    assert ds.attrs["health_failed"] == "peclet"


class Counting:
    """A grid law and a figure that count the points they are asked for."""

    def __init__(self, below_at):
        self.below_at, self.formed = below_at, []

    def grid(self, n):
        self.formed.append(n)
        return np.linspace(0.0, 1.0, n)

    def figure(self, xi):
        return 1.0 if len(xi) < self.below_at else 0.1


@pytest.mark.parametrize("value, below_at, points, checked", [
    (3.0, 0, 121, True),                 # 41 points x 3: formed once, and below the bound there
    (3.0, 150, 150, True),               # raised by 5 % steps until the figure is below
    (2e4, 0, 800_001, False),            # within reach, but too large to form: the width's estimate
    (2e8, 0, 8e9 + 1, False),            # out of reach: nothing formed
    (float("inf"), 0, 161, True),        # an infinite figure: the grid four times finer, checked
])
def test_remedy_points_bounds_what_it_forms(value, below_at, points, checked):
    c = Counting(below_at)
    remedy = monitor.remedy_points(41, value, 1.0, 1.0, figure=c.figure, grid=c.grid)
    assert (remedy.points, remedy.checked) == (points, checked)
    assert remedy.reachable == (points <= monitor.MAX_POINTS)
    assert sum(c.formed) <= monitor.CHECK_POINTS


def test_a_remedy_that_no_finer_grid_reaches_is_none():
    c = Counting(below_at=10 ** 9)
    assert monitor.remedy_points(41, 3.0, 1.0, 1.0, figure=c.figure, grid=c.grid) is None
    assert sum(c.formed) <= monitor.CHECK_POINTS + max(c.formed)
