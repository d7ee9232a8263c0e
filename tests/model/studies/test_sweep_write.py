"""sweep.nc is written from memory: with a Dask client active, writing it
neither hands xarray the cluster (whose distributed lock would guard a local
file, through a scheduler that may be gone) nor names a single-machine
scheduler inside the client, and it computes nothing."""
import json

import numpy as np
import pytest
import xarray as xr

distributed = pytest.importorskip("distributed")
import dask.base  # noqa: E402  (after the skip: dask comes with distributed)

from movifront_model.studies.sweep import collect  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                  dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as c:
            yield c


def grid_sweep():
    """A 2 x 2 sweep Dataset, so that the grid form is written too."""
    return xr.Dataset(
        {"rim_ratio": ("run", np.array([0.5, 0.25, 0.125, np.nan])),
         "status": ("run", np.array(["ok", "ok", "ok", "pending"], dtype=object))},
        coords={"run": np.arange(4), "a": ("run", [0.0, 0.0, 1.0, 1.0]),
                "b": ("run", [1.0, 2.0, 1.0, 2.0])},
        attrs={"grid_keys": json.dumps(["a", "b"])})


def test_the_write_hands_xarray_neither_the_client_nor_a_named_scheduler(client, tmp_path,
                                                                         monkeypatch):
    asked = []
    get_scheduler = dask.base.get_scheduler

    def spy(*args, **kwargs):
        answer = get_scheduler(*args, **kwargs)
        asked.append(answer)
        return answer

    assert get_scheduler() == client.get       # what xarray would be told unguarded
    monkeypatch.setattr(dask.base, "get_scheduler", spy)
    collect.write(grid_sweep(), tmp_path / "sweep.nc")
    if not asked:
        pytest.skip("this xarray writes without asking dask for a scheduler")
    local = set(dask.base.named_schedulers.values())
    assert all(answer != client.get and answer not in local for answer in asked), asked
    grid = xr.load_dataset(tmp_path / "sweep.nc", group="grid", engine="h5netcdf")
    assert grid["rim_ratio"].values.tolist()[0] == [0.5, 0.25]


def test_a_dask_array_fails_the_write_instead_of_being_computed(client, tmp_path):
    ds = grid_sweep()
    ds["rim_ratio"] = ds["rim_ratio"].chunk({"run": 2})
    with pytest.raises(RuntimeError, match="written from memory"):
        collect.write(ds, tmp_path / "sweep.nc")
    assert not (tmp_path / "sweep.nc").exists()
