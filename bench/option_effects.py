#!/usr/bin/python3
"""What each option value of the vesk tool does in practice, measured on the
four large example photos (2560 x 1600) through the real binary. The help
texts quote these figures.

Usage: /usr/bin/python3 bench/option_effects.py [path/to/vesk]
(needs python3-numpy, python3-pil and python3-scipy)
"""
import argparse
import os
import sys
import subprocess
import tempfile

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
_parser.add_argument("vesk", nargs="?", default=os.path.join(ROOT, "build", "tools", "vesk"),
                     help="the vesk binary (default: build/tools/vesk)")
VESK = _parser.parse_args().vesk
PHOTOS = [os.path.join(ROOT, "examples", "photos", "large", n)
          for n in ("EveningGlow.jpg", "OneStandsOut.jpg", "FallenLeaf.jpg", "Path.jpg")]


def vesk(*args):
    subprocess.run([VESK, *args, "-q"], check=True)


def pixels(path):
    return np.asarray(Image.open(path).convert("RGB"), dtype=np.int32)


def regions(rgb):
    """4-connected areas of one colour."""
    from scipy import ndimage  # python3-scipy, only for region counts
    key = rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2]
    total = 0
    for value in np.unique(key):
        total += ndimage.label(key == value)[1]
    return total


def main():
    tmp = tempfile.mkdtemp(prefix="vesk-effects-")
    out = lambda name: os.path.join(tmp, name)
    rows = []
    for photo in PHOTOS:
        stem = os.path.splitext(os.path.basename(photo))[0]
        src = pixels(photo)
        n = src.shape[0] * src.shape[1]
        r = {"photo": stem, "pixels": n}
        # --colors: mean colour error (sum of |dR|+|dG|+|dB| per pixel).
        for method in ("fine", "classic"):
            for c in (2, 4, 8, 16, 32):
                vesk("reduce", photo, out("r.png"), "--colors", str(c), "--method", method)
                reduced = pixels(out("r.png"))
                r[f"{method} colors {c} error"] = np.abs(reduced - src).sum(axis=2).mean()
                r[f"{method} colors {c} kept"] = len(np.unique(reduced.reshape(-1, 3), axis=0))
        # palette --threshold: entries found.
        for t in (0, 50, 110, 200, 400):
            # No colour common enough (threshold 0 on a photo) exits 1: no entries.
            res = subprocess.run([VESK, "palette", photo, "--method", "classic", "--threshold", str(t),
                                  "--format", "hex"],
                                 capture_output=True, text=True)
            r[f"threshold {t} entries"] = sum(1 for line in res.stdout.splitlines() if line.startswith("#"))
        # smooth --gradient-floor: pixels changed from the photo, and from floor 0.
        smoothed = {}
        for g in (0, 30, 100, 300, 1000, 100000):
            vesk("smooth", photo, out("s.png"), "--gradient-floor", str(g))
            smoothed[g] = pixels(out("s.png"))
            r[f"floor {g} changed"] = (smoothed[g] != src).any(axis=2).mean()
        for g in (30, 100, 300, 1000, 100000):
            r[f"floor {g} vs 0"] = (smoothed[g] != smoothed[0]).any(axis=2).sum()
            r[f"floor {g} vs 0 mean change"] = np.abs(smoothed[g] - smoothed[0]).sum(axis=2).mean()
        # despeckle on the 8-colour image: pixels changed, regions left.
        vesk("reduce", photo, out("r8.png"), "--colors", "8")
        flat = pixels(out("r8.png"))
        r["regions reduced 8"] = regions(flat)
        for f, d in ((0, -1), (2, -1), (5, -1), (10, -1), (20, -1), (0, 10), (0, 30), (0, 60), (5, 10)):
            vesk("despeckle", out("r8.png"), out("d.png"), "--spot-factor", str(f), "--color-threshold", str(d))
            res = pixels(out("d.png"))
            r[f"despeckle {f},{d} changed"] = (res != flat).any(axis=2).mean()
            r[f"despeckle {f},{d} regions"] = regions(res)
        rows.append(r)
        print(stem, "done", file=sys.stderr)
    keys = list(rows[0].keys())[1:]
    print("| measure | " + " | ".join(r["photo"] for r in rows) + " |")
    print("|---|" + "---:|" * len(rows))
    for k in keys:
        cells = []
        for r in rows:
            v = r[k]
            cells.append(f"{v:.2%}" if isinstance(v, float) and v < 1 and "changed" in k
                         else f"{v:.2f}" if isinstance(v, float) else str(v))
        print(f"| {k} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
