"""Write docs/config.md, the config reference, from the package's config schema.

    .venv/bin/python tools/config_reference.py          # rewrite docs/config.md
    .venv/bin/python tools/config_reference.py --check  # exit 1 if it is out of date

Every field's row (key, default, unit, allowed values, meaning) is the
package's own (movifront_model.config.schema_markdown), so the page cannot
drift from what the package accepts; the tables are split by section, and
the section notes below add what a row cannot say.
The test suite runs the check.
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGE = ROOT / "docs" / "config.md"

INTRO = """\
# Config reference

A run is one TOML file. Every field has a default, so a config holds only
what differs from it; `movifront-model config` prints the complete default
config, every field with its unit and meaning in a comment, as valid TOML to
start from:

    movifront-model config > mycrystal.toml

Given a config file and overrides (`movifront-model config mycrystal.toml
--set grid.n=401`) it prints the complete config they amount to, the same
fields a run records, without the comments, in its results' `config`
attribute.

A field is named by its dotted key: the TOML table is the part before the
last dot (`grid.n` is `n = ...` under `[grid]`; `properties` and `engine`
are at the top, before any table). The same key overrides a field for one
run,

    movifront-model run mycrystal.toml --set grid.n=401 --set 'path.file="T.csv"'

(the value is read as TOML; a bare word that is not valid TOML is taken as a
string, so `--set grid.law=power` works), and the same key is what
`movifront_model.load_config(source, overrides)` and `Config.replace` take
from Python.

Units follow one convention: lengths in µm, temperatures in K (a path file
may give them in °C), times in days in the temperature path and in s
elsewhere, diffusivities in m²/s, concentrations relative to the initial
melt (the trace species' in `trace.units`). Relative file names
(`properties`, `path.file`) are taken relative to the folder of the config
file they are written in, or to the current folder for an override or a
config given as a dict.

An unknown key, a value of the wrong type or out of range, and fields that
contradict each other (a seed not smaller than the cell, a path whose times
do not increase or that has a zero-length segment, temperatures that would
reach 0 K) are refused before the run with one line naming the field, the
value and what is allowed (`ConfigError`; exit status 2 from the command
line). Every number has the range the model's arithmetic stays finite in
(the "allowed" column; an integer field takes integers only, `401`, not
`401.0`), and what fields mean together is checked with them: the main
species' laws at the path's temperatures, a run of at least 3 steps, and
the saved output, whose size is estimated before the run and refused above
`output.max_bytes`.

Values that are allowed but look like a unit slip (a path below ~900 K, a
diffusivity above ~1e-8 m²/s at the run's temperatures) are not refused: the
run warns about each in one line, in its summary and its results'
`plausibility_warnings` ([results.md](results.md#plausibility-warnings)).

This page is generated from the package's schema by
`tools/config_reference.py`; edit the schema, not the page.
"""

SECTION_NOTES = {
    "": "The property set and the engine of the run.",
    "main": (
        "The main species: its diffusivity `D = D0 · exp(water_factor · x) · exp(−Ea/(Rg T))` "
        "(x = `melt.water`), its saturation at the crystal face `Csat(T) = Cref · exp(−(Hs/Rg)(1/T − 1/Tref))`, "
        "its concentration in the crystal and its partition into the other phases at the cell wall "
        "([model.md](model.md#main-species)). The melt starts with the similarity profile of a sphere "
        "growing at the path's first temperature (uniform at `main.initial` when the melt is not "
        "supersaturated there)."),
    "melt": "The melt's composition, besides the species modelled.",
    "geometry": (
        "The seed crystal and the melt cell at the start, and the other phases that take cell volume "
        "as the melt cools: their volume grows linearly with the temperature drop, to "
        "`cell_loss` times the initial cell volume at the lowest temperature of the path."),
    "path": (
        "The temperature path, piecewise linear in time: `points` inline, a CSV `file` (header "
        "`time_days,T_K`, one row per point, or `time_days,T_C` for temperatures in °C, read as "
        "T_C + 273.15 K), `kind = \"hold-cool\"` (a hold, then cooling at a "
        "constant rate) or `kind = \"nodes\"` (`nodes`, a table of [days, K] whose every entry is a "
        "config key of its own: `path.node.K.T` and `path.node.K.t`, K counted from 0, which "
        "overrides (`--set path.node.3.T=1050`), fits and `sensitivity.parameters` name; heating and "
        "cooling segments alike; the inner nodes' times can be sensitivity parameters, the first and "
        "last node's, which fix the run's steps, cannot). The run spans the path from its first to its "
        "last time; `offset` shifts every temperature (it is also a sensitivity parameter)."),
    "trace": (
        "The trace species' start: the melt is uniform at `initial`; `seed` is the seed crystal's "
        "composition (the zoning's first entry and part of the trace budget). Each is one number for "
        "every species or a list of one per species, in the order of the property set's `SPECIES`. "
        "Both are in `units`, the unit every trace result then carries (its `units` attributes, the "
        "figures' labels); the trace equations are linear and homogeneous, so the unit is a name, "
        "never a factor: `\"1\"` (the default) is relative to the initial melt."),
    "grid": (
        "The fixed grid in the transformed coordinate ξ across the melt shell "
        "([model.md](model.md#the-transformed-grid)). The default `ends` keeps the run second order "
        "in space when the wall moves."),
    "time": (
        "The time steps over the path: `steps` steps bunched toward the start by `power`, or a "
        "uniform `dt`. Backward Euler is first order in time: when `grid.n` doubles, four times the "
        "steps keep the time error in step with the space error."),
    "solver": "The Newton iteration of each main-species step ([model.md](model.md#newtons-method-with-a-bordered-solve)).",
    "sensitivity": (
        "Forward sensitivities carried through the run, one per listed key: the results then hold "
        "`d_front_radius`, `d_main`, `d_rim`, ... per parameter, in the variable's unit per the "
        "parameter's unit ([model.md](model.md#forward-sensitivities))."),
    "output": "What is written besides run.nc.",
    "health": (
        "The checks after every step ([model.md](model.md#a-crystal-that-dissolves) for the "
        "dissolution event). A check that stops the run says what to change only when a whole run was made "
        "with the change and passed it: the grid.n or time.dt the boundary-rows and Peclet checks work out "
        "on the failing step, and the steps and points the budget's drift asks for, are tried on the run "
        "(and raised, a few times) before they are offered; where none passes, the message says what was "
        "tried. A check that only warns gives the failing step's estimate."),
}


def render():
    """The page: the introduction, then per section its note and the schema's
    table rows (config.schema_markdown) for the section's keys."""
    from movifront_model import config

    header, rule, *rows = config.schema_markdown().splitlines()
    sections = {}
    for row in rows:
        key = row.split("|")[1].strip().strip("`")
        sections.setdefault(key.rpartition(".")[0], []).append(row)

    out = [INTRO]
    for section, lines in sections.items():
        out.append("## %s\n" % ("Top level" if section == "" else "`[%s]`" % section))
        note = SECTION_NOTES.get(section)
        if note:
            out.append(note + "\n")
        out += [header, rule] + lines + [""]
    return "\n".join(out)


def main(argv):
    text = render()
    if "--check" in argv:
        if not PAGE.exists() or PAGE.read_text() != text:
            print("docs/config.md is out of date: run tools/config_reference.py", file=sys.stderr)
            return 1
        return 0
    PAGE.write_text(text)
    print("wrote", PAGE.relative_to(ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
