"""Every value a run takes from its property set is checked as it is
tabulated, at every step's temperature, before the first step: both
engines refuse alike, naming the function, the temperature and the value."""
import pytest

import movifront_model
from movifront_model import PropertySetError

BODY = '''import sys
import numpy as np
SPECIES = ("Sr", "Yb")
def late(T): return 1040.0 < T < 1050.0
def TraceDiff(T, x): return np.array([2e-12, 1e-12])
def DTraceDiff(T, x): return np.zeros(2)
def Kdd(T): return np.array([0.5, 2.0])
def DKdd(T): return np.zeros(2)
'''


@pytest.mark.parametrize("engine", ["native", "python"])
@pytest.mark.parametrize("override, message", [
    ("def DTraceDiff(T, x): return np.array([np.nan, 0.0]) if late(T) else np.zeros(2)",
     r"DTraceDiff\(104\d\.\d+, 3\.0\) returned nan for species Sr; expected finite values$"),
    ("def DKdd(T): return np.array([0.0, np.inf]) if late(T) else np.zeros(2)",
     r"DKdd\(104\d\.\d+\) returned inf for species Yb; expected finite values$"),
    ("def Kdd(T): return np.array([0.5, 2.0, 3.0]) if late(T) else np.array([0.5, 2.0])",
     r"Kdd\(104\d\.\d+\) returned 3 values; expected 2, one per trace species$"),
    ("def TraceDiff(T, x): return [2e-12, 1e-12] if late(T) else np.array([2e-12, 1e-12])",
     r"TraceDiff\(104\d\.\d+, 3\.0\) returned a list; expected a 1-D float64 NumPy array$"),
    ("def Kdd(T): return np.array([0.5, -1.0]) if late(T) else np.array([0.5, 2.0])",
     r"Kdd\(104\d\.\d+\) returned -1\.0 for species Yb; expected finite values > 0$"),
    ("sys.exit(0)", r"cannot be imported: SystemExit: 0$"),
    # The first bad value in the order of the calls is named, whatever the kind of fault after it.
    ("def TraceDiff(T, x): return np.array([2e-12, np.nan]) if 1030.0 < T < 1040.0 else "
     "([2e-12, 1e-12] if late(T) else np.array([2e-12, 1e-12]))",
     r"TraceDiff\(103\d\.\d+, 3\.0\) returned nan for species Yb; expected finite values > 0$"),
    ("def Kdd(T): return np.array([np.inf, 2.0]) if 1040.0 < T < 1045.0 else 1 / 0 if late(T) "
     "else np.array([0.5, 2.0])",
     r"Kdd\(104[0-4]\.\d+\) returned inf for species Sr; expected finite values > 0$"),
], ids=["nan-derivative", "inf-dkdd", "too-many", "list", "negative", "exit-at-import", "nan-before-list",
        "inf-before-raise"])
def test_a_bad_value_late_in_the_path_is_refused_before_stepping(tmp_path, engine, override, message):
    path = tmp_path / "props.py"
    path.write_text(BODY + override + "\n")
    cfg = {"properties": str(path), "engine": engine, "grid.n": 41, "time.steps": 200,
           "sensitivity.parameters": ["path.offset"]}
    with pytest.raises(PropertySetError, match=message):
        movifront_model.run(cfg)
