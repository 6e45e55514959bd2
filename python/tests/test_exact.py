"""Every function equals the C library bit for bit, on the photos and on
generated images in every layout the package takes."""

import numpy as np
import pytest

import vesk
from conftest import blocks, load

# Calls as (name, package call, the same through the C exports on RGB).
ROLE = {"normal": 0, "background": 1, "to-background": 2}


def entries_of(colors, roles):
    return [(int(r) << 16) | (int(g) << 8) | int(b) | (ROLE[role] << 24)
            for (r, g, b), role in zip(colors, roles)]


def mapping_palette(image):
    # A palette of the image's own colours with background folding: entry 1
    # folds into entry 0.
    colors, roles = vesk.palette(image, colors=6, method="classic")
    roles = ["background", "to-background"] + ["normal"] * (len(roles) - 2)
    return colors, roles


CALLS = [
    ("reduce 8", lambda im, **k: vesk.reduce(im, **k), lambda c, rgb: c.reduce_fine(rgb, 8)),
    ("reduce 3", lambda im, **k: vesk.reduce(im, colors=3, **k),
     lambda c, rgb: c.reduce_fine(rgb, 3)),
    ("reduce 8 classic", lambda im, **k: vesk.reduce(im, method="classic", **k),
     lambda c, rgb: c.reduce(rgb, 8)),
    ("reduce 3 classic", lambda im, **k: vesk.reduce(im, 3, "classic", **k),
     lambda c, rgb: c.reduce(rgb, 3)),
    ("smooth 100", lambda im, **k: vesk.smooth(im, **k), lambda c, rgb: c.smooth(rgb, 100)),
    ("smooth 0", lambda im, **k: vesk.smooth(im, gradient_floor=0, **k),
     lambda c, rgb: c.smooth(rgb, 0)),
    ("despeckle 5,10", lambda im, **k: vesk.despeckle(im, **k),
     lambda c, rgb: c.despeckle(rgb, 5, 10)),
    ("despeckle 20,-1 of reduced",
     lambda im, **k: vesk.despeckle(vesk.reduce(im, 12, **k), 20, -1, **k),
     lambda c, rgb: c.despeckle(c.reduce_fine(rgb, 12), 20, -1)),
    ("replace", lambda im, **k: vesk.replace(im, *mapping_palette(im), **k),
     lambda c, rgb: c.replace(rgb, entries_of(*mapping_palette(rgb)))),
    ("run default", lambda im, **k: vesk.run(im, **k),
     lambda c, rgb: c.despeckle(c.reduce_fine(c.smooth(rgb, 100), 8), 5, 10)),
]


def layouts(rgb, seed):
    """The image in each layout, with the RGB content the library sees."""
    h, w, _ = rgb.shape
    rng = np.random.default_rng(seed)
    # No pixel fully transparent: those the tool's steps treat apart (below).
    alpha = rng.integers(1, 256, (h, w, 1), dtype=np.uint8)
    big = np.zeros((2 * h, 3 * w, 4), np.uint8)
    big[::2, ::3, :3] = rgb
    grey = rgb[..., 1]
    return {
        "rgb": (rgb, rgb),
        "rgba": (np.concatenate([rgb, alpha], axis=2), rgb),
        "grey": (grey, np.dstack([grey] * 3)),
        "strided view": (big[::2, ::3, :3], rgb),
        "fortran": (np.asfortranarray(rgb), rgb),
        "flipped bgr view": (np.ascontiguousarray(rgb[::-1, :, ::-1])[::-1, :, ::-1], rgb),
        "rgba fortran": (np.asfortranarray(np.concatenate([rgb, alpha], axis=2)), rgb),
    }


def expected_of(image, result_rgb):
    if image.ndim == 2:
        assert (result_rgb[..., 0] == result_rgb[..., 1]).all()
        assert (result_rgb[..., 1] == result_rgb[..., 2]).all()
        return result_rgb[..., 0]
    if image.shape[2] == 4:
        return np.concatenate([result_rgb, image[..., 3:]], axis=2)
    return result_rgb


# 13 wide: rows that end within the conversion's four-pixel steps.
GENERATED = [("blocks 97x61", lambda: blocks(61, 97, 1)), ("blocks 13x24", lambda: blocks(24, 13, 2)),
             ("coffee", lambda: load("coffee.png"))]


