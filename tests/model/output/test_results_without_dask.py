"""A run writes run.nc and its figures, and a fit its files, without
importing dask; the Dataset and the file a run makes on the way are those
xarray makes by itself."""
import json
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import xarray as xr

import movifront_model
from movifront_model.output import results

SMALL = {"grid.n": 13, "time.steps": 9, "output.save_every": 4, "sensitivity.parameters": ["path.offset"]}


EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit"
COMMANDS = {
    "run": "movifront_model.run(%r, out=out, plots=True)" % (SMALL,),
    "fit": "movifront_model.fit(%r, %r, 'path.cooling_rate_K_per_day', spot=3.0, out=out)"
           % (str(EXAMPLES / "start.toml"), str(EXAMPLES / "profile_rate.csv")),
}
WRITTEN = {"run": ["front.png", "profiles.png", "run.nc", "sensitivity.png"],
           "fit": ["fit.json", "fit.png", "fitted.toml"]}


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_a_run_or_fit_with_files_and_figures_leaves_dask_unimported(tmp_path, command):
    pytest.importorskip("dask")
    script = textwrap.dedent("""
        import json, sys
        import xarray
        before = sorted(m for m in ("dask", "distributed") if m in sys.modules)
        import movifront_model
        out = sys.argv[1]
        %s
        after = sorted(m for m in sys.modules if m.split(".")[0] in ("dask", "distributed"))
        print(json.dumps({"before": before, "after": after}))
    """ % COMMANDS[command])
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "-c", script, str(out)], capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    if seen["before"]:
        pytest.skip("this xarray imports %s itself" % ", ".join(seen["before"]))
    assert seen["after"] == []
    assert sorted(p.name for p in out.iterdir()) == WRITTEN[command]


def hdf5_content(path):
    """Every object of an HDF5 file: dtype, shape, layout, fill value,
    attributes (dimension lists by the scales' names) and bytes."""
    h5py = pytest.importorskip("h5py")
    out = {}
    with h5py.File(path, "r") as f:
        out["/"] = {k: np.asarray(v).tolist() for k, v in f.attrs.items() if k != "_NCProperties"}

        def visit(name, obj):
            attrs = {}
            for k, v in obj.attrs.items():
                if k == "DIMENSION_LIST":
                    v = [[s.name for s in obj.dims[i].values()] for i in range(obj.ndim)]
                elif k == "REFERENCE_LIST":
                    v = len(v)
                attrs[k] = np.asarray(v).tolist()
            data = obj[()]
            out[name] = (str(obj.dtype), h5py.check_string_dtype(obj.dtype), obj.shape, obj.chunks,
                         obj.compression, repr(obj.fillvalue), attrs,
                         data.tobytes() if obj.dtype.kind != "O" else [str(x) for x in data])
        f.visititems(visit)
    return out


@pytest.mark.parametrize("overrides", [SMALL, dict(SMALL, **{"sensitivity.parameters": []}),
                                       dict(SMALL, **{"trace.units": "ppm"})], ids=["sensitivity", "none", "ppm"])
def test_run_nc_is_the_file_to_netcdf_writes(tmp_path, overrides):
    ds = movifront_model.run(overrides)
    ours = results.write(ds, tmp_path / "run.nc")
    encoding = {name: {"_FillValue": None} for name in ds.variables if ds[name].dtype.kind == "f"}
    ds.to_netcdf(tmp_path / "xarray.nc", engine="h5netcdf", encoding=encoding)
    assert hdf5_content(ours) == hdf5_content(tmp_path / "xarray.nc")
    assert results.read(ours).identical(ds)


def test_dataset_is_the_one_xarray_builds():
    data = {"a": (("time", "species"), np.arange(6.0).reshape(3, 2), {"units": "1"}),
            "n": (("time",), np.arange(3), {})}
    coords = {"time": ("time", np.array([0.0, 1.0, 2.5]), {"units": "s"}),
              "days": ("time", np.array([0.0, 1.0, 2.5]) / 86400, {"units": "days"}),
              "species": ("species", np.array(["La", "Yb"]), {"long_name": "trace species"})}
    ours = results.dataset(data, coords, {"title": "t"})
    theirs = xr.Dataset(data, coords=coords, attrs={"title": "t"})
    assert ours.identical(theirs)
    assert list(ours.variables) == list(theirs.variables)
    for name, v in theirs.variables.items():
        assert (type(ours.variables[name]), ours[name].dtype) == (type(v), v.dtype), name
    assert list(ours.indexes) == list(theirs.indexes)
    assert ours.sel(species="Yb", time=1.0)["a"].item() == 3.0
