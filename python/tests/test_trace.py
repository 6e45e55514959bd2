"""vesk.trace: the text of `vesk trace`, to the byte, and its refusals."""
import subprocess

import pytest

import vesk
from conftest import PHOTOS, load

pytestmark = pytest.mark.skipif(not hasattr(vesk._vesk, "trace"), reason="built without tracing")


@pytest.mark.parametrize("options, kwargs", [
    ([], {}),
    (["--cutout", "--format", "dxf", "reduce:4"], {"cutout": True, "format": "dxf", "steps": "reduce:4"}),
    (["--turdsize", "10", "--alphamax", "0", "smooth:50", "reduce:6"],
     {"turdsize": 10, "alphamax": 0, "steps": ["smooth:50", ("reduce", 6)]}),
])
def test_trace_is_the_commands_text(tool, tmp_path, options, kwargs):
    out = tmp_path / "out.svg"
    subprocess.run([str(tool), "trace", "-q", str(PHOTOS / "coffee.png"), str(out), *options], check=True)
    assert vesk.trace(load("coffee.png"), **kwargs) == out.read_text()


def test_flat_traces_the_image_as_it_is():
    flat = vesk.run(load("chelsea.png"))
    assert vesk.trace(flat, flat=True) == vesk.trace(load("chelsea.png"))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"flat": True}, ValueError, "more than 256 colours"),
    ({"flat": True, "steps": "reduce:4"}, ValueError, "flat=True"),
    ({"format": "pdf"}, ValueError, "svg or dxf"),
    ({"alphamax": 2}, ValueError, "alphamax"),
    ({"turdsize": 1.5}, TypeError, "turdsize"),
    ({"steps": "blur:3"}, ValueError, "unknown step"),
])
def test_refusals(kwargs, error, message):
    image = load("coffee.png")
    before = image.copy()
    with pytest.raises(error, match=message):
        vesk.trace(image, **kwargs)
    assert (image == before).all()