@pytest.mark.parametrize("source", GENERATED, ids=[g[0] for g in GENERATED])
@pytest.mark.parametrize("layout", list(layouts(np.zeros((2, 2, 3), np.uint8), 0)))
def test_every_call_in_every_layout(clib, source, layout):
    image, rgb = layouts(source[1](), 7)[layout]
    before = image.copy()
    for name, call, oracle in CALLS:
        got = call(image)
        assert got.shape == image.shape and got.dtype == np.uint8, name
        np.testing.assert_array_equal(got, expected_of(image, oracle(clib, rgb)), err_msg=name)
    np.testing.assert_array_equal(image, before)  # inputs are only read


@pytest.mark.parametrize("photo", ["astronaut.png", "chelsea.png", "rocket.jpg",
                                   "large/Path.jpg", "large/EveningGlow.jpg"])
def test_photos(clib, photo):
    rgb = load(photo)
    for name, call, oracle in CALLS:
        if "despeckle 5" in name and rgb.size > 3e6:
            continue  # spot removal on a raw 4 MP photo takes seconds; reduced is covered
        np.testing.assert_array_equal(call(rgb), oracle(clib, rgb), err_msg=name)


@pytest.mark.parametrize("layout", ["rgba", "grey"])
def test_large_layouts(clib, layout):
    # Above two megapixels the conversions run in bands on several threads
    # and the result is written into the working copy's own memory.
    image, rgb = layouts(load("large/Path.jpg")[:1100, :2000], 5)[layout]
    for method, oracle in (("classic", clib.reduce), ("fine", clib.reduce_fine)):
        np.testing.assert_array_equal(vesk.reduce(image, method=method),
                                      expected_of(image, oracle(rgb, 8)), err_msg=method)


@pytest.mark.parametrize("threshold", [110, 60, 0, 400])
@pytest.mark.parametrize("layout", ["rgb", "rgba", "grey", "strided view", "fortran"])
def test_palette_classic(clib, threshold, layout):
    image, rgb = layouts(load("chelsea.png"), 3)[layout]
    colors, roles = vesk.palette(image, method="classic", threshold=threshold)
    want = clib.palette(rgb, threshold)
    assert len(want) > 0
    assert colors.shape == (len(want), 3) and colors.dtype == np.uint8
    assert entries_of(colors, roles) == [int(e) for e in want]
    assert roles[0] == "background" and set(roles[1:]) <= {"normal"}
    cut, cut_roles = vesk.palette(image, colors=3, method="classic", threshold=threshold)
    np.testing.assert_array_equal(cut, colors[:3])
    assert cut_roles == roles[:3]


@pytest.mark.parametrize("colors", [None, 2, 5, 16, 256])
@pytest.mark.parametrize("layout", ["rgb", "rgba", "grey", "flipped bgr view", "fortran"])
def test_palette_fine(clib, colors, layout):
    image, rgb = layouts(load("coffee.png"), 3)[layout]
    got, roles = vesk.palette(image, colors=colors)
    want = clib.palette_fine(rgb, 8 if colors is None else colors)
    assert len(got) == len(want) == (8 if colors is None else colors)
    assert entries_of(got, roles) == [int(e) for e in want]


@pytest.mark.parametrize("method", ["fine", "classic"])
def test_palette_is_what_reduce_maps_onto(clib, method):
    rgb = load("coffee.png")
    colors, _ = vesk.palette(rgb, colors=5, method=method)
    flat = vesk.reduce(rgb, colors=5, method=method)
    assert {tuple(c) for c in flat.reshape(-1, 3)} <= {tuple(c) for c in colors}
    if method == "classic":
        np.testing.assert_array_equal(vesk.replace(rgb, colors), flat)
    else:
        # Fine maps each pixel onto its Euclidean-nearest entry, the first of
        # equally near ones (argmin's rule).
        pixels = rgb.reshape(-1, 1, 3).astype(np.int64)
        d = ((pixels - np.asarray(colors, np.int64).reshape(1, -1, 3)) ** 2).sum(axis=2)
        np.testing.assert_array_equal(np.asarray(colors)[d.argmin(axis=1)].reshape(flat.shape), flat)


