"""Fixtures of the vesk package's tests: the library itself through ctypes
(the oracle every function is compared with), the photos and generated
images in every layout the package takes."""

import ctypes
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VESK_BUILD_DIR", ROOT / "build"))
PHOTOS = ROOT / "examples" / "photos"


def oriented_jpeg(path):
    """coffee.png as a phone would store it upright: a JPEG whose EXIF
    orientation (6) asks for a quarter turn clockwise."""
    from PIL import Image
    with Image.open(PHOTOS / "coffee.png") as im:
        exif = Image.Exif()
        exif[0x0112] = 6
        im.convert("RGB").save(path, quality=95, exif=exif)
    return path


class Library:
    """The C exports on rows of 0x00RRGGBB words, as a C host calls them."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        i32, u8, ptr = ctypes.c_int32, ctypes.c_uint8, ctypes.c_void_p
        self.lib.vesk_colorReplaceFBm.argtypes = [ptr, i32, ptr, i32]
        self.lib.vesk_palleteCreateBm.argtypes = [ptr, i32, ptr, i32, i32]
        self.lib.vesk_reduceColorsBm.argtypes = [ptr, i32, i32, ctypes.POINTER(i32)]
        self.lib.vesk_dellSmallSpotsBm.argtypes = [ptr, i32, i32, i32, i32]
        self.lib.vesk_filterSEP2Bm.argtypes = [ptr, i32, i32, i32, i32]
        self.lib.vesk_paletteFineBm.argtypes = [ptr, i32, ptr, i32, i32]
        self.lib.vesk_reduceFineBm.argtypes = [ptr, i32, i32, i32]
        self.lib.vesk_paletteFineBm.restype = i32
        self.lib.vesk_reduceFineBm.restype = i32
        for f in ("vesk_colorReplaceFBm", "vesk_palleteCreateBm", "vesk_reduceColorsBm",
                  "vesk_dellSmallSpotsBm", "vesk_filterSEP2Bm"):
            getattr(self.lib, f).restype = u8

    @staticmethod
    def words(rgb):
        rgb = np.asarray(rgb, np.uint32)
        if rgb.ndim == 2:
            rgb = np.dstack([rgb] * 3)
        return np.ascontiguousarray((rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2])

    @staticmethod
    def rgb(words):
        return np.dstack([(words >> 16) & 255, (words >> 8) & 255, words & 255]).astype(np.uint8)

    def palette(self, rgb, threshold=110):
        w = self.words(rgb)
        entries = np.zeros(256, np.uint32)
        n = self.lib.vesk_palleteCreateBm(entries.ctypes.data, threshold, w.ctypes.data,
                                          w.shape[1], w.shape[0])
        return entries[:n]

    def palette_fine(self, rgb, colors):
        w = self.words(rgb)
        entries = np.zeros(256, np.uint32)
        n = self.lib.vesk_paletteFineBm(entries.ctypes.data, colors, w.ctypes.data,
                                        w.shape[1], w.shape[0])
        return entries[:n]

    def reduce_fine(self, rgb, colors):
        w = self.words(rgb)
        assert self.lib.vesk_reduceFineBm(w.ctypes.data, w.shape[1], w.shape[0], colors) > 0
        return self.rgb(w)

    def reduce(self, rgb, colors):
        w = self.words(rgb)
        count = ctypes.c_int32(colors)
        assert self.lib.vesk_reduceColorsBm(w.ctypes.data, w.shape[1], w.shape[0],
                                            ctypes.byref(count)) == 1
        return self.rgb(w)

    def replace(self, rgb, entries):
        w = self.words(rgb)
        e = np.ascontiguousarray(entries, np.uint32)
        assert self.lib.vesk_colorReplaceFBm(w.ctypes.data, w.size, e.ctypes.data, e.size) == 1
        return self.rgb(w)

    def despeckle(self, rgb, spot_factor, color_threshold):
        w = self.words(rgb)
        assert self.lib.vesk_dellSmallSpotsBm(w.ctypes.data, w.shape[1], w.shape[0],
                                              spot_factor, color_threshold) == 1
        return self.rgb(w)

    def smooth(self, rgb, gradient_floor):
        w = self.words(rgb)
        assert self.lib.vesk_filterSEP2Bm(w.ctypes.data, w.shape[1], w.shape[0], 0,
                                          gradient_floor) == 1
        return self.rgb(w)


@pytest.fixture(scope="session")
def clib():
    return Library(os.environ.get("VESK_LIBRARY", BUILD / "libvesk.so"))


@pytest.fixture(scope="session")
def tool():
    path = pathlib.Path(os.environ.get("VESK_TOOL", BUILD / "tools" / "vesk"))
    if not path.exists():
        pytest.skip(f"the vesk tool is not built ({path})")
    return path


def load(name):
    from PIL import Image
    with Image.open(PHOTOS / name) as im:
        return np.asarray(im.convert("RGB"))


def blocks(height, width, seed):
    """A few flat colours in blocks with sprinkled noise: an image that
    reduction, spot removal and smoothing all have work on."""
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 256, (height // 8 + 1, width // 8 + 1, 3), dtype=np.uint8)
    image = np.repeat(np.repeat(base, 8, 0), 8, 1)[:height, :width].copy()
    noise = rng.random((height, width)) < 0.05
    image[noise] = rng.integers(0, 256, (int(noise.sum()), 3), dtype=np.uint8)
    return image
