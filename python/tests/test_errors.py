"""Every error raises the stated exception with a message that says what is
wrong, and leaves the input (and out) as they were."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import vesk
from conftest import blocks

IMAGE = blocks(24, 30, 4)
GREY = IMAGE[..., 0].copy()
NOISE = np.random.default_rng(1).integers(0, 256, (800, 800, 3), dtype=np.uint8)
PAL = np.array([[0, 0, 0], [255, 255, 255], [200, 30, 30]], np.uint8)

# (what, call on the image im, exception, words of the message)
CASES = [
    ("float image", lambda im: vesk.reduce(im.astype(np.float32)), TypeError, "uint8"),
    ("int16 image", lambda im: vesk.smooth(im.astype(np.int16)), TypeError, "uint8"),
    ("bool image", lambda im: vesk.palette(im > 0), TypeError, "uint8"),
    ("no image", lambda im: vesk.despeckle(None), TypeError, "None"),
    ("two channels", lambda im: vesk.reduce(im[..., :2]), ValueError, "shape"),
    ("five channels", lambda im: vesk.replace(np.dstack([im, im[..., :2]]), PAL), ValueError,
     "shape"),
    ("one dimension", lambda im: vesk.smooth(im[0, :, 0]), ValueError, "shape"),
    ("four dimensions", lambda im: vesk.run(im[None]), ValueError, "shape"),
    ("empty", lambda im: vesk.reduce(im[:0]), ValueError, "empty"),
    ("colors 0", lambda im: vesk.reduce(im, 0), ValueError, "colors must be from 1 to 256"),
    ("colors 257", lambda im: vesk.palette(im, colors=257), ValueError, "from 1 to 256"),
    ("colors text", lambda im: vesk.reduce(im, "8"), TypeError, "integer"),
    ("colors float", lambda im: vesk.reduce(im, 8.0), TypeError, "integer"),
    ("colors bool", lambda im: vesk.reduce(im, True), TypeError, "integer"),
    ("threshold", lambda im: vesk.palette(im, method="classic", threshold=-1), ValueError,
     "threshold must be from 0"),
    ("threshold of fine", lambda im: vesk.reduce(im, threshold=100), ValueError,
     "method='classic'"),
    ("method unknown", lambda im: vesk.reduce(im, method="best"), ValueError, "method"),
    ("method unknown in a step", lambda im: vesk.run(im, "reduce:8,best"), ValueError,
     "reduce:N"),
    ("method type", lambda im: vesk.palette(im, method=1), TypeError, "method"),
    ("threads 0", lambda im: vesk.smooth(im, threads=0), ValueError, "threads"),
    ("spot factor", lambda im: vesk.despeckle(im, -1), ValueError, "spot_factor"),
    ("colour threshold", lambda im: vesk.despeckle(im, 5, 442), ValueError, "color_threshold"),
    ("gradient floor", lambda im: vesk.smooth(im, -5), ValueError, "gradient_floor"),
    ("too small to smooth", lambda im: vesk.smooth(im[:4]), ValueError, "at least 5 x 5"),
    ("no dominant colour", lambda im: vesk.reduce(NOISE, method="classic"), ValueError,
     "common enough"),
    ("no dominant colour, palette", lambda im: vesk.palette(NOISE, method="classic",
                                                            threshold=0), ValueError,
     "common enough"),
    ("no dominant colour, run", lambda im: vesk.run(NOISE, "smooth reduce:8,classic"),
     ValueError, "common enough"),
    ("all transparent", lambda im: vesk.reduce(np.zeros((9, 9, 4), np.uint8)), ValueError,
     "fully transparent"),
    ("palette shape", lambda im: vesk.replace(im, np.zeros((3, 4), np.uint8)), ValueError,
     "(n, 3)"),
    ("palette empty", lambda im: vesk.replace(im, np.zeros((0, 3), np.uint8)), ValueError,
     "n >= 1"),
    ("palette float", lambda im: vesk.replace(im, PAL / 2), TypeError, "integers"),
    ("palette range", lambda im: vesk.replace(im, [[0, 0, 256]]), ValueError, "0 to 255"),
    ("roles count", lambda im: vesk.replace(im, PAL, ["normal"]), ValueError, "1 roles for 3"),
    ("role unknown", lambda im: vesk.replace(im, PAL, ["normal", "fg", "normal"]), ValueError,
     "unknown role"),
    ("to-background alone", lambda im: vesk.replace(im, PAL, [0, 2, 0]), ValueError,
     "exactly one background"),
    ("grey onto colours", lambda im: vesk.replace(GREY, PAL), ValueError, "grey"),
    ("step unknown", lambda im: vesk.run(im, "blur:3"), ValueError, "unknown step"),
    ("step value", lambda im: vesk.run(im, ["reduce:0"]), ValueError, "1 to 256"),
    ("step text value", lambda im: vesk.run(im, "despeckle:5,x"), ValueError, "despeckle:F,D"),
    ("step tuple value", lambda im: vesk.run(im, [("smooth", 2.5)]), TypeError, "integer"),
    ("step tuple range", lambda im: vesk.run(im, [("despeckle", 5, 500)]), ValueError, "441"),
    ("step of no kind", lambda im: vesk.run(im, [7]), TypeError, "a step must be"),
    ("no steps", lambda im: vesk.run(im, []), ValueError, "no steps"),
    ("palette file missing", lambda im: vesk.run(im, "replace:/nonexistent/p.gpl"), ValueError,
     "/nonexistent/p.gpl"),
    ("step after a bad step", lambda im: vesk.run(im, "reduce:8 smooth:-1"), ValueError,
     "smooth:G"),
    ("out not an array", lambda im: vesk.reduce(im, out=[]), TypeError, "numpy array"),
    ("out shape", lambda im: vesk.reduce(im, out=np.zeros((24, 30, 4), np.uint8)), ValueError,
     "shape of the image"),
    ("out dtype", lambda im: vesk.reduce(im, out=np.zeros(im.shape, np.float64)), TypeError,
     "uint8"),
    ("out read-only", lambda im: vesk.smooth(im, out=np.broadcast_to(np.uint8(0), im.shape)),
     ValueError, "not writeable"),
    ("out and inplace", lambda im: vesk.smooth(im, out=im.copy(), inplace=True), ValueError,
     "not both"),
    ("inplace on a list", lambda im: vesk.smooth(im.tolist(), inplace=True), ValueError,
     "writeable numpy array"),
]


@pytest.mark.parametrize("what,call,error,words", CASES, ids=[c[0] for c in CASES])
def test_error_leaves_input_unchanged(what, call, error, words):
    image = IMAGE.copy()
    with pytest.raises(error) as raised:
        call(image)
    assert words in str(raised.value)
    np.testing.assert_array_equal(image, IMAGE)


def test_failing_inplace_and_out_write_nothing():
    for kwargs in ({"inplace": True}, {"out": np.full(IMAGE.shape, 9, np.uint8)}):
        image = IMAGE.copy()
        with pytest.raises(ValueError):
            vesk.run(image, "smooth:100 reduce:8 replace:/nonexistent.gpl", **kwargs)
        np.testing.assert_array_equal(image, IMAGE)
        small = IMAGE[:4].copy()
        out = kwargs.get("out")
        with pytest.raises(ValueError):  # fails in the last step, after the others ran
            vesk.run(small, "reduce:8 smooth:100", **({"inplace": True} if out is None else
                                                       {"out": out[:4]}))
        np.testing.assert_array_equal(small, IMAGE[:4])
        if out is not None:
            assert (out == 9).all()


SWEEP = r"""
import resource, sys, numpy as np, vesk
sys.path.insert(0, sys.argv[1])
from conftest import load
image = load("large/Path.jpg")[:400, :500].copy()
colors = vesk.palette(image, colors=6, threads=1).colors
# On one thread: a thread's stack and malloc arena would blur the limit (the
# library's own sweeps cover failures in threads).
calls = {"reduce": lambda **k: vesk.reduce(image, threads=1, **k),
         "smooth": lambda **k: vesk.smooth(image, threads=1, **k),
         "despeckle": lambda **k: vesk.despeckle(image, threads=1, **k),
         "replace": lambda **k: vesk.replace(image, colors, threads=1, **k),
         "run": lambda **k: vesk.run(image, threads=1, **k),
         "palette": lambda **k: vesk.palette(image, threads=1).colors}
