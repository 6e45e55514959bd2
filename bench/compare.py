#!/usr/bin/env python3
"""Side-by-side comparison of vesk with the peers a user would pick instead.

Builds the benchmark binary (peers are compiled in when installed), runs the
library's and the peers' benchmarks with repetitions in one process, single
threaded, and prints markdown tables from the medians: the speed ratios
(ours / peer) against the targets, the working memory per operation, how the
per-pixel cost grows from 1 to 12 megapixels, and the memcpy floor.

Usage: python3 bench/compare.py [--build-dir DIR] [--repetitions N] [--no-build]
                                [--json FILE] [--from-json FILE]
Only python3's standard library is used.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# job, our benchmark, peer benchmark, the peer as the table names it, target
# ratio (ours / peer at least) or None where only the figure is reported.
RATIOS = [
    ("reduce to 8 colours", "Ours/Reduce8/MP:1", "Peer/LiqReduce8Speed10/MP:1",
     "imagequant speed 10", 3.0),
    ("reduce to 8 colours", "Ours/Reduce8/MP:1", "Peer/LiqReduce8Speed4/MP:1",
     "imagequant speed 4 (default)", 10.0),
    ("reduce to 8 colours", "Ours/Reduce8/MP:1", "Peer/MagickQuantize8/MP:1",
     "ImageMagick quantize, no dither", None),
    ("palette only", "Ours/Palette/MP:1", "Peer/LiqQuantize8Speed10/MP:1",
     "imagequant speed 10, quantize only", 2.0),
    ("map onto a 16-entry palette", "Ours/Replace16/MP:1", "Peer/LiqRemap16Speed10/MP:1",
     "imagequant remap, no dither", 4.0),
    ("edge-preserving smoothing", "Ours/Filter/MP:1", "Peer/CvBilateral7/MP:1",
     "OpenCV bilateralFilter d=7", 1.5),
    ("edge-preserving smoothing", "Ours/Filter/MP:1", "Peer/CvBilateral9/MP:1",
     "OpenCV bilateralFilter d=9", None),
    ("edge-preserving smoothing", "Ours/Filter/MP:1", "Peer/CvEdgePreserving/MP:1",
     "OpenCV edgePreservingFilter", None),
    ("speckle removal, 8-colour photo", "Ours/SpotsReduced/MP:1", "Peer/CvLabelPerColour/MP:1",
     "OpenCV connectedComponentsWithStats per colour", 2.0),
    ("speckle removal, 8-colour photo", "Ours/SpotsReduced/MP:1",
     "Peer/MagickSpeckle/MP:1/area:100", "ImageMagick connected components, area 100", 20.0),
]

# Our operations: benchmark stem, what it is, limit on working memory in
# bytes per pixel ("fixed": the same amount at every size).
OURS = [
    ("Ours/Reduce8", "vesk_reduceColorsBm, 8 colours", 2.0),
    ("Ours/Palette", "vesk_palleteCreateBm, threshold 110", 2.0),
    ("Ours/Replace16", "vesk_colorReplaceFBm, 16 entries", "fixed"),
    ("Ours/Filter", "vesk_filterSEP2Bm, gradientFloor 100", 24.0),
    ("Ours/SpotsReduced", "vesk_dellSmallSpotsBm (5, 10), 8-colour photo", 16.0),
    ("Ours/SpotsRaw", "vesk_dellSmallSpotsBm (5, 10), raw photo", 64.0),
]
LINEAR_LIMIT = 1.3


def build(build_dir, jobs):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DVESK_BUILD_TESTS=OFF", "-DVESK_BUILD_EXAMPLES=OFF"] + generator,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "vesk_bench", "-j", str(jobs)],
                   check=True, stdout=subprocess.DEVNULL)


def run(binary, repetitions, out_json):
    env = dict(os.environ, OMP_NUM_THREADS="1", MAGICK_THREAD_LIMIT="1",
               OPENCV_FOR_THREADS_NUM="1")
    subprocess.run([binary, "--benchmark_filter=^(Ours|Peer|Memcpy)/",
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


def tables(report):
    found = medians(report)
    lines = []
    ctx = report.get("context", {})
    reps = next((b["repetitions"] for b in report["benchmarks"] if "repetitions" in b), None)
    ctx.setdefault("repetitions", reps if reps else "the")
    lines.append("%s CPUs at %s MHz, %s; medians of %s repetitions; one thread."
                 % (ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?"),
                    ctx.get("date", "?"), ctx.get("repetitions", "the")))
    lines.append("")
    lines.append("| job (1 MP photo) | peer | ours MP/s | peer MP/s | ours / peer | target |")
    lines.append("|---|---|---:|---:|---:|---|")
    for job, ours, peer, peer_label, target in RATIOS:
        a, b = rate(found, ours), rate(found, peer)
        ratio = a / b if a and b else None
        if target is None:
            verdict = ""
        elif ratio is None:
            verdict = "≥ %g (not measured)" % target
        else:
            verdict = "≥ %g %s" % (target, "met" if ratio >= target else "MISSED")
        lines.append("| %s | %s | %s | %s | %s | %s |"
                     % (job, peer_label, fmt(a), fmt(b), fmt(ratio, 2), verdict))
    m1, m12 = rate(found, "Memcpy/1"), rate(found, "Memcpy/12")
    lines.append("| floor | memcpy of the same buffer | %s (12 MP: %s) | | | |" % (fmt(m1, 0), fmt(m12, 0)))

    lines.append("")
    lines.append("| operation | MP/s 1 MP | MP/s 12 MP | per-pixel time 12 MP / 1 MP | "
                 "working memory B/px 1 MP | 12 MP | limit |")
    lines.append("|---|---:|---:|---:|---:|---:|---|")
    for stem, label, limit in OURS:
        b1, b12 = found.get(stem + "/MP:1"), found.get(stem + "/MP:12")
        r1, r12 = rate(found, stem + "/MP:1"), rate(found, stem + "/MP:12")
        growth = r1 / r12 if r1 and r12 else None
        grow_txt = fmt(growth, 2)
        if growth is not None:
            grow_txt += " met" if growth <= LINEAR_LIMIT else " MISSED"
        mem1 = b1.get("B/px") if b1 else None
        mem12 = b12.get("B/px") if b12 else None
        if limit == "fixed":
            k1 = b1.get("KiB") if b1 else None
            k12 = b12.get("KiB") if b12 else None
            lim = "fixed: %s KiB at 1 MP, %s KiB at 12 MP" % (fmt(k1, 0), fmt(k12, 0))
            if k1 is not None and k12 is not None:
                lim += " met" if abs(k1 - k12) < 1 else " MISSED"
        else:
            worst = max([m for m in (mem1, mem12) if m is not None], default=None)
            lim = "≤ %g" % limit
            if worst is not None:
                lim += " met" if worst <= limit else " MISSED"
        lines.append("| %s | %s | %s | %s | %s | %s | %s |"
                     % (label, fmt(r1), fmt(r12), grow_txt, fmt(mem1, 2), fmt(mem12, 2), lim))

    lines.append("")
    lines.append("| peer | MP/s | working memory B/px |")
    lines.append("|---|---:|---:|")
    seen = set()
    for _, _, peer, peer_label, _ in RATIOS:
        if peer in seen:
            continue
        seen.add(peer)
        b = found.get(peer)
        lines.append("| %s | %s | %s |" % (peer_label, fmt(rate(found, peer)),
                                           fmt(b.get("B/px") if b else None, 2)))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--no-build", action="store_true", help="use the binary as it is")
    ap.add_argument("--json", help="keep the raw benchmark output in this file")
    ap.add_argument("--from-json", help="print the tables of an earlier run's output")
    args = ap.parse_args()

    if args.from_json:
        with open(args.from_json) as f:
            report = json.load(f)
    else:
        if not args.no_build:
            build(args.build_dir, min(8, os.cpu_count() or 2))
        binary = os.path.join(args.build_dir, "bench", "vesk_bench")
        out_json = args.json or os.path.join(args.build_dir, "compare.json")
        run(binary, args.repetitions, out_json)
        with open(out_json) as f:
            report = json.load(f)
    print(tables(report))


if __name__ == "__main__":
    main()
