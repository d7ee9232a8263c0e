"""Property sets chosen per run: by file or module name, used exactly as given,
checked before the first step, and movifront's own binding put back after."""
import hashlib
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import movifront
import movifront_model
from movifront_model import PropertySetError, properties

ROOT = pathlib.Path(__file__).resolve().parents[3]
TWO = ROOT / "examples" / "two_species.py"
# Eleven points and four steps: far too coarse for the trace species, whose
# geometric health checks only warn here.
SMALL = {"grid.n": 11, "time.steps": 4, "sensitivity.parameters": ["path.offset"],
         "health.peclet": "warn", "health.boundary_rows": "warn"}

GOOD = """
import numpy as np
def TraceDiff(T, x): return np.array([1e-13, 2e-13])
def DTraceDiff(T, x): return np.array([1e-16, 2e-16])
def Kdd(T): return np.array([0.5, 2.0])
def DKdd(T): return np.array([0.0, -1e-3])
"""


def test_two_species_file_given_by_path_gives_two_species(tmp_path):
    before = movifront.mp
    ds = movifront_model.run(dict(SMALL, properties=str(TWO)))
    assert list(ds["species"].values) == ["Sr", "Yb"]
    assert ds["trace"].shape == (ds.sizes["saved"], 11, 2) and ds["d_rim"].shape == (1, 5, 2)
    assert ds.attrs["properties"] == str(TWO)
    assert ds.attrs["properties_sha256"] == hashlib.sha256(TWO.read_bytes()).hexdigest()
    assert movifront.mp is before


def test_a_file_named_like_an_importable_module_is_still_the_file_given(tmp_path):
    # tests/matprops.py (three species) is the `matprops` movifront imported;
    # a file of the same name given by path is the one used.
    own = tmp_path / "matprops.py"
    own.write_text(GOOD)
    ds = movifront_model.run(dict(SMALL, properties=str(own)))
    assert ds.sizes["species"] == 2 and list(ds["species"].values) == ["trace0", "trace1"]
    assert sys.modules["matprops"].NTR == 3


# Each broken set: the change to GOOD, and what the refusal says.
BROKEN = [
    ("return np.array([0.5, 2.0])", "return [0.5, 2.0]", "Kdd(1000.0) returned a list"),
    ("return np.array([1e-13, 2e-13])", "return np.array([1e-13, 2e-13], dtype=np.float32)",
     "TraceDiff(1000.0, 3.0) returned a float32 array"),
    ("return np.array([0.0, -1e-3])", "return np.array([0.0, -1e-3, 1.0])",
     "DKdd(1000.0) returned 3 values where TraceDiff(1000.0, 3.0) returned 2"),
    ("return np.array([1e-16, 2e-16])", "return np.array([np.nan, 2e-16])",
     "DTraceDiff(1000.0, 3.0) returned nan at index 0; expected finite values"),
    ("return np.array([0.5, 2.0])", "return np.array([0.5, -2.0])",
     "Kdd(1000.0) returned -2.0 at index 1; expected values > 0"),
    ("return np.array([1e-13, 2e-13])", "return np.array([[1e-13, 2e-13]])", "returned a 2-D array"),
    ("def DKdd(T)", "def DKdd_(T)", "lacks the function DKdd"),
    ("import numpy as np", "import numpy as np\nimport no_such_module_here",
     "cannot be imported: ModuleNotFoundError: No module named 'no_such_module_here'"),
    ("import numpy as np", "import numpy as np\n1/0", "cannot be imported: ZeroDivisionError"),
    ("def Kdd(T): return", "def Kdd(T):\n    raise ValueError('too cold')\n    return",
     "Kdd(1000.0) raised ValueError: too cold"),
]


@pytest.mark.parametrize("old, new, message", BROKEN, ids=[b[2][:30] for b in BROKEN])
def test_broken_sets_are_refused_before_the_first_step_naming_the_set(tmp_path, old, new, message):
    path = tmp_path / "props.py"
    assert old in GOOD
    path.write_text(GOOD.replace(old, new, 1))
    steps = []
    cfg = dict(SMALL, properties=str(path), **{"path.points": [[0, 1000], [1, 1000]]})
    with pytest.raises(PropertySetError) as info:
        movifront_model.run(cfg, progress=lambda *a: steps.append(a))
    assert str(info.value).startswith("property set %s" % path) and message in str(info.value)
    assert info.value.exit_status == 2 and steps == []


@pytest.mark.parametrize("spec, message", [
    ("no_such_props_module", "property set no_such_props_module cannot be imported: no module named "
                             "no_such_props_module"),
    ("/nowhere/props.py", "property set /nowhere/props.py: no such file"),
])
def test_sets_that_are_not_there(spec, message):
    with pytest.raises(PropertySetError, match=message):
        properties.load(spec)


def test_a_dotted_module_name_is_imported(tmp_path, monkeypatch):
    (tmp_path / "mylab_props.py").write_text(GOOD + "SPECIES = ('Ce', 'Eu')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    ds = movifront_model.run(dict(SMALL, properties="mylab_props"))
    assert list(ds["species"].values) == ["Ce", "Eu"] and ds.attrs["properties"] == "mylab_props"


def test_species_names_must_match_the_arrays(tmp_path):
    path = tmp_path / "props.py"
    path.write_text(GOOD + "SPECIES = ('A', 'B', 'C')\n")
    with pytest.raises(PropertySetError, match="SPECIES names 3 species but TraceDiff"):
        movifront_model.run(dict(SMALL, properties=str(path)))


def _python(code, cwd, pythonpath=None):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def test_import_works_without_any_matprops_and_a_users_own_is_found_first(tmp_path):
    code = "import movifront_model, movifront; print(movifront.mp.__name__)"
    plain = _python(code, tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.strip() == "movifront_model.reference"
    (tmp_path / "lab").mkdir()
    (tmp_path / "lab" / "matprops.py").write_text(GOOD)
    own = _python(code, tmp_path, pythonpath=str(tmp_path / "lab"))
    assert own.stdout.strip() == "matprops", own.stderr
    # Naming `matprops` when only the stand-in holds the name is an error, not the reference set.
    named = _python("""
        import movifront_model
        try:
            movifront_model.run({"properties": "matprops", "grid.n": 5, "time.steps": 1})
        except movifront_model.PropertySetError as e:
            print(e)
        """, tmp_path)
    assert "property set matprops cannot be imported: no module named matprops on sys.path" in named.stdout, named


def test_the_check_takes_the_set_as_it_comes():
    ref = properties.load("movifront_model.reference")
    checked = properties.check(ref, np.array([950.0, 1200.0]), 3.0)
    assert checked.species == ref.species == ("Rb", "Sr", "Ba", "La", "Yb", "Ni")