def vm():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
before = image.copy()
for name, call in calls.items():
    want = call()
    seen = set()
    for extra in range(0, 2048):
        kwargs = {} if name == "palette" else {"out": np.full(image.shape, 3, np.uint8)}
        got = None
        resource.setrlimit(resource.RLIMIT_AS, (vm() + extra * 2**15, hard))
        try:
            got = call(**kwargs)
        except MemoryError as e:
            failure = str(e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        if got is not None:
            seen.add("ok" if np.array_equal(got, want) else "WRONG")
            break  # more memory only succeeds again
        else:
            seen.add("library" if "out of memory in" in failure else "copy")
            assert not kwargs or (kwargs["out"] == 3).all(), name
        assert np.array_equal(image, before), name
    print(name, " ".join(sorted(seen)))
"""


def test_memory_error_sweep(tmp_path):
    # Address space limited a little more each time: every call either gives
    # the right result or raises MemoryError with image and out untouched.
    # Large blocks are mapped and unmapped at once, so the limit is exact.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    here = pathlib.Path(__file__).parent
    done = subprocess.run([sys.executable, "-c", SWEEP, str(here)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    for name, outcomes in seen.items():
        assert "WRONG" not in outcomes and "ok" in outcomes and "copy" in outcomes, (name, outcomes)
    # Memory running out inside the library, not only in the package.
    for name in ("reduce", "smooth", "despeckle", "run", "palette"):
        assert "library" in seen[name], (name, seen[name])
