"""Numerical kernels of a spherically symmetric moving-boundary diffusion model."""
from types import ModuleType
from typing import Any, Dict, Mapping, Optional, Tuple, Union

from typing_extensions import Buffer as _Buffer

np: ModuleType
mp: ModuleType
__test__: Dict[str, Any]

# Any object exporting a buffer of native doubles with the right number of
# dimensions (a float64 array, a slice or transpose of one, a result view),
# or None for an empty view.
_View = Optional[_Buffer]
# A float, or any object with __float__ or __index__ (ints, NumPy scalars);
# a str is refused.
_Float = Union[float, int, Any]

# The type of the result views (named movifront.ResultView). The module binds
# no attribute of that name: this class exists for type checkers only, and
# type(view) reaches the type at run time.
class _ResultView:
    """A 1-D or 2-D writable view of doubles over a NumPy array made by a call."""

    @property
    def base(self) -> Any: ...
    @property
    def shape(self) -> Tuple[int, ...]: ...
    @property
    def strides(self) -> Tuple[int, ...]: ...
    @property
    def ndim(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def itemsize(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def T(self) -> "_ResultView": ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: Any) -> Union[float, "_ResultView"]: ...
    def __setitem__(self, key: Any, value: Any) -> None: ...
    def __buffer__(self, flags: int) -> memoryview: ...
    def copy(self) -> "_ResultView": ...
    def copy_fortran(self) -> "_ResultView": ...
    def is_c_contig(self) -> bool: ...
    def is_f_contig(self) -> bool: ...

def thomas_vecteurs(lower: _View, diago: _View, upper: _View, sm: _View) -> Tuple[_ResultView, float]: ...
def jacobianF(
    gamma: Mapping[str, Any],
    ujm: _View,
    V: _Float,
    W: _Float,
    u: _View,
    R0: _Float,
    Xs0: _Float,
    xi: _View,
    dt: _Float,
    constants: Mapping[str, Any],
) -> Tuple[Dict[str, float], Dict[str, float], Dict[str, Any], Dict[str, Any], Dict[str, Any], Dict[str, Any]]: ...
def functionF(
    gamma: Mapping[str, Any],
    ujm: _View,
    u: _View,
    R0: _Float,
    Xs0: _Float,
    xi: _View,
    dt: _Float,
    constants: Mapping[str, Any],
) -> Tuple[float, float, _ResultView, _ResultView, _ResultView, _ResultView]: ...
def functionFTr(
    xi: _View,
    Vj: _Float,
    Wj: _Float,
    ujm: _View,
    Xs: _Float,
    R: _Float,
    dts: _Float,
    Thj: _Float,
    constants: Mapping[str, Any],
) -> _ResultView: ...
def derivativeFTr(
    xi: _View,
    Vj: _Float,
    Wj: _Float,
    DVj: _Float,
    DWj: _Float,
    ujm: _View,
    vjm: _View,
    Xs: _Float,
    DXs: _Float,
    R: _Float,
    DR: _Float,
    dts: _Float,
    Thj: _Float,
    alphaj: _Float,
    constants: Mapping[str, Any],
) -> Tuple[_ResultView, _ResultView]: ...
