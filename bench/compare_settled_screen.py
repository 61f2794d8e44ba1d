#!/usr/bin/env python3
"""Compares two screenshots of the launcher's settled screen.

The embers move, so the two shots differ where an ember was in either of
them; anything else that differs means the page looks different. Every
patch of differing pixels must fit in the box an ember and its glow take
(MAX_PATCH pixels square); a larger patch, or more patches than embers in
two shots, fails the comparison.

Usage: compare_settled_screen.py A.png B.png [DIFF.png]
Exit status 0 when the screens match apart from the embers, 1 otherwise.
"""
import subprocess
import sys

TOLERANCE = 10      # per channel, for rounding in the blends
MAX_PATCH = 40      # an ember: 3 px, a 6 px glow, and up to two overlapping
MAX_PATCHES = 2 * 14 + 4


def load(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True).stdout
    width, height = map(int, size.split())
    rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return width, height, rgb


def patches(width, height, differs):
    seen = bytearray(width * height)
    found = []
    for start in range(width * height):
        if not differs[start] or seen[start]:
            continue
        seen[start] = 1
        stack, box = [start], [width, height, -1, -1]
        while stack:
            i = stack.pop()
            x, y = i % width, i // width
            box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    nx, ny = x + dx, y + dy
                    j = ny * width + nx
                    if 0 <= nx < width and 0 <= ny < height and differs[j] and not seen[j]:
                        seen[j] = 1
                        stack.append(j)
        found.append(box)
    return found


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    wa, ha, a = load(argv[1])
    wb, hb, b = load(argv[2])
    if (wa, ha) != (wb, hb):
        print(f"sizes differ: {wa}x{ha} and {wb}x{hb}")
        return 1
    differs = bytearray(wa * ha)
    for i in range(wa * ha):
        k = 3 * i
        if max(abs(a[k] - b[k]), abs(a[k + 1] - b[k + 1]), abs(a[k + 2] - b[k + 2])) > TOLERANCE:
            differs[i] = 1
    found = patches(wa, ha, differs)
    large = [p for p in found if p[2] - p[0] + 1 > MAX_PATCH or p[3] - p[1] + 1 > MAX_PATCH]
    print(f"{sum(differs)} pixels differ in {len(found)} patches; {len(large)} larger than an ember")
    for x0, y0, x1, y1 in large[:10]:
        print(f"  patch {x1 - x0 + 1}x{y1 - y0 + 1} at ({x0}, {y0})")
    if len(argv) == 4:
        mask = bytes(255 if d else 0 for d in differs)
        subprocess.run(["convert", "-size", f"{wa}x{ha}", "-depth", "8", "gray:-", argv[3]], input=mask, check=True)
    return 0 if not large and len(found) <= MAX_PATCHES else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
