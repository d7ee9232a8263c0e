"""A fit whose chi2/dof is far above one is no refusal either: it ends with
status 0 and one warning line naming the likely slip (data in ppm against
trace.initial = 1, or uncertainties too small), in the summary and in
fit.json, beside any warning of its runs."""
import json
import pathlib

import pytest

from movifront_model.cli import main

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fit"
RATE = "path.cooling_rate_K_per_day"


def scaled(tmp_path, value_factor, sigma_factor):
    """The example traverse with its values and its uncertainties scaled."""
    lines = (EXAMPLES / "profile_rate.csv").read_text().splitlines()
    out = [lines[0]]
    for line in lines[1:]:
        cells = line.split(",")
        out.append(",".join([cells[0]] + [repr(float(c) * value_factor * (sigma_factor if i % 2 else 1.0))
                                          for i, c in enumerate(cells[1:])]))
    path = tmp_path / "data.csv"
    path.write_text("\n".join(out) + "\n")
    return path


@pytest.mark.parametrize("value_factor, sigma_factor, sets, expected", [
    (1.0, 1.0, [], []),
    (120.0, 1.0, [], ["chi2/dof = 1.11e+03, above ~3: the data are 119 times the model (median): concentrations in "
                      "ppm against trace.initial = 1.0? (divide them by the melt's initial concentration, or give "
                      "trace.initial in their units)"]),
    # The same data with trace.initial in their units fit as the relative ones.
    (120.0, 1.0, ["--set", "trace.initial=120"], []),
    (1.0, 1.0, ["--set", "trace.initial=120"],
     ["chi2/dof = 1.55e+07, above ~3: the data are 0.00841 times the model (median): trace.initial = 120.0 in "
      "other units (ppm?) than the data, which are relative to the melt's initial concentration?"]),
    (1.0, 0.25, [], ["chi2/dof = 15.3, above ~3: the uncertainties look too small for the scatter (the median "
                     "|residual| is 2.65 sigma), or the model misses what made the data"]),
    # Rb, which the traverse does not have, diffusing in um^2/s typed as m^2/s: its runs warn, the fit stands.
    (1.0, 1.0, ["--set", "species.Rb.D0=2e7"], ["species.Rb.D0 = 2e+07: Rb's diffusivity reaches"]),
], ids=["good", "ppm", "ppm-with-initial", "relative-against-ppm", "small-sigma", "run-warning"])
def test_a_misfit_is_warned_about_naming_the_likely_slip(tmp_path, capsys, value_factor, sigma_factor, sets, expected):
    data = scaled(tmp_path, value_factor, sigma_factor)
    # The example's data are its config's own discretisation: no bias to refine.
    status = main(["fit", str(EXAMPLES / "start.toml"), "--data", str(data), "--fit", RATE, "--spot", "3",
                   "--no-plots", "--bias", "off", "--out", str(tmp_path / "fit")] + sets)
    assert status == 0
    printed = [line[len("warning: "):] for line in capsys.readouterr().out.splitlines() if line.startswith("warning: ")]
    stored = json.loads((tmp_path / "fit" / "fit.json").read_text())["warnings"]
    assert printed == stored and len(stored) == len(expected)
    for line, start in zip(stored, expected):
        assert line.startswith(start), line
