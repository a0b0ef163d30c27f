#!/usr/bin/env python3
"""Draws the program's icon: a chip with its pins and a lightning bolt on a dark blue tile.

Writes assets/icons/velkor-flasher-<size>.png for each size the desktop menus ask for.
Standard library only, so anyone can redraw it: python3 assets/make_icon.py
"""

import os

import pngfile

SIZES = (48, 128, 256)
SAMPLES = 4  # per axis and pixel, for smooth edges

TILE_TOP, TILE_BOTTOM = (18, 32, 58), (38, 72, 88)  # the background picture's gradient
CHIP = (44, 48, 56)
PIN = (196, 204, 210)
BOLT = (255, 192, 48)
DOT = (120, 160, 150)  # the background picture's pad colour

# The bolt, as a polygon in the unit square.
BOLT_POINTS = [(0.56, 0.30), (0.38, 0.53), (0.49, 0.53), (0.44, 0.70), (0.62, 0.46),
               (0.51, 0.46)]


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_polygon(x, y, points):
    inside = False
    for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def in_pin(x, y):
    # Four pins on each side of the chip, which spans 0.28 to 0.72.
    for centre in (0.345, 0.445, 0.555, 0.655):
        along = abs(x - centre) <= 0.022
        across = abs(y - centre) <= 0.022
        if along and (0.19 <= y <= 0.29 or 0.71 <= y <= 0.81):
            return True
        if across and (0.19 <= x <= 0.29 or 0.71 <= x <= 0.81):
            return True
    return False


def colour_at(x, y):
    """The colour of the topmost shape at (x, y) in the unit square, or None outside the tile."""
    if in_polygon(x, y, BOLT_POINTS):
        return BOLT
    if (x - 0.345) ** 2 + (y - 0.345) ** 2 <= 0.018 ** 2:
        return DOT
    if in_rounded_rect(x, y, 0.28, 0.28, 0.72, 0.72, 0.035):
        return CHIP
    if in_pin(x, y):
        return PIN
    if in_rounded_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.18):
        t = y
        return tuple(round(a + (b - a) * t) for a, b in zip(TILE_TOP, TILE_BOTTOM))
    return None


def draw(size):
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = []
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at((px * SAMPLES + sx + 0.5) * step,
                                       (py * SAMPLES + sy + 0.5) * step)
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += colour[i]
            if covered:
                row += [round(c / covered) for c in total]
                row.append(round(255 * covered / SAMPLES ** 2))
            else:
                row += [0, 0, 0, 0]
        rows.append(row)
    return rows


if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    os.makedirs(folder, exist_ok=True)
    for size in SIZES:
        with open(os.path.join(folder, f"velkor-flasher-{size}.png"), "wb") as f:
            f.write(pngfile.encode(size, size, draw(size), alpha=True))
