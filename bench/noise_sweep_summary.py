#!/usr/bin/env python3
"""Sums up one or more runs of bench/noise_sweep.sh from the lines each call
writes to standard error, so that runs on other draws (-s) add calls to the
same points.

For each point it prints the calls delivered pel-exact out of those run and
the median call time of the delivered ones, for kivo and for the pair, and
kivo's median against the pair's, as noise_sweep.sh does. Those medians
count only the calls each side delivered: when one side delivers fewer, its
median is that of its easier draws. So one more comparison follows, the
same share of the draws on both sides: with k of n calls delivered by the
pair, the median of the pair's k times against the median of kivo's k
fastest (kivo's lost calls counted as slower than any delivered one). It
is printed when kivo delivered at least k.

Usage: bench/noise_sweep_summary.py RUN.err [RUN.err ...]
"""
import re
import statistics
import sys

CALL = re.compile(r"^\s+(send|receive|pair)\s+(-\d+) dBm0 seed (\d+) ECM ([01]): "
                  r"status (.*?), (delivered.*|not delivered pel for pel)$")


def read(paths):
    points = {}
    for path in paths:
        way = None
        with open(path, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                m = CALL.match(line.rstrip("\n"))
                if not m:
                    continue
                who, level, seed, ecm, status, verdict = m.groups()
                if who != "pair":
                    way = who
                if way is None:
                    continue
                side = "pair" if who == "pair" else "kivo"
                time = None
                if verdict.startswith("delivered"):
                    if side == "pair":
                        # The sending way counts from the dial: kivoline
                        # answers 1.5 s after it (as noise_sweep.sh adds).
                        time = float(status.split()[0]) + (1.5 if way == "send" else 0.0)
                    else:
                        time = float(re.search(r"in ([0-9.]+) s", verdict).group(1))
                point = points.setdefault((int(level), way, ecm), {"kivo": {}, "pair": {}})
                point[side][int(seed)] = time
    return points


def cell(times, calls):
    if not times:
        return f"0/{calls}          -"
    return f"{len(times)}/{calls} {statistics.median(times):7.1f} s"


def main():
    if len(sys.argv) < 2:
        print("usage: noise_sweep_summary.py RUN.err [RUN.err ...]", file=sys.stderr)
        return 2
    try:
        points = read(sys.argv[1:])
    except OSError as e:
        print(f"noise_sweep_summary: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"{'level':7} {'way':8} {'ECM':5} {'kivo':17} {'pair':17} {'kivo/pair':10} same share")
    for (level, way, ecm) in sorted(points, key=lambda p: (-p[0], p[1], p[2]), reverse=True):
        point = points[(level, way, ecm)]
        kivo = sorted(t for t in point["kivo"].values() if t is not None)
        pair = sorted(t for t in point["pair"].values() if t is not None)
        ratio = same = "-"
        if kivo and pair:
            ratio = f"{statistics.median(kivo) / statistics.median(pair):.2f}"
        if pair and len(kivo) >= len(pair):
            k = len(pair)
            same = f"{statistics.median(kivo[:k]) / statistics.median(pair):.2f} (fastest {k})"
        print(f"{level:<7} {way:8} {'yes' if ecm == '1' else 'no':5} {cell(kivo, len(point['kivo'])):17} "
              f"{cell(pair, len(point['pair'])):17} {ratio:10} {same}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
