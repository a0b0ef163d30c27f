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

import json
import os
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import programs  # noqa: E402
import xdisplay  # noqa: E402
from firmware_image import firmware_image  # noqa: E402

TITLE = "Velkor ESP8266 Firmware Flasher Tool"
PORT = int(os.environ.get("SCREENSHOT_PORT", "47180"))  # compiled into the screenshot build
BUILD = os.path.join(ROOT, "build-screenshots")
LIMIT = 30  # seconds for each thing waited for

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


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def stable_picture(x):
    """The window's picture once two in a row are the same."""
    last = [None]

    def settled():
        now = x.window_picture(TITLE)
        same = now is not None and now == last[0]
        last[0] = now
        return now if same else None

    return xdisplay.wait_for(settled, LIMIT, "the window to settle", interval=0.3)


def main():
    smoke = sys.argv[1:] == ["--smoke"]
    if sys.argv[1:] and not smoke:
        sys.exit("usage: make_screenshots.py [--smoke]")
    try:
        programs.require("Xvfb", "xwd", "xdotool", "cmake")
    except programs.Missing as e:
        sys.exit(f"make_screenshots.py: {e}")
    if listening(PORT):
        sys.exit(f"port {PORT} on 127.0.0.1 is taken; set SCREENSHOT_PORT to a free one")
    server = f"http://127.0.0.1:{PORT}"
    run("cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        f"-DFLASHER_CATALOGUE_URL={server}", "-DFLASHER_BUILD_TESTS=OFF",
        stdout=subprocess.DEVNULL)
    run("cmake", "--build", BUILD, "--target", "velkor-flasher", "-j",
        os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1))

    with tempfile.TemporaryDirectory() as tmp:
        pictures = tmp if smoke else os.path.join(ROOT, "docs")
        www = os.path.join(tmp, "www")
        os.makedirs(os.path.join(www, "firmware", "node"))
        with open(os.path.join(www, "nodemcu.bin"), "wb") as f:
            f.write(firmware_image(1048576))
        with open(os.path.join(www, "firmware", "node", "firmware-mapping.json"), "w") as f:
            json.dump({"NodeMCU": {"url": f"{server}/nodemcu.bin", "flash_size": "1MB"}}, f)
        play = os.path.join(tmp, "play")
        with open(play, "w") as f:
            f.write(TOOL_OUTPUT)
        record = os.path.join(tmp, "record.json")
        echo_path = os.path.join(tmp, "echo")
        errors_path = os.path.join(tmp, "errors")

        http = subprocess.Popen([sys.executable, "-m", "http.server", str(PORT), "--bind",
                                 "127.0.0.1", "--directory", www],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        program = None
        try:
            xdisplay.wait_for(lambda: listening(PORT), LIMIT, "the catalogue server")
            with xdisplay.Xvfb(800, 600) as x, open(echo_path, "wb") as echo, \
                    open(errors_path, "wb") as errors:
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
                xdotool(x, "type", "--delay", "30", "NodeMCU")
                xdotool(x, "key", "Tab")
                xdotool(x, "type", "--delay", "30", "/dev/ttyUSB0")
                xdotool(x, "key", "Tab")  # to the button, which shows its focus
                idle = stable_picture(x)
                xdisplay.write_picture(os.path.join(pictures, "window-idle.png"), *idle)

                xdotool(x, "key", "space")
                last_line = TOOL_OUTPUT.splitlines()[-1].encode()

                def echoed():
                    with open(echo_path, "rb") as f:
                        return last_line in f.read()

                try:
                    xdisplay.wait_for(echoed, LIMIT, "the tool's output")
                except TimeoutError as e:
                    # Why the tool never wrote: a box the run waits on (a failure before the
                    # tool), or the program's own lines on standard error.
                    shown = [xdotool(x, "getwindowname", w).strip() for w in
                             xdotool(x, "search", "--onlyvisible", "--name", "").split()]
                    with open(echo_path, "rb") as f, open(errors_path, "rb") as g:
                        raise TimeoutError(f"{e}; windows on view: {shown}; the program echoed "
                                           f"{f.read()[-500:]!r} and wrote on standard error "
                                           f"{g.read()[-1000:]!r}") from e
                flashing = stable_picture(x)
                xdisplay.write_picture(os.path.join(pictures, "window-flashing.png"), *flashing)
                # The stand-in holds its run open; end it by its PID, then the program.
                with open(record) as f:
                    os.kill(json.load(f)["pid"], 15)
                xdisplay.end_process(program)
        finally:
            if program is not None:
                xdisplay.end_process(program)
            xdisplay.end_process(http)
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
