#!/usr/bin/env python3
"""Takes the README's pictures of the window: docs/window-idle.png and docs/window-flashing.png.

Builds the program in build-screenshots/ against a catalogue served on this machine, starts it
under a private Xvfb in assets/ (where its picture is) with the stand-in flashing tool from
tests/standin/ first on PATH, types a board and a port with xdotool, presses the button, and
takes a picture before and during the run. Nothing leaves this machine: the catalogue and the
image are plain files served on 127.0.0.1, and the stand-in never touches a serial port.

Needs what ./setup.sh build installs, and Xvfb, xwd and xdotool (Debian: xvfb x11-apps
xdotool). Run from anywhere: python3 docs/make_screenshots.py
With --smoke (as ./setup.sh test runs it), the pictures go to a temporary folder and are only
checked to be pictures of the window, so that the script is known to work; docs/ is left alone.
"""

import errno
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import programs  # noqa: E402
import xdisplay  # noqa: E402
from firmware_image import firmware_image  # noqa: E402

TITLE = "Velkor ESP8266 Firmware Flasher Tool"
PORT = int(os.environ.get("SCREENSHOT_PORT", "47180"))  # compiled into the screenshot build
BUILD = os.path.join(ROOT, "build-screenshots")
LIMIT = 30  # seconds for each thing waited for
# Seconds to wait for the port, which another run of this script on the machine may hold: CI
# runs it for two releases side by side, and the port is compiled into each one's build.
PORT_LIMIT = 600
CATALOGUE = "/firmware/node/firmware-mapping.json"
IMAGE = "/nodemcu.bin"

# What the stand-in prints, in the shape of the real tool's output; the run is pictured while
# the tool is still writing, after the last of these lines.
TOOL_OUTPUT = """esptool.py v4.7.0
Serial port /dev/ttyUSB0
Connecting....
Chip is ESP8266EX
Features: WiFi
Crystal is 26MHz
MAC: 5c:cf:7f:a1:b2:c3
Uploading stub...
Running stub...
Stub running...
Configuring flash size...
Flash will be erased from 0x00000000 to 0x000fffff...
Compressed 1048576 bytes to 702113...
Writing at 0x00000000... (0 %)
Writing at 0x00010000... (6 %)
Writing at 0x00020000... (12 %)
Writing at 0x00030000... (18 %)
Writing at 0x00040000... (25 %)
Writing at 0x00050000... (31 %)
Writing at 0x00060000... (37 %)
"""


def run(*command, **kwargs):
    subprocess.run(command, check=True, timeout=1200, **kwargs)


def xdotool(x, *args):
    return subprocess.run(["xdotool", *args], env=x.environment(), check=True,
                          capture_output=True, text=True, timeout=LIMIT).stdout


class CatalogueServer(http.server.ThreadingHTTPServer):
    """The folder served on 127.0.0.1:PORT from a thread of this script, with the paths asked
    of it in `requested`. The script binds the port itself, so that the program can only reach
    this run's server: another's, bound first, is waited out instead of being taken for ours."""

    daemon_threads = True
    allow_reuse_port = False  # two servers on one port would share its connections

    def __init__(self, folder):
        self.requested = []
        requested = self.requested

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def log_message(self, *args):
                pass

            def do_GET(self):
                requested.append(self.path)
                super().do_GET()

        told = False
        deadline = time.monotonic() + PORT_LIMIT
        while True:
            try:
                super().__init__(("127.0.0.1", PORT), Handler)
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                if time.monotonic() >= deadline:
                    sys.exit(f"port {PORT} on 127.0.0.1 stayed taken for {PORT_LIMIT} s; set "
                             "SCREENSHOT_PORT to a free one")
                if not told:
                    print(f"port {PORT} on 127.0.0.1 is taken (another run of this script?); "
                          f"waiting up to {PORT_LIMIT} s for it", flush=True)
                    told = True
                time.sleep(0.5)
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()
        self.thread.join(LIMIT)


def stable_picture(x, unlike=None, what="the window to settle"):
    """The window's picture once two in a row are the same, and not the same as `unlike`: the
    picture of the window before what was done to it is to show."""
    last = [None]

    def settled():
        now = x.window_picture(TITLE)
        same = now is not None and now == last[0] and now != unlike
        last[0] = now
        return now if same else None

    return xdisplay.wait_for(settled, LIMIT, what, interval=0.3)


