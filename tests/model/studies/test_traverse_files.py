"""Traverse files as laboratories write them: a byte-order mark, CRLF line
ends, blank and below-detection cells (left out, counted), 2SE/2SD
uncertainty columns (halved), columns mapped to species, and spot
coordinates turned into positions along the traverse; every refusal one line
naming the file, the line and the column."""
import json
import math
import pathlib

import numpy as np
import pytest

from movifront_model.cli import main
from movifront_model.errors import DataError
from movifront_model.studies.fit import Traverse

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit"
RATE = "path.cooling_rate_K_per_day"


def read(tmp_path, text, **kw):
    path = tmp_path / "data.csv"
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return Traverse.read(path, **kw)


# (id, file bytes, read options, species, positions, values, sigmas, skipped blank, skipped below detection)
READS = [
    ("plain", "position_um,Sr,Sr_sigma\n1,0.5,0.02\n2,0.6,0.03\n", {},
     ("Sr",), [1, 2], [0.5, 0.6], [0.02, 0.03], 0, 0),
    ("bom", b"\xef\xbb\xbfposition_um,Sr,Sr_sigma\n1,0.5,0.02\n", {},
     ("Sr",), [1], [0.5], [0.02], 0, 0),
    ("crlf", "position_um,Sr,Sr_sigma\r\n1,0.5,0.02\r\n\r\n2,0.6,0.03\r\n", {},
     ("Sr",), [1, 2], [0.5, 0.6], [0.02, 0.03], 0, 0),
    ("cr-only", "position_um,Sr,Sr_sigma\r1,0.5,0.02\r2,0.6,0.03\r", {},
     ("Sr",), [1, 2], [0.5, 0.6], [0.02, 0.03], 0, 0),
    ("bom-crlf-excel", b"\xef\xbb\xbfposition_um,Sr,Sr_sigma,La,La_sigma\r\n1,0.5,0.02,,\r\n,,,,\r\n"
                       b"2,0.6,0.03,3.1,0.1\r\n", {},
     ("Sr", "La"), [1, 2], [0.5, 0.6, 3.1], [0.02, 0.03, 0.1], 1, 0),
    ("blank-value", "position_um,Sr,Sr_sigma,La,La_sigma\n1,,0.02,3,0.1\n2,0.6,0.03,3.1,0.1\n", {},
     ("Sr", "La"), [1, 2], [3, 0.6, 3.1], [0.1, 0.03, 0.1], 1, 0),
    ("blank-sigma", "position_um,Sr,Sr_sigma\n1,0.5, \n2,0.6,0.03\n", {},
     ("Sr",), [1, 2], [0.6], [0.03], 1, 0),
    ("not-analysed", "position_um,Sr,Sr_sigma\n1,n.a.,n.a.\n2,0.6,0.03\n3,-,-\n", {},
     ("Sr",), [1, 2, 3], [0.6], [0.03], 2, 0),
    ("bdl-and-blank", "position_um,Sr,Sr_sigma,La,La_sigma\n1,bdl,,<0.1,\n2,0.6,0.03,3.1,0.1\n", {},
     ("Sr", "La"), [1, 2], [0.6, 3.1], [0.03, 0.1], 0, 2),
    ("2se", "position_um,Sr,Sr_2SE\n1,0.5,0.04\n", {}, ("Sr",), [1], [0.5], [0.02], 0, 0),
    ("2sd-lower", "position_um,Sr,Sr_2sd\n1,0.5,0.04\n", {}, ("Sr",), [1], [0.5], [0.02], 0, 0),
    ("2se-space", "position_um,Sr,Sr 2SE\n1,0.5,0.04\n", {}, ("Sr",), [1], [0.5], [0.02], 0, 0),
    ("2s", "position_um,Sr,Sr_2s\n1,0.5,0.04\n", {}, ("Sr",), [1], [0.5], [0.02], 0, 0),
    ("1se", "position_um,Sr,Sr_1SE\n1,0.5,0.04\n", {}, ("Sr",), [1], [0.5], [0.04], 0, 0),
    ("sd", "position_um,Sr,Sr_SD\n1,0.5,0.04\n", {}, ("Sr",), [1], [0.5], [0.04], 0, 0),
    ("sigma-any-case", "position_um,Sr,Sr_Sigma\n1,0.5,0.04\n", {}, ("Sr",), [1], [0.5], [0.04], 0, 0),
    ("isotope-mapped", "position_um,Sr88,Sr88_2SE,Comment\n1,0.5,0.04,rim\n", {"columns": ["Sr88=Sr", "Comment="]},
     ("Sr",), [1], [0.5], [0.02], 0, 0),
    ("mapped-by-dict", "distance,Sr88,Sr88_sigma\n1,0.5,0.04\n", {"columns": {"distance": "position_um", "Sr88": "Sr"}},
     ("Sr",), [1], [0.5], [0.04], 0, 0),
    ("uncertainty-mapped", "position_um,Sr,Sr err\n1,0.5,0.04\n", {"columns": ["Sr err=Sr_2SE"]},
     ("Sr",), [1], [0.5], [0.02], 0, 0),
    # Spots on the line y = 2x + 1: distances along it from the first spot.
    ("coordinates", "x_um,y_um,Sr,Sr_sigma\n0,1,0.5,0.02\n1,3,0.6,0.02\n3,7,0.7,0.02\n", {},
     ("Sr",), [0, math.sqrt(5), 3 * math.sqrt(5)], [0.5, 0.6, 0.7], [0.02] * 3, 0, 0),
    ("coordinates-origin", "x_um,y_um,Sr,Sr_sigma\n1,3,0.6,0.02\n3,7,0.7,0.02\n", {"origin": (-1, -1)},
     ("Sr",), [2 * math.sqrt(5), 4 * math.sqrt(5)], [0.6, 0.7], [0.02] * 2, 0, 0),
    # Off the line, the spots are projected onto the least-squares line y = 0.
    ("coordinates-scatter", "x_um,y_um,Sr,Sr_sigma\n0,0.1,0.5,0.02\n5,-0.1,0.6,0.02\n10,-0.1,0.7,0.02\n"
                            "15,0.1,0.8,0.02\n", {},
     ("Sr",), [0, 5, 10, 15], [0.5, 0.6, 0.7, 0.8], [0.02] * 4, 0, 0),
    ("coordinates-mapped", "X,Y,Sr,Sr_sigma\n10,10,0.5,0.02\n13,14,0.6,0.02\n", {"columns": ["X=x_um", "Y=y_um"]},
     ("Sr",), [0, 5], [0.5, 0.6], [0.02] * 2, 0, 0),
]


