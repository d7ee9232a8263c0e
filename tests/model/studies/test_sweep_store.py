"""The sweep's records on the client: shards give back the records bit for
bit, a run recorded again takes its latest record (also once the shards are
merged), a folder of the previous layout (a file per record and an index)
resumes and is merged into a shard, and sweep.nc keeps the profiles once."""
import hashlib
import json
import os

import numpy as np
import pytest

from movifront_model import load_config
from movifront_model.studies.sweep import Plan, execute, parse_vary
from movifront_model.studies.sweep.collect import (INDEX_FILE, Group, Records, Row, Store, assemble, load_record,
                                                   save_record, write)
from movifront_model.studies.sweep.plan import Identities, identity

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
    assert sorted(a) == sorted(b)
    for i in a:
        ra, rb = Row.of(a[i]), Row.of(b[i])
        assert ra.attrs == rb.attrs
        for part in ("variables", "coords"):
            va, vb = getattr(ra, part), getattr(rb, part)
            assert va.keys() == vb.keys()
            for name in va:
                assert va[name][0] == vb[name][0] and va[name][2] == vb[name][2]
                assert va[name][1].dtype == vb[name][1].dtype, name
                assert np.array_equal(va[name][1], vb[name][1], equal_nan=va[name][1].dtype.kind == "f"), name


def saved(tmp_path, recs, runs):
    store = Store(tmp_path)
    for i in runs:                       # a shard per record taken in
        store.add(Group.of_rows([i], [recs[i]])[0])
        store.flush()
    return store


def test_shards_give_back_the_records_bit_for_bit(tmp_path, plan, made):
    recs, ids = made
    store = saved(tmp_path, recs, [3, 0, 2, 1])
    read = Store(tmp_path).load(ids)
    same({i: read[i] for i in read}, recs)
    a, b = assemble(plan, read), assemble(plan, recs)
    assert a.identical(b)
    assert np.isnan(a["final_front_radius"].values[2]) and list(a["status"].values) == ["ok", "ok", "error", "ok"]
    # Merged into one shard at the end: the same records, one file.
    store.close()
    assert [p.name for p in (tmp_path / "runs").iterdir()] == ["part-000004.npz"]
    assert assemble(plan, Store(tmp_path).load(ids)).identical(b)
    assert load_record(tmp_path, 3).identical(Row.of(recs[3]).dataset())


def test_a_run_recorded_again_takes_its_latest_record(tmp_path, plan, made):
    recs, ids = made
    store = saved(tmp_path, recs, [0, 1, 2, 3])
    again = recs[2].copy()
    again.attrs["status"] = "again"
    store.add(Group.of_rows([2], [again])[0])
    store.flush()
    assert Store(tmp_path).load(ids).attr(2, "status") == "again"
    store.close()
    merged = Store(tmp_path).load(ids)
    assert [merged.attr(i, "status") for i in range(4)] == ["ok", "ok", "again", "ok"]
    # A run dropped (to do again) is no longer a record of the sweep.
    merged.drop(1)
    assert sorted(merged) == [0, 2, 3] and list(assemble(plan, merged)["status"].values)[1] == "pending"


def test_a_record_of_another_plan_is_refused(tmp_path, made):
    recs, ids = made
    saved(tmp_path, recs, [0, 1])
    with pytest.raises(Exception, match="holds results of another sweep"):
        Store(tmp_path).load(ids[1:] + ids[:1])
    # A record whose identity is the one its config gives (an invalid run's) is kept.
    assert sorted(Store(tmp_path).load(["x", ids[1]], rebuilt=lambda i: ids[i])) == [0, 1]


def old_layout(tmp_path, recs):
    """A folder as the previous version wrote it: runs/run-NNNNNN.npz and the index."""
    (tmp_path / "runs").mkdir(parents=True)
    with open(tmp_path / INDEX_FILE, "w") as index:
        for i, rec in recs.items():
            path = tmp_path / "runs" / ("run-%06d.npz" % i)
            text = save_record(rec, path)
            st = os.stat(path)
            index.write('{"run": %d, "stat": [%d, %d], "inline": true, "meta": %s}\n'
                        % (i, st.st_size, st.st_mtime_ns, text))
    return Store(tmp_path, create=False)


def test_a_folder_of_the_previous_layout_resumes_and_is_merged(tmp_path, plan, made):
    recs, ids = made
    old_layout(tmp_path, recs)
    # Run 1 done again, its file replaced but the index line not written (a crash
    # between the two); and a last line cut short.
    again = recs[1].copy()
    again.attrs["status"] = "again"
    save_record(again, tmp_path / "runs" / "run-000001.npz")
    with open(tmp_path / INDEX_FILE, "a") as f:
        f.write('{"run": 3, "stat": [1, ')
    store = Store(tmp_path)
    loaded = store.load(ids)
    assert [loaded.attr(i, "status") for i in range(4)] == ["ok", "again", "error", "ok"]
    same({i: loaded[i] for i in (0, 2, 3)}, {i: recs[i] for i in (0, 2, 3)})
    assert load_record(tmp_path / "runs" / "run-000000.npz").identical(Row.of(recs[0]).dataset())
    # New records go into a shard; at the end everything is one shard.
    store.add(Group.of_rows([3], [recs[3]])[0])
    store.close()
    assert sorted(os.listdir(tmp_path)) == ["runs"] and len(os.listdir(tmp_path / "runs")) == 1
    merged = Store(tmp_path).load(ids)
    same({i: merged[i] for i in merged}, {**recs, 1: again})
    # A record file removed is a run to do again, whatever the index says.
    os.remove(old_layout(tmp_path / "again", recs).dir / "runs" / "run-000000.npz")
    assert sorted(Store(tmp_path / "again").load(ids)) == [1, 2, 3]


@pytest.mark.parametrize("base, values, shipped, imported", [
    ('grid.n = 21\nname = "Fe\u00b2\u207a"\n', {"path.offset": -5.0, "k": [[0, 1100], [10, 950]]}, {}, None),
    ("a = 1\n", {"main.D0": 1e-19}, {"properties": ("p.py", "ab" * 32, b"")}, {"properties": "cd" * 32}),
])
def test_identities_are_the_hash_of_the_runs_json_text(base, values, shipped, imported):
    parts = [base, values, {k: v[1] for k, v in shipped.items()}] + ([imported] if imported else [])
    text = json.dumps(parts, sort_keys=True, default=repr)
    assert Identities(base)(values, shipped, imported) == hashlib.sha256(text.encode()).hexdigest()


def test_profiles_are_kept_once(tmp_path, plan):
    import xarray as xr

    recs = {i: Row.of(execute(i, plan.config(i).to_dict(), {}, True, None, None)) for i in range(len(plan))}
    ds = assemble(plan, recs)
    assert ds.identical(assemble(plan, Records.of(recs)))
    write(ds, tmp_path / "sweep.nc")
    with xr.open_dataset(tmp_path / "sweep.nc", engine="h5netcdf") as root, \
            xr.open_dataset(tmp_path / "sweep.nc", group="grid", engine="h5netcdf") as grid:
        profiled = [k for k, v in root.variables.items() if any(d.endswith("_index") for d in v.dims)]
        assert profiled and not set(profiled) & set(grid.variables)
        assert np.array_equal(grid["final_front_radius"].values, root["final_front_radius"].values)
        assert (grid["status"].values == "ok").all()
