#!/usr/bin/env python3
"""Draws assets/background.png: a dark blue board with faint circuit traces and pads.

Standard library only, so anyone can redraw it: python3 assets/make_background.py
"""

import os
import random

import pngfile

WIDTH, HEIGHT = 400, 400


def draw():
    rng = random.Random(8266)
    pixels = [[0, 0, 0] * WIDTH for _ in range(HEIGHT)]

    def put(x, y, colour):
        if 0 <= x < WIDTH and 0 <= y < HEIGHT:
            pixels[y][3 * x:3 * x + 3] = colour

    for y in range(HEIGHT):  # vertical gradient, navy to teal-grey
        t = y / (HEIGHT - 1)
        colour = [int(18 + 20 * t), int(32 + 40 * t), int(58 + 30 * t)]
        pixels[y] = colour * WIDTH

    trace = [70, 110, 130]
    for _ in range(26):  # traces: a run along one axis, then a 45-degree bend
        x, y = rng.randrange(0, WIDTH, 10), rng.randrange(0, HEIGHT, 10)
        dx, dy = rng.choice([(1, 0), (-1, 0), (0, 1), (0, -1)])
        for segment in range(3):
            for _ in range(rng.randrange(20, 90)):
                put(x, y, trace)
                x, y = x + dx, y + dy
            if segment == 0:
                dx, dy = (dx or rng.choice([-1, 1]), dy or rng.choice([-1, 1]))
            else:
                dx, dy = (dx, 0) if rng.random() < 0.5 else (0, dy)
        for px in range(-2, 3):  # a pad at the end
            for py in range(-2, 3):
                put(x + px, y + py, [120, 160, 150])
    return pixels


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "background.png")
    with open(out, "wb") as f:
        f.write(pngfile.encode(WIDTH, HEIGHT, draw()))
