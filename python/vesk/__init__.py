"""vesk: colour photos into images of few flat colours, on numpy arrays.

Images are uint8 arrays of shape (h, w, 3) or (h, w, 4) in RGB(A) order, as
Pillow, imageio, scikit-image and OpenCV (after cv2.cvtColor) hold them, or
grey (h, w). Any strides are taken (views, Fortran order, negative steps).
Alpha never enters the colour work and is copied to the result unchanged.

Every function but palette() and trace() returns a new array of the
image's shape, or writes into ``out=`` (an array of that shape), or into the
image itself with ``inplace=True``. Every function takes ``threads=`` (1 to 64; None, the
default: one per hardware thread); every count gives the same bytes. A
``vesk.Workspace()`` passed as ``workspace=`` keeps the working copy's
memory from call to call, for loops over many images. The
work runs without the GIL, so threads calling vesk run at the same time.
On any error nothing is written.

    >>> import numpy, vesk
    >>> from PIL import Image
    >>> photo = numpy.asarray(Image.open("photo.jpg").convert("RGB"))
    >>> flat = vesk.run(photo, "smooth:100 reduce:8 despeckle:5,10")
    >>> Image.fromarray(flat).save("flat.png")

Errors: TypeError for an argument of the wrong type (a float image, a
string for a count), ValueError for a wrong shape or a value out of range,
MemoryError when memory runs out.
"""

import operator
import warnings
from typing import NamedTuple

import numpy as np

from . import _vesk

__version__ = _vesk.__version__

__all__ = ["Palette", "Workspace", "FewerColorsWarning", "ROLES", "METHODS", "DEFAULT_METHOD", "palette",
           "reduce", "replace", "despeckle", "smooth", "run", "trace", "default_steps", "__version__"]

#: Role names of palette entries, by the value the library gives them.
ROLES = ("normal", "background", "to-background")

#: Palette methods. "fine" gives exactly the count asked (fewer only when the
#: image has fewer distinct colours) and keeps small distinct accents.
#: "classic" is the library's exported palette generation: block samples
#: merged at a threshold, keeping colours that stand for at least 0.0225 % of
#: the pixels, so it may give fewer colours than asked.
METHODS = ("fine", "classic")

#: The method used when none is given: the vesk tool's default.
DEFAULT_METHOD = "fine"


Workspace = _vesk.Workspace


class FewerColorsWarning(UserWarning):
    """A palette or reduction delivered fewer colours than asked; says why."""


class Palette(NamedTuple):
    """A palette: ``colors`` an (n, 3) uint8 array of RGB, ``roles`` n role names."""

    colors: np.ndarray
    roles: list


def default_steps():
    """The steps of ``vesk run`` when none are given, as the tool's words."""
    return list(_vesk.default_steps())


def _whole(name, value, low, high):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return value


def _threads(threads):
    # None: one per hardware thread (0 to the library).
    return 0 if threads is None else _whole("threads", threads, 1, 64)


def _method(method):
    if not isinstance(method, str):
        raise TypeError(f"method must be a string, not {type(method).__name__}")
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    return method


def _image(image):
    if isinstance(image, np.ndarray):
        return image
    if image is None:
        raise TypeError("image must be a numpy array, not None")
    return np.asarray(image)


def _pythonic(note):
    # The tool's notes name its options.
    return note.replace("--method fine", "method='fine'")


def _workspace(workspace):
    if workspace is not None and not isinstance(workspace, Workspace):
        raise TypeError(f"workspace must be a vesk.Workspace, not {type(workspace).__name__}")
    return workspace


def _apply(image, steps, out, inplace, threads, workspace):
    if inplace:
        if out is not None:
            raise ValueError("give out= or inplace=True, not both")
        if not isinstance(image, np.ndarray) or not image.flags.writeable:
            raise ValueError("inplace=True needs a writeable numpy array")
        out = image
    else:
        image = _image(image)
    if (isinstance(out, np.ndarray) and out is not image
            and np.may_share_memory(out, image)):
        same = (out.shape == image.shape and out.strides == image.strides
                and out.__array_interface__["data"][0] == image.__array_interface__["data"][0])
        if not same:  # the output would overwrite input still to be read
            image = image.copy()
    result, notes = _vesk.run(image, out, steps, _threads(threads), _workspace(workspace))
    for note in notes:
        warnings.warn(_pythonic(note), FewerColorsWarning, stacklevel=3)
    return result


