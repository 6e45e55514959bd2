#!/usr/bin/env python3
"""Side-by-side comparison of vesk with the peers a user would pick instead.

Builds the benchmark binary (peers are compiled in when installed), runs the
library's and the peers' benchmarks with repetitions in random order in one
process, single threaded, and prints markdown tables from the medians, on
real photos at their own size: the four 2560 x 1600 photos of
examples/photos/large and their 5120 x 3200 mosaic. The tables give the speed
ratios on the mosaic (ours / peer) against the targets, each operation's
speed on the photos and the mosaic with the growth of its per-pixel cost and
its working memory, and the peers' figures. --scaled adds the older
secondary tables, on a small photo scaled up to 1 and 12 megapixels.

Usage: python3 bench/compare.py [--build-dir DIR] [--repetitions N] [--no-build]
                                [--scaled] [--json FILE] [--from-json FILE]
Only python3's standard library is used.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PHOTOS = ["EveningGlow", "OneStandsOut", "FallenLeaf", "Path"]
MOSAIC = "mosaic"

# job, our benchmark, peer benchmark, the peer as the table names it, target
# ratio (ours / peer at least) or None where only the figure is reported.
# Benchmarks are named without their image; the image is appended.
RATIOS = [
    ("edge-preserving smoothing, floor 100", "Ours/Filter", "Peer/CvBilateral7",
     "OpenCV bilateralFilter d=7", 1.5),
    ("edge-preserving smoothing, floor 100", "Ours/Filter", "Peer/CvBilateral9",
     "OpenCV bilateralFilter d=9", None),
    ("edge-preserving smoothing, floor 100", "Ours/Filter", "Peer/CvEdgePreserving",
     "OpenCV edgePreservingFilter", None),
    ("spot removal (5, 10), vesk 8-colour image", "Ours/SpotsReduced", "Peer/CvLabelPerColour",
     "OpenCV connectedComponentsWithStats per colour", 3.0),
    ("spot removal (5, 10), imagequant 8-colour image", "Ours/SpotsPeerReduced",
     "Peer/CvLabelPerColourPeerReduced", "OpenCV connectedComponentsWithStats per colour", 2.0),
    ("palette generation", "Ours/Palette", "Peer/LiqQuantize8Speed10",
     "imagequant speed 10, quantize only", 2.5),
    ("reduce to 8 colours", "Ours/Reduce8", "Peer/LiqReduce8Speed10", "imagequant speed 10", 3.0),
    ("reduce to 8 colours", "Ours/Reduce8", "Peer/LiqReduce8Speed4",
     "imagequant speed 4 (default)", 10.0),
    ("reduce to 8 colours", "Ours/Reduce8", "Peer/MagickQuantize8",
     "ImageMagick quantize, no dither", None),
    ("map onto a 16-entry palette", "Ours/Replace16", "Peer/LiqRemap16Speed10",
     "imagequant remap, no dither", 4.0),
]

# Our operations: benchmark stem, what it is, limit on working memory in
# bytes per pixel ("fixed": the same amount at every size).
OURS = [
    ("Ours/Reduce8", "vesk_reduceColorsBm, 8 colours", 2.0),
    ("Ours/Palette", "vesk_palleteCreateBm, threshold 110", 2.0),
    ("Ours/Replace16", "vesk_colorReplaceFBm, 16 entries", "fixed"),
    ("Ours/Filter", "vesk_filterSEP2Bm, gradientFloor 100", 24.0),
    ("Ours/SpotsReduced", "vesk_dellSmallSpotsBm (5, 10), vesk 8-colour image", 16.0),
    # A rougher image of 8 colours: held to the bound for any input.
    ("Ours/SpotsPeerReduced", "vesk_dellSmallSpotsBm (5, 10), imagequant 8-colour image", 64.0),
]
# per-pixel cost on the mosaic / on the 4 MP photos, at most
LINEAR_LIMIT = 1.15

# The secondary tables on the scaled-up photo (names under "Scaled/").
SCALED_RATIOS = [
    ("reduce to 8 colours", "Ours/Reduce8", "Peer/LiqReduce8Speed10", "imagequant speed 10"),
    ("reduce to 8 colours", "Ours/Reduce8", "Peer/LiqReduce8Speed4", "imagequant speed 4 (default)"),
    ("palette only", "Ours/Palette", "Peer/LiqQuantize8Speed10", "imagequant speed 10, quantize only"),
    ("map onto a 16-entry palette", "Ours/Replace16", "Peer/LiqRemap16Speed10",
     "imagequant remap, no dither"),
    ("edge-preserving smoothing", "Ours/Filter", "Peer/CvBilateral7", "OpenCV bilateralFilter d=7"),
    ("speckle removal, 8-colour photo", "Ours/SpotsReduced", "Peer/CvLabelPerColour",
     "OpenCV connectedComponentsWithStats per colour"),
    ("speckle removal, 8-colour photo", "Ours/SpotsReduced", "Peer/MagickSpeckle/area:100",
     "ImageMagick connected components, area 100"),
]
SCALED_OURS = [
    ("Ours/Reduce8", "reduceColors, 8 colours"),
    ("Ours/Palette", "palleteCreate, T 110"),
    ("Ours/Replace16", "colorReplaceF, 16 entries"),
    ("Ours/Filter", "filterSEP2, floor 100"),
    ("Ours/SpotsReduced", "dellSmallSpots (5, 10), 8-colour photo"),
    ("Ours/SpotsRaw", "dellSmallSpots (5, 10), raw photo"),
]

REAL_FILTER = "^(Ours|Peer|Floor)/"
SCALED_FILTER = "^Scaled/(Ours|Floor)/|^Scaled/Peer/.*/MP:1$"


def build(build_dir, jobs):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DVESK_BUILD_TESTS=OFF", "-DVESK_BUILD_EXAMPLES=OFF"] + generator,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "vesk_bench", "-j", str(jobs)],
                   check=True, stdout=subprocess.DEVNULL)


def run(binary, repetitions, out_json, pattern):
    env = dict(os.environ, OMP_NUM_THREADS="1", MAGICK_THREAD_LIMIT="1",
               OPENCV_FOR_THREADS_NUM="1")
    subprocess.run([binary, "--benchmark_filter=" + pattern,
                    "--benchmark_repetitions=%d" % repetitions,
                    "--benchmark_report_aggregates_only=true",
                    # repetitions of all benchmarks in random order, so that a
                    # busy spell of the machine does not fall on one side only
                    "--benchmark_enable_random_interleaving=true",
                    "--benchmark_out=" + out_json, "--benchmark_out_format=json"],
                   check=True, env=env, stdout=sys.stderr)


def medians(report):
    """run name -> counters of its median aggregate (or of its only run)."""
    found = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        found[name] = b
    return found


def rate(found, name):
    b = found.get(name)
    return b.get("MP/s") if b else None


def fmt(x, digits=1):
    return "—" if x is None else ("%.*f" % (digits, x))


def context_line(report):
    ctx = report.get("context", {})
    reps = next((b["repetitions"] for b in report["benchmarks"] if "repetitions" in b), None)
    return ("%s CPUs at %s MHz, %s; medians of %s repetitions in random order; one thread."
            % (ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?"), ctx.get("date", "?"),
               reps if reps else "the"))


def harmonic(rates):
    """Megapixels per second over several images run one after another."""
    if not rates or any(r is None for r in rates):
        return None
    return len(rates) / sum(1.0 / r for r in rates)


def tables(report):
    found = medians(report)
    lines = [context_line(report), ""]
    lines.append("| job (16 MP mosaic) | peer | vesk MP/s | peer MP/s | vesk / peer | target |")
    lines.append("|---|---|---:|---:|---:|---|")
    for job, ours, peer, peer_label, target in RATIOS:
        a, b = rate(found, ours + "/" + MOSAIC), rate(found, peer + "/" + MOSAIC)
        ratio = a / b if a and b else None
        if target is None:
            verdict = ""
        elif ratio is None:
            verdict = "≥ %g (not measured)" % target
        else:
            verdict = "≥ %g %s" % (target, "met" if ratio >= target else "**missed**")
        lines.append("| %s | %s | %s | %s | %s | %s |"
                     % (job, peer_label, fmt(a), fmt(b), fmt(ratio, 2), verdict))
    lines.append("| floor | memcpy of the same buffer | %s | | | |"
                 % fmt(rate(found, "Floor/Memcpy/" + MOSAIC), 0))

    lines.append("")
    lines.append("| operation | MP/s " + " | ".join(PHOTOS) + " | MP/s the four | MP/s mosaic | "
                 "per-pixel cost mosaic / photos | working memory B/px (most) | limit |")
    lines.append("|---|" + "---:|" * (len(PHOTOS) + 4) + "---|")
    for stem, label, limit in OURS:
        photo_rates = [rate(found, stem + "/" + n) for n in PHOTOS]
        four = harmonic(photo_rates)
        mosaic = rate(found, stem + "/" + MOSAIC)
        growth = four / mosaic if four and mosaic else None
        grow_txt = fmt(growth, 2)
        if growth is not None:
            grow_txt += (" ≤ %g met" % LINEAR_LIMIT) if growth <= LINEAR_LIMIT else " **missed**"
        benches = [found.get(stem + "/" + n) for n in PHOTOS + [MOSAIC]]
        if limit == "fixed":
            kib = [b.get("KiB") for b in benches if b and b.get("KiB") is not None]
            mem = "%s–%s KiB" % (fmt(min(kib), 0), fmt(max(kib), 0)) if kib else "—"
            lim = "fixed"
            if kib:
                lim += " met" if max(kib) - min(kib) < 1 else " **missed**"
        else:
            per = [b.get("B/px") for b in benches if b and b.get("B/px") is not None]
            mem = fmt(max(per), 2) if per else "—"
            lim = "≤ %g" % limit
            if per:
                lim += " met" if max(per) <= limit else " **missed**"
        lines.append("| %s | %s | %s | %s | %s | %s | %s |"
                     % (label, " | ".join(fmt(r) for r in photo_rates), fmt(four), fmt(mosaic),
                        grow_txt, mem, lim))

    lines.append("")
    lines.append("| peer (16 MP mosaic) | MP/s | working memory B/px |")
    lines.append("|---|---:|---:|")
    seen = set()
    for job, _, peer, peer_label, _ in RATIOS:
        if peer in seen:
            continue
        seen.add(peer)
        b = found.get(peer + "/" + MOSAIC)
        lines.append("| %s (%s) | %s | %s |" % (peer_label, job, fmt(rate(found, peer + "/" + MOSAIC)),
                                                fmt(b.get("B/px") if b else None, 2)))
    return "\n".join(lines)


def scaled_tables(report):
    found = medians(report)
    lines = ["Secondary: the small photo scaled up; " + context_line(report), ""]
    lines.append("| job (scaled 1 MP photo) | peer | vesk MP/s | peer MP/s | vesk / peer |")
    lines.append("|---|---|---:|---:|---:|")
    for job, ours, peer, peer_label in SCALED_RATIOS:
        a = rate(found, "Scaled/" + ours + "/MP:1")
        b = rate(found, "Scaled/" + peer + "/MP:1")
        lines.append("| %s | %s | %s | %s | %s |"
                     % (job, peer_label, fmt(a), fmt(b), fmt(a / b if a and b else None, 2)))
    lines.append("")
    lines.append("| operation | MP/s 1 MP | MP/s 12 MP | per-pixel cost 12 / 1 MP | B/px 1 MP | B/px 12 MP |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    for stem, label in SCALED_OURS:
        b1 = found.get("Scaled/" + stem + "/MP:1")
        b12 = found.get("Scaled/" + stem + "/MP:12")
        r1, r12 = rate(found, "Scaled/" + stem + "/MP:1"), rate(found, "Scaled/" + stem + "/MP:12")
        lines.append("| %s | %s | %s | %s | %s | %s |"
                     % (label, fmt(r1), fmt(r12), fmt(r1 / r12 if r1 and r12 else None, 2),
                        fmt(b1.get("B/px") if b1 else None, 2),
                        fmt(b12.get("B/px") if b12 else None, 2)))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--no-build", action="store_true", help="use the binary as it is")
    ap.add_argument("--scaled", action="store_true",
                    help="also the secondary tables on the scaled-up small photo")
    ap.add_argument("--json", help="keep the raw benchmark output in this file")
    ap.add_argument("--from-json", help="print the tables of an earlier run's output")
    args = ap.parse_args()

    if args.from_json:
        with open(args.from_json) as f:
            report = json.load(f)
    else:
        if not args.no_build:
            build(args.build_dir, min(4, os.cpu_count() or 2))
        binary = os.path.join(args.build_dir, "bench", "vesk_bench")
        out_json = args.json or os.path.join(args.build_dir, "compare.json")
        pattern = REAL_FILTER + ("|" + SCALED_FILTER if args.scaled else "")
        run(binary, args.repetitions, out_json, pattern)
        with open(out_json) as f:
            report = json.load(f)
    print(tables(report))
    if any(b.get("run_name", b["name"]).startswith("Scaled/") for b in report["benchmarks"]):
        print()
        print(scaled_tables(report))


if __name__ == "__main__":
    main()