def test_out_and_inplace(clib):
    rgba = np.concatenate([blocks(40, 50, 2), np.full((40, 50, 1), 77, np.uint8)], axis=2)
    want = vesk.smooth(rgba)
    out = np.zeros_like(rgba)
    assert vesk.smooth(rgba, out=out) is out
    np.testing.assert_array_equal(out, want)
    # Into a strided, Fortran-ordered out.
    fout = np.asfortranarray(np.zeros_like(rgba))
    vesk.smooth(rgba, out=fout)
    np.testing.assert_array_equal(fout, want)
    # In place on a view: only the view's pixels change.
    big = np.zeros((80, 50, 4), np.uint8)
    big[::2] = rgba
    view = big[::2]
    assert vesk.smooth(view, inplace=True) is view
    np.testing.assert_array_equal(big[::2], want)
    assert not big[1::2].any()
    # out overlapping the input with another layout: the input is read first.
    same = rgba.copy()
    vesk.smooth(same, out=same[::-1, ::-1][::-1, ::-1])
    np.testing.assert_array_equal(same, want)
    shifted = np.zeros((41, 50, 4), np.uint8)
    shifted[:40] = rgba
    vesk.smooth(shifted[:40], out=shifted[1:])
    np.testing.assert_array_equal(shifted[1:], want)


def test_run_steps_mean_the_tools(clib, tmp_path):
    rgb = blocks(64, 80, 5)
    by_calls = vesk.despeckle(vesk.reduce(vesk.smooth(rgb, 50), 6), 3, 20)
    for steps in ["smooth:50 reduce:6 despeckle:3,20",
                  ["smooth:50", "reduce:6", "despeckle:3,20"],
                  [("smooth", 50), ("reduce", 6), ("despeckle", 3, 20)],
                  ["smooth:50", ("reduce", 6), "despeckle:3,20"]]:
        np.testing.assert_array_equal(vesk.run(rgb, steps), by_calls)
    # Defaults of the words are the tool's: reduce is reduce:8, despeckle 5,10.
    np.testing.assert_array_equal(vesk.run(rgb, "reduce despeckle"),
                                  vesk.despeckle(vesk.reduce(rgb, 8), 5, 10))
    np.testing.assert_array_equal(vesk.run(rgb, "reduce:6,classic,60"),
                                  vesk.reduce(rgb, 6, "classic", threshold=60))
    np.testing.assert_array_equal(vesk.run(rgb, [("reduce", 6)]), vesk.reduce(rgb, 6, "fine"))
    assert vesk.default_steps() == ["smooth:100", "reduce:8", "despeckle:5,10"]
    # replace reads the tool's palette files, roles included.
    colors, _ = vesk.palette(rgb, colors=4, method="classic")
    lines = ["GIMP Palette"] + [f"{r} {g} {b}\t{role}" for (r, g, b), role in
                                zip(colors, ["background", "to-background", "normal", "normal"])]
    (tmp_path / "p.gpl").write_text("\n".join(lines) + "\n")
    roles = ["background", "to-background", "normal", "normal"]
    want = vesk.replace(rgb, colors, roles)
    np.testing.assert_array_equal(vesk.run(rgb, [f"replace:{tmp_path / 'p.gpl'}"]), want)
    np.testing.assert_array_equal(vesk.run(rgb, [("replace", str(tmp_path / "p.gpl"))]), want)
    np.testing.assert_array_equal(vesk.run(rgb, [("replace", colors, roles)]), want)
    np.testing.assert_array_equal(vesk.run(rgb, [("replace", vesk.Palette(colors, roles))]), want)
    # The folded colour is gone.
    assert not (want.reshape(-1, 3) == colors[1]).all(axis=1).any()


def test_version():
    assert isinstance(vesk.__version__, str) and vesk.__version__[0].isdigit()


def visible(rgba):
    # What a PNG of the result shows: colours under alpha 0 are not kept.
    out = rgba.copy()
    out[out[..., 3] == 0] = 0
    return out


TOOL_CALLS = [
    (["reduce", "--colors", "6"], lambda im: vesk.reduce(im, 6)),
    (["reduce", "--colors", "6", "--method", "classic"], lambda im: vesk.reduce(im, 6, "classic")),
    (["smooth", "--gradient-floor", "80"], lambda im: vesk.smooth(im, 80)),
    (["despeckle"], lambda im: vesk.despeckle(im)),
    (["run"], lambda im: vesk.run(im)),
    (["run", "smooth:50", "reduce:4,classic,60"], lambda im: vesk.run(im, "smooth:50 reduce:4,classic,60")),
]