def _palette_entries(colors, roles):
    """(n, 3) RGB colours and roles as the library's entries (bytes)."""
    if isinstance(colors, Palette) and roles is None:
        colors, roles = colors.colors, colors.roles
    array = np.asarray(colors)
    if array.dtype.kind not in "ui":
        raise TypeError(f"palette colours must be integers, not {array.dtype}")
    if array.ndim != 2 or array.shape[1] != 3 or array.shape[0] == 0:
        raise ValueError(f"palette must have the shape (n, 3) with n >= 1, not {array.shape}")
    if array.min() < 0 or array.max() > 255:
        raise ValueError("palette colours must be from 0 to 255")
    n = array.shape[0]
    if roles is None:
        codes = [0] * n
    else:
        if isinstance(roles, str):
            raise TypeError("roles must be a sequence of role names or numbers, not a string")
        codes = []
        for role in roles:
            if isinstance(role, str):
                if role not in ROLES:
                    raise ValueError(f"unknown role {role!r}; roles are {', '.join(ROLES)}")
                codes.append(ROLES.index(role))
            else:
                codes.append(_whole("role", role, 0, len(ROLES) - 1))
        if len(codes) != n:
            raise ValueError(f"{len(codes)} roles for {n} palette colours")
    entries = np.empty((n, 4), np.uint8)
    entries[:, 0] = array[:, 2]
    entries[:, 1] = array[:, 1]
    entries[:, 2] = array[:, 0]
    entries[:, 3] = codes
    return entries.tobytes()


def _threshold(method, threshold):
    if threshold is None:
        return None
    if method != "classic":
        raise ValueError("threshold is the classic method's merge threshold; "
                         "add method='classic'")
    return _whole("threshold", threshold, 0, 1000000)


def palette(image, colors=None, method=DEFAULT_METHOD, threshold=None, *, threads=None,
            workspace=None):
    """The image's colours, background first: what ``vesk palette`` writes.

    Returns ``Palette(colors, roles)``: an (n, 3) uint8 array of RGB and a list
    of n role names, "background" for entry 0 and "normal" for the others.
    It is the palette ``reduce(image, colors=n, method=method)`` maps onto,
    and its first m entries are a good m-colour palette.

    colors: how many (1 to 256). None: 8 for "fine"; for "classic" every entry
    palette generation gives. method: "fine" (default) or "classic".
    threshold: the classic method's merge threshold (0 to 1000000, default
    110). threads: threads for the call (1 to 64; None: one per hardware thread).

    Fully transparent pixels of an RGBA image take no part. Warns
    (FewerColorsWarning) when fewer colours come out than asked. Raises
    ValueError when the classic method finds no colour common enough.
    """
    _method(method)
    _threads(threads)
    threshold = _threshold(method, threshold)
    if colors is None:
        keep = 0 if method == "classic" else _vesk.default_colors
    else:
        keep = _whole("colors", colors, 1, 256)
    raw, note = _vesk.palette(_image(image), method, keep,
                              _vesk.default_threshold if threshold is None else threshold,
                              _threads(threads), _workspace(workspace))
    if note:
        warnings.warn(_pythonic(note), FewerColorsWarning, stacklevel=2)
    raw = np.frombuffer(raw, np.uint8).reshape(-1, 4)
    rgb = np.ascontiguousarray(raw[:, 2::-1])
    return Palette(rgb, [ROLES[r] if r < len(ROLES) else int(r) for r in raw[:, 3]])


def reduce(image, colors=8, method=DEFAULT_METHOD, threshold=None, *, threads=None, out=None,
           inplace=False, workspace=None):
    """The image in ``colors`` flat colours of its own palette (1 to 256).

    The same as ``vesk reduce --colors N --method M`` and the step
    reduce:N,M. method: "fine" (default: exactly N colours when the image has
    them) or "classic" (with its merge threshold, default 110; may give fewer).
    Warns (FewerColorsWarning) when fewer colours come out than asked; raises
    ValueError when the classic method finds no colour common enough.
    """
    _method(method)
    threshold = _threshold(method, threshold)
    colors = _whole("colors", colors, 1, 256)
    word = f"reduce:{colors},{method}" + ("" if threshold is None else f",{threshold}")
    return _apply(image, [word], out, inplace, threads, workspace)


def replace(image, palette, roles=None, *, threads=None, out=None, inplace=False,
            workspace=None):
    """Every pixel onto the nearest colour of ``palette``.

    palette: an (n, 3) array of RGB (any integer dtype, 0 to 255), or a Palette.
    roles: n role names or numbers (ROLES); None: all "normal" (or the
    Palette's). Colours marked "to-background" are then folded into the one
    "background" colour, which must exist. A grey image takes grey colours only.
    """
    entries = _palette_entries(palette, roles)
    return _apply(image, [("replace", entries, "palette")], out, inplace, threads, workspace)