@pytest.mark.parametrize("text, options, species, positions, values, sigmas, blank, below",
                         [r[1:] for r in READS], ids=[r[0] for r in READS])
def test_a_laboratory_file_reads_as_the_plain_table_it_holds(tmp_path, text, options, species, positions, values,
                                                             sigmas, blank, below):
    t = read(tmp_path, text, **options)
    assert t.species == species
    np.testing.assert_allclose(t.positions, positions, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(t.value, values, rtol=1e-15)
    np.testing.assert_allclose(t.sigma, sigmas, rtol=1e-15)
    assert t.skipped == {"blank": blank, "below detection": below}
    assert len(t) + blank + below == len(positions) * len(species)


@pytest.mark.parametrize("cell", ["bdl", "BDL", "b.d.l.", "B.D.L.", "bd", "n.d.", "ND", "nd", "<0.1", "< 0.05",
                                  "<LOD", "<lod", "<DL", "<LLD", "LOD", "below detection"])
def test_every_below_detection_form_leaves_that_datum_out(tmp_path, cell):
    t = read(tmp_path, "position_um,Sr,Sr_sigma,La,La_sigma\n1,%s,0.02,3.0,0.1\n2,0.6,0.03,%s,%s\n"
             % (cell, cell, cell))
    assert t.skipped == {"blank": 0, "below detection": 2} and t.skipped_species == {"Sr": 1, "La": 1}
    # The data kept are the others, with their own rows and species.
    np.testing.assert_array_equal(t.value, [3.0, 0.6])
    np.testing.assert_array_equal(t.row, [0, 1])
    np.testing.assert_array_equal(t.species_index, [1, 0])
    assert "skipped 2 data" in t.skipped_line() and "2 below detection (Sr 1, La 1)" in t.skipped_line()


def test_the_notes_say_what_was_halved_mapped_and_projected(tmp_path):
    t = read(tmp_path, "X,Y,Sr88,Sr88_2SE\n0,0,0.5,0.04\n3,4,0.6,0.04\n", columns=["Sr88=Sr", "X=x_um", "Y=y_um"])
    notes = "\n".join(t.notes)
    assert "mapped X -> x_um, Y -> y_um, Sr88 -> Sr, Sr88_2SE -> Sr_2SE" in notes
    assert "halved to 1 sigma from the 2-sigma columns Sr88_2SE" in notes
    assert "least-squares line through the 2 spots from the first spot (line 2)" in notes
    assert t.warnings == []
    bent = read(tmp_path, "x_um,y_um,Sr,Sr_sigma\n0,0,1,0.1\n10,0,1,0.1\n10,10,1,0.1\n")
    assert len(bent.warnings) == 1 and "off the line through the spots" in bent.warnings[0]


# (id, file bytes, read options, the message's tail after "<file>"; every one a single line)
REFUSALS = [
    ("nan-still-refused", "position_um,Sr,Sr_sigma\n1,nan,0.02\n", {},
     " line 2, column 'Sr': 'nan' is not a finite number (an empty cell, bdl, n.d. or <LOD leaves the datum out)"),
    ("text-in-value", "position_um,Sr,Sr_sigma\n1,0.5,0.02\n2,high,0.02\n", {},
     " line 3, column 'Sr': 'high' is not a finite number"),
    ("blank-position", "position_um,Sr,Sr_sigma\n,0.5,0.02\n", {}, " line 2, column 'position_um': '' is not a finite"),
    ("all-skipped", "position_um,Sr,Sr_sigma\n1,bdl,\n2,,\n", {}, ": no datum left: every value"),
    ("two-uncertainties", "position_um,Sr,Sr_sigma,Sr_2SE\n1,0.5,0.02,0.04\n", {},
     " line 1: species 'Sr' has 2 uncertainty columns ('Sr_sigma', 'Sr_2SE'); keep one"),
    ("uncertainty-alone", "position_um,Sr,Sr_sigma,La_2SE\n1,0.5,0.02,0.04\n", {},
     " line 1: column 'La_2SE' has no species column 'La'"),
    ("no-uncertainty", "position_um,Sr88\n1,0.5\n", {},
     " line 1: species column 'Sr88' has no uncertainty column 'Sr88_sigma'"),
    ("mapping-unknown-column", "position_um,Sr,Sr_sigma\n1,0.5,0.02\n", {"columns": ["Rb85=Rb"]},
     " line 1: the column mapping names 'Rb85', which the header does not have"),
    ("mapping-collides", "position_um,Sr,Sr_sigma,Sr88,Sr88_sigma\n1,0.5,0.02,0.5,0.02\n", {"columns": ["Sr88=Sr"]},
     " line 1: columns 'Sr' and 'Sr88' all stand for 'Sr'"),
    ("x-without-y", "x_um,Sr,Sr_sigma\n1,0.5,0.02\n", {}, " line 1: column 'x_um' has no partner 'y_um'"),
    ("positions-twice", "position_um,x_um,y_um,Sr,Sr_sigma\n1,0,0,0.5,0.02\n", {},
     " line 1: columns 'position_um' and x_um, y_um both give the positions"),
    ("no-position", "distance_um,Sr,Sr_sigma\n1,0.5,0.02\n", {}, " line 1: no column 'position_um', nor spot coordinates"),
    ("one-place", "x_um,y_um,Sr,Sr_sigma\n1,1,0.5,0.02\n1,1,0.6,0.02\n", {}, ": columns x_um, y_um: every spot lies"),
    ("before-origin", "x_um,y_um,Sr,Sr_sigma\n0,0,0.5,0.02\n10,0,0.6,0.02\n", {"origin": (5, 3)},
     " line 2, columns x_um, y_um: the spot lies 5 um before the origin (5, 3) um"),
    ("origin-without-coordinates", "position_um,Sr,Sr_sigma\n1,0.5,0.02\n", {"origin": (0, 0)},
     ": an origin is given but the file has no spot coordinates"),
    ("unnamed-column-with-data", "position_um,Sr,Sr_sigma,\n1,0.5,0.02,\n2,0.5,0.02,7\n", {},
     " line 3, column 4: '7' in a column without a name in line 1"),
    ("latin-1", "position_um,Sr,Sr_sigma\n1,0.5,0.02\n2,0.5,0.02 µ\n".encode("latin-1"), {},
     " line 3: not UTF-8 text (byte 0xb5); save the file as CSV UTF-8"),
    ("bad-mapping-item", "position_um,Sr,Sr_sigma\n1,0.5,0.02\n", {"columns": ["Sr88"]}, None),
    ("huge-value", "position_um,Sr,Sr_sigma\n1,1e308,0.02\n", {},
     " line 2, column 'Sr': '1e308' is beyond the 1e+12 a datum may have in size"),
    ("tiny-uncertainty", "position_um,Sr,Sr_sigma\n1,0.5,1e-300\n", {},
     " line 2, column 'Sr_sigma': the uncertainty must be at least 1e-100, got '1e-300'"),
]


@pytest.mark.parametrize("text, options, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_bad_file_is_refused_in_one_line_naming_the_line_and_column(tmp_path, text, options, message):
    with pytest.raises(DataError) as info:
        read(tmp_path, text, **options)
    text = str(info.value)
    assert "\n" not in text
    if message is None:
        assert text.startswith("--column 'Sr88': expected COLUMN=NAME")
    else:
        assert text.startswith(str(tmp_path / "data.csv") + message), text
    # Unnamed and unmapped columns that are empty are no trouble.
    assert read(tmp_path, "position_um,Sr,Sr_sigma,,\n1,0.5,0.02,,\n").species == ("Sr",)


def test_a_foreign_species_column_says_how_to_map_or_leave_it_out(tmp_path):
    t = read(tmp_path, "position_um,Sr88,Sr88_2SE\n1,0.5,0.02\n")
    with pytest.raises(DataError, match=r"column 'Sr88' is no species of the property set 'ref' \(it has: Sr, La\); "
                                        r"map it to a species with --column Sr88=NAME, or leave it out with "
                                        r"--column Sr88=$"):
        t.check_species(("Sr", "La"), "ref")
    mapped = read(tmp_path, "position_um,Sr88,Sr88_2SE\n1,0.5,0.02\n", columns=["Sr88=Zr"])
    with pytest.raises(DataError, match=r"column 'Sr88' \(mapped to 'Zr'\) is no species"):
        mapped.check_species(("Sr", "La"), "ref")


def lab_copy(plain, path, drop):
    """The example traverse as a laboratory exports it: a byte-order mark and
    CRLF, isotope-named columns with 2SE uncertainties, spots at x, y um on a
    line at 30 degrees from (100, 50) um, and the cells of `drop` (row,
    species) below detection or blank."""
    lines = plain.read_text().splitlines()
    header = lines[0].split(",")
    iso = {"Sr": "Sr88", "La": "La139", "Yb": "Yb172"}
    out = ["x_um,y_um," + ",".join("%s,%s 2SE" % (iso[s], iso[s]) for s in header[1::2])]
    angle = math.radians(30.0)
    for i, line in enumerate(lines[1:]):
        cells = line.split(",")
        r = float(cells[0])
        row = ["%.12g" % (100.0 + r * math.cos(angle)), "%.12g" % (50.0 + r * math.sin(angle))]
        for k in range(len(header) // 2):
            value, sigma = cells[1 + 2 * k], float(cells[2 + 2 * k])
            if (i, k) in drop:
                row += [drop[(i, k)], ""]
            else:
                row += [value, "%.12g" % (2.0 * sigma)]
        out.append(",".join(row))
    path.write_bytes(b"\xef\xbb\xbf" + ("\r\n".join(out) + "\r\n").encode())


def test_a_laboratory_export_fits_as_the_plain_file_without_the_skipped_data(tmp_path, capsys):
    plain = EXAMPLES / "profile_rate.csv"
    drop = {(0, 1): "bdl", (3, 0): "<0.2", (5, 2): ""}
    lab = tmp_path / "lab.csv"
    lab_copy(plain, lab, drop)
    # The plain file without those cells, and positions measured from the first spot.
    lines = plain.read_text().splitlines()
    first = float(lines[1].split(",")[0])
    kept = [lines[0]]
    for i, line in enumerate(lines[1:]):
        cells = line.split(",")
        cells[0] = repr(float(cells[0]) - first)
        for (row, k) in drop:
            if row == i:
                cells[1 + 2 * k] = cells[2 + 2 * k] = "n.d."
        kept.append(",".join(cells))
    reference = tmp_path / "plain.csv"
    reference.write_text("\n".join(kept) + "\n")
    common = [str(EXAMPLES / "start.toml"), "--fit", RATE, "--spot", "3", "--no-plots"]
    assert main(["fit"] + common + ["--data", str(reference), "--out", str(tmp_path / "a")]) == 0
    capsys.readouterr()
    status = main(["fit"] + common + ["--data", str(lab), "--out", str(tmp_path / "b"),
                                      "--column", "Sr88=Sr", "--column", "La139=La", "--column", "Yb172=Yb"])
    out = capsys.readouterr().out
    assert status == 0
    a, b = (json.loads((tmp_path / d / "fit.json").read_text()) for d in "ab")
    assert b["points"] == a["points"] == 3 * (len(lines) - 1) - 3
    assert b["skipped"] == {"total": 3, "blank": 1, "below_detection": 2, "species": {"Sr": 1, "La": 1, "Yb": 1}}
    assert a["skipped"]["total"] == 3 and a["skipped"]["below_detection"] == 3
    np.testing.assert_allclose(b["parameters"][RATE]["estimate"], a["parameters"][RATE]["estimate"], rtol=1e-9)
    np.testing.assert_allclose(b["chi2"], a["chi2"], rtol=1e-9)
    assert any("halved to 1 sigma" in n for n in b["data_notes"])
    assert any("least-squares line" in n for n in b["data_notes"])
    assert "data: uncertainties halved to 1 sigma from the 2-sigma columns Sr88 2SE, La139 2SE, Yb172 2SE" in out
    assert "data: skipped 3 data of %s: 1 blank, 2 below detection (Sr 1, La 1, Yb 1)" % lab in out


@pytest.mark.parametrize("argv, message", [
    (["--column", "Sr88"], "error: --column 'Sr88': expected COLUMN=NAME (e.g. Sr88=Sr), or COLUMN= to leave a "
                           "column out"),
    (["--origin", "3"], "error: fit: --origin 3: expected X,Y in um, e.g. --origin 120.5,88"),
    (["--column", "Ba137=Ba"], "error: %s line 1: the column mapping names 'Ba137', which the header does not have "
                               "(it has: position_um, Sr, Sr_sigma, La, La_sigma, Yb, Yb_sigma)"
                               % (EXAMPLES / "profile_rate.csv")),
])
def test_the_command_refuses_bad_read_options_with_status_2(tmp_path, capsys, argv, message):
    status = main(["fit", str(EXAMPLES / "start.toml"), "--data", str(EXAMPLES / "profile_rate.csv"),
                   "--fit", RATE, "--out", str(tmp_path / "fit")] + argv)
    assert status == 2
    assert capsys.readouterr().err.strip().splitlines() == [message]
    assert not (tmp_path / "fit").exists()
