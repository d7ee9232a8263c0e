"""The shipped reference property set: the form the trace kernels rely on,
and derivatives that are the derivatives of its laws."""
import numpy as np
import pytest

from movifront_model import reference as props

NTR = len(props.SPECIES)
CALLS = {
    "TraceDiff": lambda T: props.TraceDiff(T, 3.0),
    "DTraceDiff": lambda T: props.DTraceDiff(T, 3.0),
    "Kdd": props.Kdd,
    "DKdd": props.DKdd,
}


@pytest.mark.parametrize("name", CALLS)
def test_fresh_writable_float64_array_per_species(name):
    a = CALLS[name](1100.0)
    assert isinstance(a, np.ndarray) and a.dtype == np.float64 and a.shape == (NTR,)
    assert a.flags.writeable
    # The sensitivity kernel scales the DKdd result in place: no call may
    # hand out storage that a later call returns again.
    before = a.copy()
    a *= 7.0
    b = CALLS[name](1100.0)
    assert b is not a
    np.testing.assert_array_equal(b, before)


@pytest.mark.parametrize("T, x", [(950.0, 1.0), (1100.0, 3.0), (1200.0, 6.0)])
def test_derivatives_are_those_of_the_laws(T, x):
    e = 1e-3
    fd_D = (props.TraceDiff(T + e, x) - props.TraceDiff(T - e, x)) / (2 * e)
    fd_K = (props.Kdd(T + e) - props.Kdd(T - e)) / (2 * e)
    np.testing.assert_allclose(props.DTraceDiff(T, x), fd_D, rtol=1e-8)
    np.testing.assert_allclose(props.DKdd(T), fd_K, rtol=1e-8)


def test_laws_are_physical():
    D = props.TraceDiff(1100.0, 3.0)
    assert np.all(D > 0)
    assert np.all(props.TraceDiff(1150.0, 3.0) > D)     # Arrhenius: faster when hotter
    assert np.all(props.TraceDiff(1100.0, 4.0) > D)     # water speeds diffusion
    K = props.Kdd(1100.0)
    assert np.all(K > 0)
    assert np.any(K < 1) and np.any(K > 1)              # rejected and taken-up species
    assert len(set(props.SPECIES)) == NTR