@pytest.mark.parametrize("args,call", TOOL_CALLS, ids=[" ".join(a) for a, _ in TOOL_CALLS])
def test_transparent_pixels_as_the_tool(tool, tmp_path, args, call):
    # Fully transparent pixels take no part in palettes and are filled before
    # filters, in the package as in the tool; the rest of alpha passes through.
    from PIL import Image
    import subprocess
    rgb = load("chelsea.png")
    alpha = np.full(rgb.shape[:2], 255, np.uint8)
    alpha[:, :120] = 0              # a transparent band
    alpha[200:, 300:] = 90          # and a half-transparent corner
    rgba = np.dstack([rgb, alpha])
    Image.fromarray(rgba).save(tmp_path / "in.png")
    subprocess.run([str(tool), *args, str(tmp_path / "in.png"), str(tmp_path / "out.png")],
                   check=True, timeout=120)
    with Image.open(tmp_path / "out.png") as im:
        want = np.asarray(im.convert("RGBA"))
    got = call(rgba)
    np.testing.assert_array_equal(got[..., 3], alpha)
    np.testing.assert_array_equal(visible(got), visible(want))


def test_fewer_colours_warn():
    rgb = load("large/Path.jpg")
    with pytest.warns(vesk.FewerColorsWarning, match=r"2 colours of 8 asked.*method='fine'"):
        flat = vesk.reduce(rgb, method="classic")
    assert len(np.unique(flat.reshape(-1, 3), axis=0)) == 2
    with pytest.warns(vesk.FewerColorsWarning, match="2 colours of 6 asked"):
        assert len(vesk.palette(rgb, 6, "classic").roles) == 2
    with pytest.warns(vesk.FewerColorsWarning, match="no more distinct colours"):
        assert len(vesk.palette(np.zeros((8, 8, 3), np.uint8), 4).roles) == 1


@pytest.mark.parametrize("layout", ["rgb", "rgba fortran", "strided view"])
def test_thread_counts_give_the_same_bytes(clib, layout):
    # The conversion and the tool's steps split the image in bands, one per
    # thread; the C exports run on one.
    rgb = load("large/Path.jpg")[:900]
    image, _ = layouts(rgb, 11)[layout]
    for name, call, oracle in CALLS:
        if "despeckle 5" in name:
            continue  # spot removal on the raw photo takes seconds; reduced is covered
        want = expected_of(image, oracle(clib, rgb))
        for threads in (1, 3, None):
            got = call(image, threads=threads)
            np.testing.assert_array_equal(got, want, err_msg=f"{name}, {threads} threads")
    for threads in (1, 3, None):
        out = np.asfortranarray(np.zeros_like(image))
        vesk.reduce(image, threads=threads, out=out)
        np.testing.assert_array_equal(out, expected_of(image, clib.reduce_fine(rgb, 8)))
        colors, _ = vesk.palette(image, 12, threads=threads)
        np.testing.assert_array_equal(colors, vesk.palette(rgb, 12, threads=1).colors)


def test_array_likes_are_taken():
    # Anything numpy.asarray takes: a Pillow image, nested lists.
    from PIL import Image
    rgb = load("chelsea.png")
    np.testing.assert_array_equal(vesk.smooth(Image.fromarray(rgb)), vesk.smooth(rgb))
    grey = [[0, 50, 100, 150, 200, 250]] * 6
    np.testing.assert_array_equal(vesk.palette(np.asarray(grey, np.uint8), 3).colors,
                                  vesk.palette(memoryview(np.asarray(grey, np.uint8)), 3).colors)


def test_a_workspace_gives_the_same_bytes():
    # One workspace through images of other sizes and kinds, in and out of
    # order: each result as without it (alpha, grey and size follow the image).
    ws = vesk.Workspace()
    assert ws.nbytes == 0 and not ws.in_use
    big = load("coffee.png")
    rgba = np.dstack([big, np.full(big.shape[:2], 255, np.uint8)])
    rgba[:50, :80, 3] = 0  # transparent pixels: left out of the palette
    cases = [(big, "smooth:100 reduce:8"), (rgba, "reduce:6"), (big[:40, :50, 1], "reduce:4"),
             (blocks(61, 97, 1), "despeckle:5,10"), (rgba[::2], "smooth:60 reduce:5,classic"),
             (big, "smooth:100 reduce:8")]
    for image, steps in cases:
        np.testing.assert_array_equal(vesk.run(image, steps, workspace=ws), vesk.run(image, steps))
        np.testing.assert_array_equal(vesk.palette(image, 5, workspace=ws).colors,
                                      vesk.palette(image, 5).colors)
    assert ws.nbytes >= big.shape[0] * big.shape[1] * 4
    with pytest.raises(TypeError, match="vesk.Workspace"):
        vesk.smooth(big, workspace=object())
