#!/usr/bin/env python3
"""What the Python package costs over the C call: vesk.reduce on a 12 MP
photo (a 4000 x 3000 crop of the 2 x 2 mosaic of the large photos) against
vesk_reduceColorsBm / vesk_reduceFineBm on a ready buffer of the library's
pixels, in one run, repetitions in random order, medians.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_overhead.py [--repetitions 7]

The Python call includes everything a user pays: the conversion from the
(h, w, 3) RGB array to the library's layout and back, the new output array,
argument checks. The C call is timed alone (its input copy is not timed).
The overhead proper is vesk.reduce(threads=1) against the export, both on
one thread; next with out= and workspace= (the result array and the
working copy's memory kept from call to call, as a loop over many images
would); then the default, every core, against the same single-threaded
export (what a user gets, not an overhead), plain and with both kept.
"""

import argparse
import ctypes
import os
import pathlib
import random
import statistics
import time

import numpy as np
from PIL import Image

import vesk

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("VESK_BUILD_DIR", ROOT / "build"))
ORDER = ["EveningGlow", "OneStandsOut", "FallenLeaf", "Path"]


def mosaic_12mp():
    tiles = [np.asarray(Image.open(ROOT / "examples/photos/large" / f"{n}.jpg").convert("RGB"))
             for n in ORDER]
    top = np.concatenate(tiles[:2], axis=1)
    bottom = np.concatenate(tiles[2:], axis=1)
    return np.ascontiguousarray(np.concatenate([top, bottom], axis=0)[:3000, :4000])


def words_of(rgb):
    rgb = rgb.astype(np.uint32)
    return np.ascontiguousarray((rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--library", default=str(BUILD / "libvesk.so"))
    args = parser.parse_args()

    lib = ctypes.CDLL(args.library)
    i32, ptr = ctypes.c_int32, ctypes.c_void_p
    lib.vesk_reduceColorsBm.argtypes = [ptr, i32, i32, ctypes.POINTER(i32)]
    lib.vesk_reduceColorsBm.restype = ctypes.c_uint8
    lib.vesk_reduceFineBm.argtypes = [ptr, i32, i32, i32]
    lib.vesk_reduceFineBm.restype = i32

    image = mosaic_12mp()
    h, w, _ = image.shape
    ready = words_of(image)
    scratch = np.empty_like(ready)
    count = ctypes.c_int32(8)

    def c_classic():
        np.copyto(scratch, ready)
        start = time.perf_counter()
        assert lib.vesk_reduceColorsBm(scratch.ctypes.data, w, h, ctypes.byref(count)) == 1
        return time.perf_counter() - start

    def c_fine():
        np.copyto(scratch, ready)
        start = time.perf_counter()
        assert lib.vesk_reduceFineBm(scratch.ctypes.data, w, h, 8) > 0
        return time.perf_counter() - start

    def timed(call):
        def run():
            start = time.perf_counter()
            call()
            return time.perf_counter() - start
        return run

    import warnings
    warnings.simplefilter("ignore", vesk.FewerColorsWarning)
    # The same pixels from both, checked once.
    flat = vesk.reduce(image, method="classic")
    c_classic()
    assert np.array_equal(words_of(flat), scratch & 0xFFFFFF)
    flat = vesk.reduce(image)
    c_fine()
    assert np.array_equal(words_of(flat), scratch & 0xFFFFFF)

    # What a loop over many images keeps from call to call: the result
    # array and the working copy's memory.
    reused = np.zeros_like(image)
    ws = vesk.Workspace()
    jobs = {}
    for method, c_call in (("classic", c_classic), ("fine", c_fine)):
        jobs[(method, "C")] = c_call
        jobs[(method, "one")] = timed(lambda m=method: vesk.reduce(image, method=m, threads=1))
        jobs[(method, "one kept")] = timed(
            lambda m=method: vesk.reduce(image, method=m, threads=1, out=reused, workspace=ws))
        jobs[(method, "all")] = timed(lambda m=method: vesk.reduce(image, method=m))
        jobs[(method, "all kept")] = timed(
            lambda m=method: vesk.reduce(image, method=m, out=reused, workspace=ws))
    times = {k: [] for k in jobs}
    plan = [k for k in jobs for _ in range(args.repetitions)]
    random.Random(19).shuffle(plan)
    for k in jobs:
        jobs[k]()  # warm
    for k in plan:
        times[k].append(jobs[k]())
    print(f"12 MP photo ({w} x {h}), {args.repetitions} repetitions in random order, medians, "
          f"{os.cpu_count()} cores")
    print("| method | C export, 1 thread s | threads=1 s | / C | threads=1, out= and workspace= s "
          "| / C | all cores s | / C | all cores, out= and workspace= s | / C |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for method in ("classic", "fine"):
        c = statistics.median(times[(method, "C")])
        row = [f"{c:.3f}"]
        for kind in ("one", "one kept", "all", "all kept"):
            t = statistics.median(times[(method, kind)])
            row += [f"{t:.3f}", f"{t / c:.2f}"]
        print(f"| {method} | " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
