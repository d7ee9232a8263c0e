"""A path file in degrees Celsius (time_days,T_C): read as kelvin, run as
the same path in kelvin, and refused when its header is not one of the two."""
import pytest

import movifront_model
from movifront_model.errors import DataError
from movifront_model.problem import read_path_file

SMALL = {"grid.n": 13, "time.steps": 9, "sensitivity.parameters": []}


def write(tmp_path, text, name="T.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def test_celsius_rows_are_kelvin_less_273_15(tmp_path):
    path = write(tmp_path, "time_days,T_C\n0,826.85\n1.5,826.85\n10,726.85\n")
    assert read_path_file(path) == [[0.0, 826.85 + 273.15], [1.5, 826.85 + 273.15], [10.0, 726.85 + 273.15]]


def test_a_run_from_celsius_is_the_run_from_the_same_kelvin(tmp_path):
    celsius = write(tmp_path, "time_days,T_C\n0,826\n1.5,826\n10,727\n", "C.csv")
    kelvin = write(tmp_path, "time_days,T_K\n0,%r\n1.5,%r\n10,%r\n" % (826 + 273.15, 826 + 273.15, 727 + 273.15),
                   "K.csv")
    a = movifront_model.run(dict(SMALL, **{"path.file": celsius}))
    b = movifront_model.run(dict(SMALL, **{"path.file": kelvin}))
    assert a["temperature"].attrs["units"] == "K"
    for name in ("temperature", "front_radius", "trace"):
        assert a[name].values.tobytes() == b[name].values.tobytes(), name


@pytest.mark.parametrize("text, message", [
    ("time_days,T_K,T_C\n0,1100,826.85\n1,1000,726.85\n", r"row 1: columns T_K and T_C both give the temperature"),
    ("time_days,T_C,T_K\n0,826.85,1100\n1,726.85,1000\n", r"row 1: columns T_C and T_K both give the temperature"),
    ("time_days,T\n0,1100\n1,1000\n", r"row 1: expected the header time_days,T_K, got time_days,T \(or time_days,T_C"),
    ("time_days\n0\n1\n", r"row 1: expected the header time_days,T_K"),
    ("T_C,time_days\n826,0\n726,1\n", r"row 1: expected the header time_days,T_K"),
    ("time_days,T_C\n0,826\n1,-273.15\n", r"row 3, column T_C: -273.15; temperatures must be > 0 K \(-273.15 C\)"),
    ("time_days,T_C\n0,826\n1,warm\n", r"row 3, column T_C: 'warm' is not a number"),
    ("time_days,T_C\n0,826\n1,726,1\n", r"row 3: expected 2 columns \(time_days,T_C\), got 3"),
])
def test_path_files_refused(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(DataError, match="path file %s, %s" % (path, message)):
        read_path_file(path)


def test_a_refused_path_file_stops_the_run_before_it_starts(tmp_path):
    path = write(tmp_path, "time_days,T_K,T_C\n0,1100,826.85\n1,1000,726.85\n")
    with pytest.raises(DataError, match="both give the temperature"):
        movifront_model.run(dict(SMALL, **{"path.file": path}), out=tmp_path / "out")
    assert not (tmp_path / "out" / "run.nc").exists()
