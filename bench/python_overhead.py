#!/usr/bin/env python3
"""What the Python package costs over the C call: vesk.reduce on a 12 MP
photo (a 4000 x 3000 crop of the 2 x 2 mosaic of the large photos, at their
own resolution) against the library on a ready buffer of its pixels, at the
same thread count, in one run, repetitions in random order, medians.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_overhead.py [--repetitions 9]

One thread: vesk.reduce(threads=1) against the C exports vesk_reduceColorsBm
and vesk_reduceFineBm. Every core: vesk.reduce() against the threaded C++
calls of libvesk.so that do the same work (vesk::reduceColorsBm; for the
fine method vesk::paletteFineBm, then vesk::mapFineBm), found by name in the
library's dynamic symbols (nm). The Python call includes everything a user
pays: argument checks, the conversion from the (h, w, 3) RGB array to the
library's layout and back, the working copy, the new result array (and its
release, as the call's value is dropped). The C call is timed alone (its
input copy is not timed). "kept" passes out= and workspace= (the result
array and the working copy's memory kept from call to call, as a loop over
many images would).
"""

import argparse
import ctypes
import os
import pathlib
import random
import statistics
import subprocess
import time
import warnings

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


def cxx_function(lib, path, name):
    """vesk::name of the library (C++ names carry their argument types)."""
    prefix = f"_ZN4vesk{len(name)}{name}E"
    try:
        listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                                 text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit(f"cannot list the symbols of {path} with nm: {e}")
    symbols = [line.split()[-1] for line in listing.splitlines() if line.split()[-1:] and
               line.split()[-1].startswith(prefix)]
    if len(symbols) != 1:
        raise SystemExit(f"vesk::{name} not found once in {path}: {symbols}")
    return getattr(lib, symbols[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--library", default=str(BUILD / "libvesk.so"))
    args = parser.parse_args()

    lib = ctypes.CDLL(args.library)
    i32, ptr = ctypes.c_int32, ctypes.c_void_p
    lib.vesk_reduceColorsBm.argtypes = [ptr, i32, i32, ctypes.POINTER(i32)]
    lib.vesk_reduceColorsBm.restype = ctypes.c_uint8
    lib.vesk_reduceFineBm.argtypes = [ptr, i32, i32, i32]
    lib.vesk_reduceFineBm.restype = i32
    lib.vesk_paletteFineBm.argtypes = [ptr, i32, ptr, i32, i32]
    lib.vesk_paletteFineBm.restype = i32
    reduce_threaded = cxx_function(lib, args.library, "reduceColorsBm")
    reduce_threaded.argtypes = [ptr, i32, i32, ctypes.POINTER(i32), ctypes.c_int]
    reduce_threaded.restype = ctypes.c_uint8
    palette_threaded = cxx_function(lib, args.library, "paletteFineBm")
    palette_threaded.argtypes = [ptr, i32, ptr, i32, i32, ctypes.c_int]
    palette_threaded.restype = i32
    map_threaded = cxx_function(lib, args.library, "mapFineBm")
    map_threaded.argtypes = [ptr, i32, ptr, i32, ctypes.c_int]
    map_threaded.restype = ctypes.c_uint8

    image = mosaic_12mp()
    h, w, _ = image.shape
    ready = words_of(image)
    scratch = np.empty_like(ready)
    palette = np.zeros(256, np.uint32)
    count = ctypes.c_int32(8)

    def c_call(method, threads):
        if method == "classic" and threads == 1:
            def work():
                assert lib.vesk_reduceColorsBm(scratch.ctypes.data, w, h, ctypes.byref(count)) == 1
        elif method == "classic":
            def work():
                assert reduce_threaded(scratch.ctypes.data, w, h, ctypes.byref(count), 0) == 1
        elif threads == 1:
            def work():
                assert lib.vesk_reduceFineBm(scratch.ctypes.data, w, h, 8) > 0
        else:
            def work():
                n = palette_threaded(palette.ctypes.data, 8, scratch.ctypes.data, w, h, 0)
                assert n > 0 and map_threaded(scratch.ctypes.data, w * h, palette.ctypes.data, n, 0) == 1

        def run():
            np.copyto(scratch, ready)
            start = time.perf_counter()
            work()
            return time.perf_counter() - start
        return run

    def timed(call):
        def run():
            start = time.perf_counter()
            call()  # the result is dropped (and freed) inside the timing
            return time.perf_counter() - start
        return run

    warnings.simplefilter("ignore", vesk.FewerColorsWarning)
    reused = np.zeros_like(image)
    ws = vesk.Workspace()
    jobs = {}
    for method in ("classic", "fine"):
        for threads in (1, None):
            # The same pixels from both, checked once.
            c = c_call(method, threads or 0)
            c()
            flat = vesk.reduce(image, method=method, threads=threads)
            assert np.array_equal(words_of(flat), scratch & 0xFFFFFF), (method, threads)
            jobs[(method, threads, "C")] = c
            jobs[(method, threads, "plain")] = timed(
                lambda m=method, t=threads: vesk.reduce(image, method=m, threads=t))
            jobs[(method, threads, "kept")] = timed(
                lambda m=method, t=threads: vesk.reduce(image, method=m, threads=t, out=reused,
                                                        workspace=ws))
    times = {k: [] for k in jobs}
    plan = [k for k in jobs for _ in range(args.repetitions)]
    random.Random(19).shuffle(plan)
    for k in jobs:
        jobs[k]()  # warm
    for k in plan:
        times[k].append(jobs[k]())
    print(f"12 MP photo ({w} x {h}), {args.repetitions} repetitions in random order, medians, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    print("| method | threads | C s | vesk.reduce s | / C | kept: out= and workspace= s | / C |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for method in ("classic", "fine"):
        for threads in (1, None):
            c = statistics.median(times[(method, threads, "C")])
            row = [f"{c:.3f}"]
            for kind in ("plain", "kept"):
                t = statistics.median(times[(method, threads, kind)])
                row += [f"{t:.3f}", f"{t / c:.2f}"]
            label = "1" if threads == 1 else f"all ({os.cpu_count()})"
            print(f"| {method} | {label} | " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
