"""examples/dask_batch.py on a LocalCluster: its PNGs hold the pixels the
vesk tool writes for the same photos and steps."""

import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import PHOTOS, ROOT, oriented_jpeg

pytest.importorskip("dask.distributed")


def pixels(path):
    # The tool writes no colour for fully transparent pixels (they are black),
    # so only the colours that can be seen are compared.
    with Image.open(path) as im:
        rgba = np.asarray(im.convert("RGBA")).copy()
    rgba[rgba[..., 3] == 0, :3] = 0
    return rgba


@pytest.mark.parametrize("steps", [None, "reduce:5 despeckle:8,20"])
def test_dask_batch_equals_the_tool(tool, tmp_path, steps):
    photos = tmp_path / "photos"
    photos.mkdir()
    for name in ["coffee.png", "rocket.jpg", "large/OneStandsOut.jpg"]:
        shutil.copy(PHOTOS / name, photos)
    # A photo with alpha: alpha passes through both unchanged.
    with Image.open(PHOTOS / "chelsea.png") as im:
        rgba = np.asarray(im.convert("RGBA")).copy()
    rgba[..., 3] = np.arange(rgba.shape[1], dtype=np.uint8)[None, :]
    Image.fromarray(rgba).save(photos / "chelsea-alpha.png")
    oriented_jpeg(photos / "oriented.jpg")  # turned by its EXIF orientation in both

    extra = [] if steps is None else ["--steps", steps]
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "dask_batch.py"),
                           str(photos), str(tmp_path / "dask"), "--workers", "2", *extra],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    words = [] if steps is None else steps.split()
    subprocess.run([str(tool), "run", "-o", str(tmp_path / "tool"), *sorted(photos.iterdir()),
                    *words], check=True, timeout=300)

    names = sorted(p.name for p in (tmp_path / "tool").iterdir())
    assert names == sorted(p.stem + ".png" for p in photos.iterdir())
    assert sorted(p.name for p in (tmp_path / "dask").iterdir()) == names
    for name in names:
        np.testing.assert_array_equal(pixels(tmp_path / "dask" / name),
                                      pixels(tmp_path / "tool" / name), err_msg=name)
    np.testing.assert_array_equal(pixels(tmp_path / "dask" / "chelsea-alpha.png")[..., 3],
                                  rgba[..., 3])
