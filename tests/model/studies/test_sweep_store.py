"""The sweep's records on the client: the index a resume reads gives the same
records, bit for bit, as the record files; a record the index does not match
is read from its file; sweep.nc keeps the profiles once."""
import os

import numpy as np
import pytest

from movifront_model import load_config
from movifront_model.studies.sweep import Plan, execute, parse_vary
from movifront_model.studies.sweep.collect import INDEX_FILE, Row, Store, assemble, load_record, save_record, write
from movifront_model.studies.sweep.plan import identity

TINY = ["time.steps=10", "grid.n=21"]


@pytest.fixture(scope="module")
def plan():
    return Plan(load_config(None, TINY), [parse_vary("path.offset=-5:5:4")])


@pytest.fixture(scope="module")
def made(plan):
    """Records of the plan's runs, as a sweep keeps them (one with NaN in
    its ratios, one of a run that failed with no values), and their identities."""
    import xarray as xr

    ids = [identity(plan.base_toml, plan.values[i], {}) for i in range(len(plan))]
    recs = {}
    for i in range(len(plan)):
        if i == 2:
            rec = xr.Dataset(attrs={"status": "error", "message": "RuntimeError: x", "worker": ""})
        else:
            rec = execute(i, plan.config(i).to_dict(), {}, False, None, None)
        if i == 1:
            rec["rim_ratio"][0] = np.nan
        rec.attrs.update(identity=ids[i], attempts=1)
        recs[i] = rec
    return recs, ids


def same(a, b):
    assert a.keys() == b.keys()
    for i in a:
        assert a[i].attrs == b[i].attrs
        for part in ("variables", "coords"):
            va, vb = getattr(a[i], part), getattr(b[i], part)
            assert va.keys() == vb.keys()
            for name in va:
                assert va[name][0] == vb[name][0] and va[name][2] == vb[name][2]
                assert va[name][1].dtype == vb[name][1].dtype, name
                assert np.array_equal(va[name][1], vb[name][1], equal_nan=va[name][1].dtype.kind == "f"), name


def test_the_index_gives_the_records_of_the_files_bit_for_bit(tmp_path, plan, made):
    recs, ids = made
    store = Store(tmp_path)
    kept = {i: store.save(i, r) for i, r in recs.items()}
    store.close()
    from_index = Store(tmp_path).load(ids)
    os.remove(tmp_path / INDEX_FILE)
    from_files = Store(tmp_path).load(ids)
    same(from_index, from_files)
    same(from_index, kept)
    a, b = assemble(plan, from_index), assemble(plan, {i: load_record(Store(tmp_path).path(i)) for i in recs})
    assert a.identical(b)


def test_a_record_the_index_does_not_match_is_read_from_its_file(tmp_path, plan, made):
    recs, ids = made
    store = Store(tmp_path)
    for i, r in recs.items():
        store.save(i, r)
    store.close()
    # Run 1 done again, its file replaced but the index line not written (a crash
    # between the two); and a last line cut short.
    again = recs[1].copy()
    again.attrs["status"] = "again"
    save_record(again, store.path(1))
    with open(tmp_path / INDEX_FILE, "a") as f:
        f.write('{"run": 3, "stat": [1, ')
    loaded = Store(tmp_path).load(ids)
    assert loaded[1].attrs["status"] == "again"
    assert [loaded[i].attrs["status"] for i in (0, 3)] == [recs[0].attrs["status"], recs[3].attrs["status"]]
    # A record file removed is a run to do again, whatever the index says.
    os.remove(store.path(0))
    assert sorted(Store(tmp_path).load(ids)) == [1, 2, 3]


def test_profiles_are_kept_once(tmp_path, plan):
    import xarray as xr

    recs = {i: Row.of(execute(i, plan.config(i).to_dict(), {}, True, None, None)) for i in range(len(plan))}
    ds = assemble(plan, recs)
    write(ds, tmp_path / "sweep.nc")
    with xr.open_dataset(tmp_path / "sweep.nc", engine="h5netcdf") as root, \
            xr.open_dataset(tmp_path / "sweep.nc", group="grid", engine="h5netcdf") as grid:
        profiled = [k for k, v in root.variables.items() if any(d.endswith("_index") for d in v.dims)]
        assert profiled and not set(profiled) & set(grid.variables)
        assert np.array_equal(grid["final_front_radius"].values, root["final_front_radius"].values)
        assert (grid["status"].values == "ok").all()
