"""The docs against what they describe: the config reference is the one the
schema generates, the files the pages show are the files they point to, the
tutorial's config is one the package accepts, and the example property set
keeps the rules its page states (one float64 entry per
species from each function, positive laws, derivatives that are the
derivatives)."""
import pathlib
import re
import runpy

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
TWO_SPECIES = ROOT / "examples" / "two_species.py"
TUTORIAL_CONFIG = DOCS / "examples" / "mycrystal.toml"


def blocks(markdown, language):
    return re.findall(r"```%s\n(.*?)```" % language, markdown, flags=re.S)


@pytest.fixture(scope="module")
def two_species():
    return runpy.run_path(str(TWO_SPECIES))


def test_properties_page_shows_the_example_file_verbatim():
    assert TWO_SPECIES.read_text() in blocks((DOCS / "properties.md").read_text(), "python")


def test_tutorial_shows_its_config_file_verbatim():
    assert TUTORIAL_CONFIG.read_text() in blocks((DOCS / "tutorial.md").read_text(), "toml")


def test_tutorial_config_and_its_property_set_pass_the_checks_before_a_run():
    # A renamed or removed field, or a broken set, is refused here as it
    # would be by `movifront-model run`.
    api = pytest.importorskip("movifront_model.runner.api", reason="the model package is not installed")
    cfg, pset, _ = api.prepare(str(TUTORIAL_CONFIG))
    assert pset.species == ("Sr", "Yb")
    assert cfg["trace.initial"] == [120.0, 2.5]


@pytest.mark.parametrize("T, water", [(950.0, 1.0), (1100.0, 3.0), (1250.0, 6.0)])
def test_example_set_follows_the_rules_it_documents(two_species, T, water):
    values = {
        "TraceDiff": two_species["TraceDiff"](T, water),
        "DTraceDiff": two_species["DTraceDiff"](T, water),
        "Kdd": two_species["Kdd"](T),
        "DKdd": two_species["DKdd"](T),
    }
    for name, a in values.items():
        assert isinstance(a, np.ndarray) and a.dtype == np.float64, name
        assert a.shape == (len(two_species["SPECIES"]),), name
    assert np.all(values["TraceDiff"] > 0) and np.all(values["Kdd"] > 0)
    # One species rejected by the crystal, one taken up, as the page says.
    assert values["Kdd"][0] < 1 < values["Kdd"][1]
    e = 1e-3
    fd_D = (two_species["TraceDiff"](T + e, water) - two_species["TraceDiff"](T - e, water)) / (2 * e)
    fd_K = (two_species["Kdd"](T + e) - two_species["Kdd"](T - e)) / (2 * e)
    np.testing.assert_allclose(values["DTraceDiff"], fd_D, rtol=1e-8)
    np.testing.assert_allclose(values["DKdd"], fd_K, rtol=1e-8)


def test_config_reference_is_generated_from_the_schema():
    pytest.importorskip("movifront_model.config", reason="the model package is not installed")
    tool = runpy.run_path(str(ROOT / "tools" / "config_reference.py"))
    assert (DOCS / "config.md").read_text() == tool["render"](), \
        "docs/config.md is out of date: run tools/config_reference.py"


def documented_variables():
    """{name: (dims, units)} from the variables table of docs/results.md."""
    text = (DOCS / "results.md").read_text()
    table = text.split("## Coordinates and variables", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 4 and cells[0].startswith("`"):
            dims = tuple(d.strip() for d in cells[1].split(",") if d.strip())
            rows[cells[0].strip("`")] = (dims, cells[2])
    return rows


def test_results_page_lists_every_variable_with_its_dimensions_and_units():
    movifront_model = pytest.importorskip("movifront_model", reason="the model package is not installed")
    ds = movifront_model.run({"grid.n": 11, "time.steps": 4, "sensitivity.parameters": ["path.offset"],
                              "health.peclet": "warn", "health.boundary_rows": "warn"})
    documented = documented_variables()
    actual = {name: (ds[name].dims, ds[name].attrs.get("units", "")) for name in list(ds.coords) + list(ds.data_vars)}
    assert documented == actual


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation
    dropped, spaces to hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


@pytest.mark.parametrize("page", sorted(p.name for p in DOCS.glob("*.md")))
def test_links_lead_to_files_and_headings_that_exist(page):
    text = (DOCS / page).read_text()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if "://" in target:
            continue
        path, _, anchor = target.partition("#")
        linked = (DOCS / path).resolve() if path else DOCS / page
        assert linked.exists(), "%s links to %s, which does not exist" % (page, target)
        if anchor:
            headings = re.findall(r"^#+ (.+)$", linked.read_text(), flags=re.M)
            assert anchor in {slug(h) for h in headings}, "%s links to a missing heading: %s" % (page, target)
