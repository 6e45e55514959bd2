#!/usr/bin/env python3
"""A photo into flat colours with Pillow and numpy: the README's example.

    PYTHONPATH=build/python /usr/bin/python3 examples/pil_flat.py examples/photos/coffee.png out/coffee-flat.png
"""
import sys

import numpy as np
from PIL import Image, ImageOps

import vesk

# Turned as its EXIF orientation says, as the tool turns it.
photo = np.asarray(ImageOps.exif_transpose(Image.open(sys.argv[1])).convert("RGB"))  # (h, w, 3) uint8
flat = vesk.run(photo, "smooth:100 reduce:8 despeckle:5,10")  # the tool's steps
Image.fromarray(flat).save(sys.argv[2])
colors, roles = vesk.palette(flat, colors=8)                  # its 8 colours, background first
print(len(np.unique(flat.reshape(-1, 3), axis=0)), "colours; background", colors[0])