def main():
    smoke = sys.argv[1:] == ["--smoke"]
    if sys.argv[1:] and not smoke:
        sys.exit("usage: make_screenshots.py [--smoke]")
    try:
        programs.require("Xvfb", "xwd", "xdotool", "cmake")
    except programs.Missing as e:
        sys.exit(f"make_screenshots.py: {e}")
    server = f"http://127.0.0.1:{PORT}"
    run("cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        f"-DFLASHER_CATALOGUE_URL={server}", "-DFLASHER_BUILD_TESTS=OFF",
        stdout=subprocess.DEVNULL)
    run("cmake", "--build", BUILD, "--target", "velkor-flasher", "-j",
        os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1))

    with tempfile.TemporaryDirectory() as tmp:
        pictures = tmp if smoke else os.path.join(ROOT, "docs")
        www = os.path.join(tmp, "www")
        os.makedirs(os.path.join(www, os.path.dirname(CATALOGUE.lstrip("/"))))
        with open(os.path.join(www, IMAGE.lstrip("/")), "wb") as f:
            f.write(firmware_image(1048576))
        with open(os.path.join(www, CATALOGUE.lstrip("/")), "w") as f:
            json.dump({"NodeMCU": {"url": server + IMAGE, "flash_size": "1MB"}}, f)
        play = os.path.join(tmp, "play")
        with open(play, "w") as f:
            f.write(TOOL_OUTPUT)
        record = os.path.join(tmp, "record.json")
        echo_path = os.path.join(tmp, "echo")
        errors_path = os.path.join(tmp, "errors")

        program = None
        try:
            with CatalogueServer(www) as http, xdisplay.Xvfb(800, 600) as x, \
                    open(echo_path, "wb") as echo, open(errors_path, "wb") as errors:
                env = x.environment(
                    PATH=os.path.join(ROOT, "tests", "standin") + os.pathsep + os.environ["PATH"],
                    STANDIN_PLAY=play, STANDIN_HOLD="50", STANDIN_LOG=record)
                program = subprocess.Popen([os.path.join(BUILD, "flasher", "velkor-flasher")],
                                           cwd=os.path.join(ROOT, "assets"), env=env,
                                           stdout=echo, stderr=errors)
                xdisplay.wait_for(lambda: x.window_picture(TITLE), LIMIT, "the window")
                window = xdotool(x, "search", "--name", f"^{TITLE}$").split()[0]
                # With no window manager, the window is given the keyboard focus directly.
                xdotool(x, "windowfocus", "--sync", window)
                untouched = stable_picture(x)
                xdotool(x, "type", "--delay", "30", "NodeMCU")
                xdotool(x, "key", "Tab")
                xdotool(x, "type", "--delay", "30", "/dev/ttyUSB0")
                xdotool(x, "key", "Tab")  # to the button, which shows its focus
                idle = stable_picture(x, untouched, "the typed board and port on view")
                xdisplay.write_picture(os.path.join(pictures, "window-idle.png"), *idle)

                xdotool(x, "key", "space")
                last_line = TOOL_OUTPUT.splitlines()[-1].encode()

                def echoed():
                    with open(echo_path, "rb") as f:
                        return last_line in f.read()

                # The run's steps in turn, each waited for as the state it leaves: the button
                # pressed asks for the catalogue, the board found in it asks for the image, the
                # tool started writes its record, and its output is echoed.
                for condition, what in (
                        (lambda: CATALOGUE in http.requested, "the catalogue to be asked for"),
                        (lambda: IMAGE in http.requested, "the image to be asked for"),
                        (lambda: os.path.exists(record), "the stand-in tool to start"),
                        (echoed, "the tool's output")):
                    try:
                        xdisplay.wait_for(condition, LIMIT, what)
                    except TimeoutError as e:
                        # Why the run stopped there: a box the run waits on (a failure before
                        # the tool), or the program's own lines on standard error.
                        shown = [xdotool(x, "getwindowname", w).strip() for w in
                                 xdotool(x, "search", "--onlyvisible", "--name", "").split()]
                        with open(echo_path, "rb") as f, open(errors_path, "rb") as g:
                            raise TimeoutError(
                                f"{e}; the server was asked for {http.requested}; windows on "
                                f"view: {shown}; the program echoed {f.read()[-500:]!r} and "
                                f"wrote on standard error {g.read()[-1000:]!r}") from e
                flashing = stable_picture(x, idle, "the run on view")
                xdisplay.write_picture(os.path.join(pictures, "window-flashing.png"), *flashing)
                # The stand-in holds its run open; end it by its PID, then the program.
                with open(record) as f:
                    os.kill(json.load(f)["pid"], 15)
                xdisplay.end_process(program)
        finally:
            if program is not None:
                xdisplay.end_process(program)
    # The window as it is drawn: at its size, and changed by the run.
    for name, (width, height, _) in (("idle", idle), ("flashing", flashing)):
        if (width, height) != (400, 400):
            sys.exit(f"the {name} picture is {width}x{height}, not the window's 400x400")
    if idle[2] == flashing[2]:
        sys.exit("the picture during the run is the same as before it")
    print("the pictures are as they should be" if smoke
          else "wrote docs/window-idle.png and docs/window-flashing.png")


if __name__ == "__main__":
    main()
