from typing import Literal, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

Role = Literal["normal", "background", "to-background"]
Method = Literal["fine", "classic"]
ROLES: Tuple[str, str, str]
METHODS: Tuple[str, ...]
DEFAULT_METHOD: str

# (h, w), (h, w, 3) or (h, w, 4) uint8, RGB(A), any strides.
Image = npt.NDArray[np.uint8]
Colors = npt.ArrayLike  # (n, 3) integers from 0 to 255
Roles = Sequence[Union[Role, int]]
Step = Union[
    str,
    Tuple[Literal["reduce"], int],
    Tuple[Literal["smooth"], int],
    Tuple[Literal["despeckle"], int],
    Tuple[Literal["despeckle"], int, int],
    Tuple[Literal["replace"], str],
    Tuple[Literal["replace"], Colors],
    Tuple[Literal["replace"], Colors, Roles],
    Tuple[str],
]

class FewerColorsWarning(UserWarning): ...

class Workspace:
    def __init__(self) -> None: ...
    @property
    def in_use(self) -> bool: ...
    @property
    def nbytes(self) -> int: ...

class Palette(NamedTuple):
    colors: npt.NDArray[np.uint8]
    roles: list[Role]

def default_steps() -> list[str]: ...
def palette(
    image: npt.ArrayLike,
    colors: Optional[int] = None,
    method: Method = ...,
    threshold: Optional[int] = None,
    *,
    threads: Optional[int] = None,
    workspace: Optional[Workspace] = None,
) -> Palette: ...
def reduce(
    image: npt.ArrayLike,
    colors: int = 8,
    method: Method = ...,
    threshold: Optional[int] = None,
    *,
    threads: Optional[int] = None,
    out: Optional[Image] = None,
    inplace: bool = False,
    workspace: Optional[Workspace] = None,
) -> Image: ...
def replace(
    image: npt.ArrayLike,
    palette: Union[Palette, Colors],
    roles: Optional[Roles] = None,
    *,
    threads: Optional[int] = None,
    out: Optional[Image] = None,
    inplace: bool = False,
    workspace: Optional[Workspace] = None,
) -> Image: ...
def despeckle(
    image: npt.ArrayLike,
    spot_factor: int = 5,
    color_threshold: int = 10,
    *,
    threads: Optional[int] = None,
    out: Optional[Image] = None,
    inplace: bool = False,
    workspace: Optional[Workspace] = None,
) -> Image: ...
def smooth(
    image: npt.ArrayLike,
    gradient_floor: int = 100,
    *,
    threads: Optional[int] = None,
    out: Optional[Image] = None,
    inplace: bool = False,
    workspace: Optional[Workspace] = None,
) -> Image: ...
def run(
    image: npt.ArrayLike,
    steps: Union[None, str, Sequence[Step]] = None,
    *,
    threads: Optional[int] = None,
    out: Optional[Image] = None,
    inplace: bool = False,
    workspace: Optional[Workspace] = None,
) -> Image: ...
def trace(
    image: npt.ArrayLike,
    steps: Union[None, str, Sequence[Step]] = None,
    *,
    flat: bool = False,
    cutout: bool = False,
    turdsize: int = 2,
    alphamax: float = 1.0,
    opttolerance: float = 0.2,
    format: str = "svg",
    dxf_tolerance: float = 0.1,
    threads: Optional[int] = None,
) -> str: ...
