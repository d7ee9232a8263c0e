"""The docs' sample outputs are what the code prints now, so they cannot go
stale: every ``$ command`` session shown in README.md and docs/*.md, run as
shown; the tutorial notebook (docs/tutorial.py, run as a script) with the
tutorial's code and the numbers the tutorial quotes; the README's run and
fits. Everything runs in a temporary folder laid out like the repository's
top (docs and examples linked), so the docs' relative paths work and nothing
is written into the repository."""
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

import movifront_model

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PAGES = [ROOT / "README.md"] + sorted(DOCS.glob("*.md"))
COMMAND = ".venv/bin/movifront-model"


def top_folder(tmp):
    """tmp laid out like the repository's top folder."""
    for name in ("docs", "examples"):
        (tmp / name).symlink_to(ROOT / name, target_is_directory=True)
    return tmp


def sessions(text):
    """[(command, [lines it prints])] of the shell sessions of a page: in
    its indented blocks, the lines from a "$ " line to the next one or the
    block's end."""
    out = []
    for block in re.findall(r"(?:^    .*\n)+", text, flags=re.M):
        current = None
        for line in block.splitlines():
            line = line[4:]
            if line.startswith("$ "):
                current = (line[2:], [])
                out.append(current)
            elif current is not None:
                current[1].append(line)
    return out


def normal(line):
    """A printed line with what differs between runs and machines masked:
    wall times, the count of Newton steps that ended on the round-off floor
    (it moves with the libm and NumPy underneath, not with the model), and
    the folders before examples/ (a page writes /…/)."""
    line = re.sub(r"run time \d+(\.\d+)? s", "run time … s", line)
    line = re.sub(r"on the round-off floor \d+", "on the round-off floor …", line)
    return re.sub(r"(?<= )/\S*/(examples/)", r"/…/\1", line)


def shown(path):
    return [(path.name, i, command, printed) for i, (command, printed) in enumerate(sessions(path.read_text()))]


SESSIONS = [s for page in PAGES for s in shown(page)]


def test_sessions_are_found_and_understood():
    # The tutorial's refusal and its run at least; every command one the test can run.
    assert len(SESSIONS) >= 3
    for page, _, command, _ in SESSIONS:
        assert command == "echo $?" or command.startswith(COMMAND + " "), (page, command)


@pytest.fixture(scope="module")
def session_folder(tmp_path_factory):
    return top_folder(tmp_path_factory.mktemp("sessions")), {}


@pytest.mark.parametrize("page, index, command, printed", SESSIONS,
                         ids=["%s:%d" % (s[0], s[1]) for s in SESSIONS])
def test_a_session_prints_what_its_page_shows(session_folder, page, index, command, printed):
    top, last = session_folder
    if command == "echo $?":
        lines = [str(last[page])]
    else:
        done = subprocess.run([sys.executable, "-m", "movifront_model.cli"] + shlex.split(command)[1:],
                              cwd=top, capture_output=True, text=True, timeout=300)
        last[page] = done.returncode
        lines = (done.stdout + done.stderr).splitlines()
    assert [normal(line) for line in lines] == [normal(line) for line in printed]


@pytest.fixture(scope="module")
def tutorial(tmp_path_factory):
    """What docs/tutorial.py prints, run as a script from a top folder."""
    top = top_folder(tmp_path_factory.mktemp("tutorial"))
    done = subprocess.run([sys.executable, str(top / "docs" / "tutorial.py")], cwd=top, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert {"out-mine", "out-fine", "zoning.png"} <= {p.name for p in top.iterdir()}
    return done.stdout


def test_the_tutorial_notebook_holds_the_tutorials_code():
    script = (DOCS / "tutorial.py").read_text()
    code = re.findall(r"```python\n(.*?)```", (DOCS / "tutorial.md").read_text(), flags=re.S)
    assert code
    for block in code:
        assert block in script


def _paper(x):
    """1.57e-03 as a page writes it: 1.57e−3."""
    return re.sub(r"e-0*(\d)", r"e−\1", "%.2e" % x)


def _drifts(printed):
    coarse = re.search(r"relative drift over the run: main species (\S+), trace species up to (\S+)", printed)
    fine = re.search(r"finer grid: main species (\S+), trace species up to (\S+)", printed)
    (m1, t1), (m2, t2) = [map(float, g.groups()) for g in (coarse, fine)]
    return ("here from %s to %s for\nthe main species and from %s to %s for the trace species"
            % (_paper(m1), _paper(m2), _paper(t1), _paper(t2)))


def _misfit(printed, prefix):
    return [re.search(r"^%s%s: rms log misfit (\S+)$" % (prefix, name), printed, flags=re.M).group(1)
            for name in ("Sr", "Yb")]


# (what the page quotes, made from what the tutorial prints)
TUTORIAL_QUOTES = [
    _drifts,
    lambda p: "prints `Sr: rms log misfit %s` and `Yb: rms log misfit %s`" % tuple(_misfit(p, "")),
    lambda p: "gives %s and %s" % tuple(_misfit(p, "10 K warmer, ")),
    lambda p: "# at the rim: %s per K for Sr, Yb" % p.strip().splitlines()[-1],
]


@pytest.mark.parametrize("quote", range(len(TUTORIAL_QUOTES)))
def test_the_tutorial_quotes_what_its_notebook_prints(tutorial, quote):
    assert TUTORIAL_QUOTES[quote](tutorial) in (DOCS / "tutorial.md").read_text()


def test_the_readme_quotes_its_run_and_fits():
    readme = (ROOT / "README.md").read_text()
    ds = movifront_model.run(DOCS / "examples" / "mycrystal.toml")
    assert "# %.2f um, %.2f ppm of Yb at the rim" % (float(ds.front_radius[-1]),
                                                     float(ds.rim.sel(species="Yb")[-1])) in readme
    fit = ROOT / "examples" / "fit"
    one = movifront_model.fit(fit / "start.toml", fit / "profile_rate.csv", ["path.cooling_rate_K_per_day"],
                              spot=3.0)
    # The number of model runs moves with SciPy's least_squares (older
    # releases on older Pythons take other steps to the same optimum).
    assert re.search(re.escape("# path.cooling_rate_K_per_day  %.6g +- %.3g    chi2/dof = %.2f, "
                               % (one.estimate["path.cooling_rate_K_per_day"], one.sigma["path.cooling_rate_K_per_day"],
                                  one.chi2 / one.dof)) + r"\d+ model runs", readme)
    names = ["path.cooling_rate_K_per_day", "species.La.D0"]
    two = movifront_model.fit(fit / "start.toml", fit / "profile_rate_La.csv", names, spot=3.0,
                              log=["species.La.D0"])
    assert re.search(re.escape("# path.cooling_rate_K_per_day  %.6g +- %.3g, species.La.D0 %.4g +- %.3g\n"
                               "    # (truth 12 and 5e-05), correlation %.2f, chi2/dof = %.2f, "
                               % (two.estimate[names[0]], two.sigma[names[0]], two.estimate[names[1]],
                                  two.sigma[names[1]], two.correlation[0, 1], two.chi2 / two.dof))
                     + r"\d+ model runs", readme)
