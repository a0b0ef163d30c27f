"""A private X server (Xvfb) on a free display, and pictures of windows on it.

Used by the package test, which looks for the program's picture on screen, and by the script
that takes the README's screenshots. Every wait is bounded; the server is ended by its PID.
"""

import os
import select
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets"))
import pngfile  # noqa: E402
import programs  # noqa: E402


def wait_for(condition, timeout, what, interval=0.1):
    """Polls `condition` until it returns something true, which is returned; raises
    TimeoutError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise TimeoutError(f"gave up after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def end_process(process, grace=5):
    """SIGTERM, a bounded wait, then SIGKILL; returns the exit status."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(grace)
    return process.returncode


class Xvfb:
    """`with Xvfb() as x:` runs an X server with one 24-bit screen; x.display is ":N"."""

    def __init__(self, width=1024, height=768, start_limit=30):
        self.size = f"{width}x{height}x24"
        self.start_limit = start_limit
        self.process = None
        self.display = None

    def __enter__(self):
        # A display number can look free and still be taken in the abstract socket namespace,
        # where the file system shows nothing; such a server is of no use, so it is checked
        # with a client of our own and, if need be, replaced by another, a bounded number of
        # times.
        programs.require("Xvfb", "xwd")
        problems = []
        for _ in range(3):
            self._start()
            check = subprocess.run(["xwd", "-silent", "-root", "-display", self.display],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   timeout=self.start_limit)
            if check.returncode == 0:
                return self
            problems.append(f"{self.display}: {check.stderr.decode().strip()}")
            self.__exit__()
        raise RuntimeError("no usable Xvfb display: " + "; ".join(problems))

    def _start(self):
        # The server picks a free display itself and writes its number once it accepts clients.
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                # -noreset: by default the server resets itself when its last client leaves,
                # and for that moment refuses new ones, such as the next program a test starts.
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE)
            os.close(write_end)
            write_end = None
            # Read up to the line end: closing the pipe before the server has finished
            # writing would end it.
            seen = b""
            deadline = time.monotonic() + self.start_limit
            while not seen.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], deadline - time.monotonic())
                piece = os.read(read_end, 64) if ready else b""
                if not piece:
                    break
                seen += piece
            number = seen.decode().strip()
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        if not number.isdigit():
            end_process(self.process)
            raise RuntimeError("Xvfb did not start: " + self.process.stderr.read().decode())
        self.display = ":" + number

    def __exit__(self, *exc):
        end_process(self.process)
        self.process.stderr.close()

    def environment(self, **extra):
        """This process's environment pointed at the server, with Qt on its X11 platform."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("QT_QPA_")}
        env.update(DISPLAY=self.display, QT_QPA_PLATFORM="xcb", **extra)
        return env

    def window_picture(self, title):
        """(width, height, rgb bytes) of the window with that title, or None while there is no
        such window on view."""
        shot = subprocess.run(["xwd", "-silent", "-display", self.display, "-name", title],
                              capture_output=True, timeout=30)
        if shot.returncode != 0 or not shot.stdout:
            return None
        return parse_xwd(shot.stdout)


def parse_xwd(data):
    """(width, height, rgb bytes) of an X window dump of a true-colour window."""
    fields = struct.unpack(">25I", data[:100])
    header_size, pixmap_format, width, height = fields[0], fields[2], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    if pixmap_format != 2 or bits_per_pixel != 32:
        raise ValueError(f"unexpected window dump: format {pixmap_format}, {bits_per_pixel} bpp")
    pixels = data[header_size + 12 * ncolors:]
    order = "<" if byte_order == 0 else ">"
    shifts = [(mask, (mask & -mask).bit_length() - 1) for mask in masks]
    rgb = bytearray()
    for y in range(height):
        row = struct.unpack_from(f"{order}{width}I", pixels, y * bytes_per_line)
        for value in row:
            rgb += bytes(((value & mask) >> shift) & 0xFF for mask, shift in shifts)
    return width, height, bytes(rgb)


def read_picture(path):
    """(width, height, rgb bytes) of an RGB or RGBA PNG file, its alpha dropped."""
    with open(path, "rb") as f:
        width, height, channels, pixels = pngfile.decode(f.read())
    if channels == 4:
        pixels = bytes(b for i, b in enumerate(pixels) if i % 4 != 3)
    return width, height, pixels


def write_picture(path, width, height, rgb):
    stride = width * 3
    with open(path, "wb") as f:
        f.write(pngfile.encode(width, height,
                               [rgb[y * stride:(y + 1) * stride] for y in range(height)]))


def share_of_picture_shown(window, picture):
    """The share (0 to 1) of the picture's pixels that the window shows exactly, with the
    picture centred in the window at its own size, as the program shows its background."""
    win_w, win_h, win_rgb = window
    pic_w, pic_h, pic_rgb = picture
    left, top = (win_w - pic_w) // 2, (win_h - pic_h) // 2
    same = 0
    for y in range(max(0, -top), min(pic_h, win_h - top)):
        for x in range(max(0, -left), min(pic_w, win_w - left)):
            p = 3 * (y * pic_w + x)
            w = 3 * ((y + top) * win_w + x + left)
            if pic_rgb[p:p + 3] == win_rgb[w:w + 3]:
                same += 1
    return same / (pic_w * pic_h)
