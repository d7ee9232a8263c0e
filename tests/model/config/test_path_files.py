"""A temperature path file as a spreadsheet writes it (a byte-order mark,
CRLF line ends) reads as the plain file; one in another encoding is refused
in one line naming the file."""
import pytest

from movifront_model import DataError, load_config
from movifront_model.problem.path import path_points

PLAIN = [[0.0, 1100.0], [1.5, 1100.0], [10.0, 1000.0]]


@pytest.mark.parametrize("data", [
    b"time_days,T_K\n0,1100\n1.5,1100\n10,1000\n",
    b"\xef\xbb\xbftime_days,T_K\n0,1100\n1.5,1100\n10,1000\n",
    b"\xef\xbb\xbftime_days,T_K\r\n0,1100\r\n1.5,1100\r\n10,1000\r\n",
    b"time_days,T_K\r0,1100\r1.5,1100\r10,1000\r",
    b"time_days, T_K\r\n0, 1100\r\n\r\n1.5,1100\r\n10,1000\r\n\r\n",
], ids=["plain", "bom", "bom-crlf", "cr", "crlf-blank-lines"])
def test_a_spreadsheet_path_file_reads_as_the_plain_one(tmp_path, data):
    path = tmp_path / "T.csv"
    path.write_bytes(data)
    assert path_points(load_config(None, {"path.file": str(path)})) == PLAIN


def test_a_path_file_in_another_encoding_is_refused_naming_it(tmp_path):
    path = tmp_path / "T.csv"
    path.write_bytes("time_days,T_K\n0,1100\n10,1000 °\n".encode("latin-1"))
    with pytest.raises(DataError) as info:
        path_points(load_config(None, {"path.file": str(path)}))
    assert str(info.value) == "path file %s: not UTF-8 text (byte 0xb0); save it as CSV UTF-8" % path
