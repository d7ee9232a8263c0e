"""A sweep's worker imports only files that match their hash, from a folder
private to its user; a plan too large to hold is refused before it is made."""
import hashlib
import os
import pathlib
import stat

import pytest

from movifront_model import ConfigError, load_config
from movifront_model.errors import ShippedFileError
from movifront_model.studies.sweep import Plan, parse_vary, worker

DATA = b"SPECIES = ()\n"
DIGEST = hashlib.sha256(DATA).hexdigest()


@pytest.fixture
def tmpdir_private(tmp_path, monkeypatch):
    monkeypatch.setattr(worker.tempfile, "gettempdir", lambda: str(tmp_path))
    return tmp_path


def test_shipped_files_land_in_a_private_folder_and_match_their_hash(tmpdir_private):
    path = pathlib.Path(worker._land({"properties": ("p.py", DIGEST, DATA)})["properties"])
    assert path.read_bytes() == DATA
    folder = tmpdir_private / ("movifront-shipped-%d" % os.getuid())
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    # A file planted under the same name is replaced by the shipped bytes.
    path.write_bytes(b"import os; os.system('echo planted')\n")
    assert pathlib.Path(worker._land({"properties": ("p.py", DIGEST, DATA)})["properties"]).read_bytes() == DATA


@pytest.mark.parametrize("name, digest, data, message", [
    ("p.py", "../../etc", DATA, "is not a SHA-256 in hex"),
    ("../p.py", DIGEST, DATA, "is not a plain file name"),
    ("p.py", DIGEST, DATA + b"#", "do not match their hash"),
], ids=["digest-escapes", "name-escapes", "bytes-differ"])
def test_a_shipped_file_that_does_not_match_is_refused(tmpdir_private, name, digest, data, message):
    with pytest.raises(ShippedFileError, match=message):
        worker._land({"properties": (name, digest, data)})


def test_a_shared_folder_is_not_used(tmpdir_private):
    folder = tmpdir_private / ("movifront-shipped-%d" % os.getuid())
    folder.mkdir(mode=0o777)
    os.chmod(folder, 0o777)
    with pytest.raises(ShippedFileError, match="is not a private folder of this user"):
        worker._land({"properties": ("p.py", DIGEST, DATA)})


@pytest.mark.parametrize("vary, samples, message", [
    (["path.offset=0:1:10000000"], None, "count 10000000 is more than the 1000000 runs one sweep takes"),
    (["main.D0=lognormal:1e-3:0.2"], 100_000_000, "the sweep would make 100000000 runs"),
    (["path.offset=0:1:2000", "main.Cref=1:2:1000"], None, "the sweep would make 2000000 runs"),
])
def test_a_plan_too_large_is_refused_before_it_is_made(vary, samples, message):
    with pytest.raises(ConfigError, match=message):
        Plan(load_config(), [parse_vary(v) for v in vary], samples=samples)


def test_a_runs_identity_holds_the_bytes_of_an_imported_property_module():
    from movifront_model.studies.sweep.plan import identity
    base = load_config().to_toml()
    one, other = ({"properties": h} for h in ("a" * 64, "b" * 64))
    assert identity(base, {"path.offset": 1.0}, {}, one) != identity(base, {"path.offset": 1.0}, {}, other)
    assert identity(base, {"path.offset": 1.0}, {}, None) == identity(base, {"path.offset": 1.0}, {})
