#!/usr/bin/env python3
"""A folder of photos into flat colours with Dask: on this machine, or on a
cluster of many.

    /usr/bin/python3 examples/dask_batch.py PHOTOS/ OUT/
    /usr/bin/python3 examples/dask_batch.py PHOTOS/ OUT/ --steps "reduce:16 despeckle:5,10"
    /usr/bin/python3 examples/dask_batch.py PHOTOS/ OUT/ --scheduler tcp://head:8786

Without --scheduler a LocalCluster of worker processes is started here. With
it the work goes to that cluster (`dask scheduler` on one machine,
`dask worker tcp://head:8786` on each of the others, every one with vesk
importable). The photos are read here and travel to the workers as file
bytes, and PNG bytes come back, so the workers need no shared file system.
Each output is OUT/<name>.png, the pixels `vesk run` writes for the same
photo and steps.
"""

import argparse
import io
import pathlib
import sys

SUFFIXES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".bmp"}


def flatten(name, data, steps, threads):
    """One photo's file bytes to PNG bytes; runs on a worker."""
    import numpy as np
    from PIL import Image, ImageOps

    import vesk

    with Image.open(io.BytesIO(data)) as im:
        im = ImageOps.exif_transpose(im)  # turned as the tool turns it
        alpha = "A" in im.getbands() or "transparency" in im.info
        pixels = np.asarray(im.convert("RGBA" if alpha else "RGB"))
    flat = vesk.run(pixels, steps, threads=threads)
    buffer = io.BytesIO()
    Image.fromarray(flat).save(buffer, format="PNG")
    return name, buffer.getvalue()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("photos", type=pathlib.Path, help="folder of photos")
    parser.add_argument("out", type=pathlib.Path, help="folder for the PNG results")
    parser.add_argument("--steps", default=None,
                        help="steps as for `vesk run` (default: smooth:100 reduce:8 despeckle:5,10)")
    parser.add_argument("--scheduler", default=None,
                        help="address of a Dask scheduler (default: a LocalCluster here)")
    parser.add_argument("--workers", type=int, default=4,
                        help="worker processes of the LocalCluster (default 4)")
    parser.add_argument("--threads", type=int, default=1,
                        help="threads per photo (default 1: the photos in flight share the cores)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster, as_completed

    paths = sorted(p for p in args.photos.iterdir() if p.suffix.lower() in SUFFIXES)
    if not paths:
        sys.exit(f"dask_batch: no photos in {args.photos}")
    args.out.mkdir(parents=True, exist_ok=True)

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        # A few photos per worker in flight, so a large folder never sits in
        # memory whole.
        window = 2 * max(1, len(client.scheduler_info()["workers"]))
        pending = iter(paths)

        def submit(path):
            return client.submit(flatten, path.stem, path.read_bytes(), args.steps, args.threads,
                                 pure=False)

        running = as_completed([submit(p) for _, p in zip(range(window), pending)])
        for future in running:
            name, png = future.result()
            (args.out / f"{name}.png").write_bytes(png)
            print(f"{name}.png", flush=True)
            following = next(pending, None)
            if following is not None:
                running.add(submit(following))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main()
