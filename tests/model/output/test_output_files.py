"""Files a run writes: a name taken by a folder, a folder in use by another
run, and a write that cannot fit are each refused in one line, and no
temporary file is left behind."""
import os
import resource
import subprocess
import sys

import pytest

import movifront_model
from movifront_model import OutputError
from movifront_model.output import folder

SMALL = {"grid.n": 41, "time.steps": 40, "output.plots": False}


@pytest.mark.parametrize("name", ["run.nc", "checkpoint.npz", "front.png"])
def test_a_result_name_taken_by_a_folder_is_refused_before_the_run(tmp_path, name):
    (tmp_path / name).mkdir()
    (tmp_path / name / "keep.txt").write_text("the user's")
    for overwrite in (False, True):
        with pytest.raises(OutputError, match=r"%s is a folder, where a result file goes" % name.replace(".", r"\.")):
            movifront_model.run(SMALL, out=tmp_path, overwrite=overwrite)
    assert (tmp_path / name / "keep.txt").read_text() == "the user's"


def test_a_folder_in_use_by_another_run_is_refused(tmp_path):
    with folder.Lock(tmp_path):
        with pytest.raises(OutputError, match="is in use by another run"):
            movifront_model.run(SMALL, out=tmp_path)
    assert movifront_model.run(SMALL, out=tmp_path).attrs["status"] == "ok"
    assert sorted(os.listdir(tmp_path)) == ["run.nc"]


def test_a_file_size_limit_is_one_line_and_leaves_no_temporary(tmp_path):
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

    done = subprocess.run([sys.executable, "-m", "movifront_model.cli", "run", "--no-plots", "--out", str(tmp_path),
                           "--set", "grid.n=41", "--set", "time.steps=40"],
                          capture_output=True, text=True, preexec_fn=limited, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1].startswith("error: %s cannot be written: the file-size limit (ulimit -f) is"
                                                   % (tmp_path / "run.nc"))
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".nc")]