def despeckle(image, spot_factor=5, color_threshold=10, *, threads=None, out=None,
              inplace=False, workspace=None):
    """Small or near-coloured spots joined to their neighbours; notches filled.

    Meant for images of few colours, such as the output of reduce.
    spot_factor: 0 to 1000000 (0 turns the size rule off). color_threshold:
    Euclidean RGB distance from -1 (off) to 441 under which areas join.
    """
    spot_factor = _whole("spot_factor", spot_factor, 0, 1000000)
    color_threshold = _whole("color_threshold", color_threshold, -1, 441)
    word = f"despeckle:{spot_factor},{color_threshold}"
    return _apply(image, [word], out, inplace, threads, workspace)


def smooth(image, gradient_floor=100, *, threads=None, out=None, inplace=False,
           workspace=None):
    """Edge-preserving smoothing; higher gradient_floor (0 to 1000000) smooths more.

    The image must be at least 5 x 5 pixels.
    """
    gradient_floor = _whole("gradient_floor", gradient_floor, 0, 1000000)
    return _apply(image, [f"smooth:{gradient_floor}"], out, inplace, threads, workspace)


def _step_words(steps):
    if steps is None:
        return default_steps()
    if isinstance(steps, str):
        words = steps.split()
        return words if words else default_steps()
    result = []
    for step in steps:
        if isinstance(step, str):
            result.append(step)
            continue
        if not isinstance(step, (tuple, list)) or not step or not isinstance(step[0], str):
            raise TypeError(f"a step must be a string or a tuple (name, values...), not {step!r}")
        name, values = step[0], step[1:]
        if name == "replace":
            if len(values) == 1 and isinstance(values[0], str):
                result.append(f"replace:{values[0]}")
            elif 1 <= len(values) <= 2:
                roles = values[1] if len(values) == 2 else None
                result.append(("replace", _palette_entries(values[0], roles), "palette"))
            else:
                raise ValueError("expected ('replace', FILE) or ('replace', colors[, roles])")
            continue
        for v in values:
            _whole(f"a value of step {name!r}", v, -2**31, 2**31 - 1)
        result.append(name + (":" + ",".join(str(int(v)) for v in values) if values else ""))
    return result


def run(image, steps=None, *, threads=None, out=None, inplace=False, workspace=None):
    """Steps one after another, as ``vesk run`` does.

    steps: the tool's words, in one string or a list
    ("smooth:100 reduce:8 despeckle:5,10", ["reduce:16", "replace:pal.gpl"]),
    or tuples (("smooth", 100), ("reduce", 8), ("despeckle", 5, 10),
    ("replace", colors, roles), ("replace", "pal.gpl")), mixed as you like.
    None (or an empty string): the tool's default steps. Every step means
    what it means to the tool: the same defaults, ranges and palette files.
    """
    words = _step_words(steps)
    if not words:
        raise ValueError("no steps given")
    return _apply(image, words, out, inplace, threads, workspace)


def _decimal(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not low <= value <= high:  # NaN fails too
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return float(value)


def trace(image, steps=None, *, flat=False, cutout=False, turdsize=2, alphamax=1.0,
          opttolerance=0.2, format="svg", dxf_tolerance=0.1, threads=None):
    """The image made flat by steps, then traced into vectors: SVG (or DXF) text.

    As ``vesk trace``, to the byte: steps as for run (None: the default
    steps), or flat=True to trace the image as it is (at most 256 colours).
    Layers are stacked from the background up, each traced with the colours
    above it so that no gap opens between neighbours; cutout=True gives
    layers that do not overlap. turdsize drops specks of at most that many
    pixels, alphamax is potrace's corner threshold (0 polygons, 1.3334 no
    corners), opttolerance how far curves are joined (0 keeps every curve).
    format: "svg" or "dxf" (polylines within dxf_tolerance pixels of the
    curves). Needs a build with libpotrace (GPL-2+).
    """
    if not hasattr(_vesk, "trace"):
        raise RuntimeError("this vesk was built without tracing (libpotrace and Clipper were not found)")
    if flat and steps:
        raise ValueError("flat=True traces the image as it is, but steps were given")
    words = [] if flat else _step_words(steps)
    if not isinstance(format, str):
        raise TypeError(f"format must be a string, not {type(format).__name__}")
    return _vesk.trace(_image(image), words, bool(cutout), _whole("turdsize", turdsize, 0, 1000000),
                       _decimal("alphamax", alphamax, 0, 1.3334),
                       _decimal("opttolerance", opttolerance, 0, 1000), format,
                       _decimal("dxf_tolerance", dxf_tolerance, 0.001, 100), _threads(threads))
