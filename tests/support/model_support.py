"""Shared pieces of the model package's tests (tests/model/).

The suite's own closed-form property module (tests/matprops.py) is what
movifront loads; a model run binds the property set its config names for the
run and puts movifront's back afterwards.
"""
import math

import movifront_model.engine
from movifront_model import load_config, problem, properties
from movifront_model.problem import similarity

REFERENCE = properties.load("movifront_model.reference")

#: The engines by their config name: the physics validation runs on each.
ENGINES = tuple(movifront_model.engine.ENGINES)


def run_on(engine, model, **kw):
    """The Records of model stepped by the engine of that name (config key `engine`)."""
    return movifront_model.engine.load(engine).run_model(model, **kw)


def build(overrides=None, pset=REFERENCE):
    """The Model of the default config with the given overrides."""
    return problem.build(load_config(None, overrides or {}), pset)


def growth_benchmark(k, *, engine, n=101, steps=200, law="ends", power=2.0, D=1.0, t0=1.0, t_end=4.0,
                     time_power=1.0, margin=8.0, tol=1e-12):
    """Run the similarity problem of supersaturation k from t0 to t_end on
    the named engine.

    Cm = 0, Czirc = 1 and Cinf = k/2, so k = 2 (Cinf - Cm)/(Czirc - Cm).
    The run starts from the exact profile at t0 with the front at
    lambda sqrt(D t0); dXdt = 0 keeps the outer boundary, placed margin
    diffusion lengths sqrt(D t_end) beyond the final front, fixed.
    Returns (computed final front, exact final front, Records).
    """
    lam = similarity.growth_constant(k)
    Cm, Czirc, Cinf = 0.0, 1.0, 0.5 * k
    Xs0 = lam * math.sqrt(D * t0)
    R = lam * math.sqrt(D * t_end) + margin * math.sqrt(D * t_end)
    xi = problem.make_grid(n, law, power)
    u0 = similarity.similarity_profile(Xs0 + xi * (R - Xs0), t0, D, Cinf, Cm, lam)
    u0[0] = Cm
    model = problem.constant_model(xi, problem.make_times(t0, t_end, steps, time_power), u0, R, Xs0,
                                   Cm=Cm, Dj=D, Czirc=Czirc, tol=tol, save_every=steps)
    result = run_on(engine, model)
    return result.Xs[-1], lam * math.sqrt(D * t_end), result


def interrupting_bar(at_step):
    """A stand-in for the command's ProgressBar class whose bar raises
    KeyboardInterrupt (a Ctrl-C) after step `at_step`."""
    def bar():
        def progress(k, steps, t, Xs):
            if k == at_step:
                raise KeyboardInterrupt
        progress.close = lambda: None
        return progress
    return bar
