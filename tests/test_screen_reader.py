#!/usr/bin/env python3
"""What a screen reader hears of the window, read from outside the program as a screen reader
reads it: over AT-SPI, the desktop's accessibility bus.

  test_screen_reader.py --program PATH

PATH is the program's start-up against a catalogue server given on its command line
(tests/window_on_server.cpp). The test starts it under an X server (Xvfb) and a session bus
(dbus-daemon) of its own, with accessibility turned on there the way a screen reader turns it
on, against tests/https_server.py and a stand-in flashing tool first on PATH. With key presses
on the X server (xdotool) it types into both lists and reads each list's name and the text it
holds over the bus, before and after typing; then it presses the button twice, for a flash that
fails and one that works, and checks that the end of each is presented as a screen reader
presents it unasked, with the program's last lines, while the keyboard focus stays on the
button. Nothing of the user's own session is used or touched.

Needs Xvfb, xwd, xdotool, dbus-daemon, at-spi2-core, python3-pyatspi and openssl (./setup.sh
installs them). Exits 77, which CTest counts as skipped, only when no session bus can be started
here.
"""

import argparse
import importlib.util
import json
import os
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import programs
import xdisplay
from firmware_image import firmware_image

TITLE = "Velkor ESP8266 Firmware Flasher Tool"
LIMIT = 30  # seconds for each thing waited for
SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
# Each list, in the order of the window's stack: its caption, and what is typed into it.
LISTS = (("Select Board:", "Wemos D1"), ("Select Serial Port:", "/dev/ttyUSB0"))
IMAGE_SIZE = 65536
# The flashes, in turn: the recorded session the stand-in replays, its exit status, and how the
# program's own lines after it begin. No board answers: a closing line and advice.
FLASHES = (("esptool-4.12/no-board-answers", 2, ["esptool.py failed (exit status 2): ", ""]),
           ("esptool-4.12/success", 0,
            [f"{LISTS[0][1]} flashed: {IMAGE_SIZE:,} bytes written and verified. "]))


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def use_the_system_python():
    """Debian's python3-pyatspi is for Debian's own python3. A python3 of another installation
    first on PATH (pyenv, a virtual environment) cannot import it; the test then runs itself
    again under the python3 of the system's default search path."""
    if importlib.util.find_spec("pyatspi") is not None:
        return
    system = shutil.which("python3", path=os.defpath)
    if system and os.path.realpath(system) != os.path.realpath(sys.executable):
        os.execv(system, [system, *sys.argv])
    raise Failure("the Python module pyatspi is not installed (Debian package python3-pyatspi); "
                  "./setup.sh installs it")


def start_session_bus(env, log):
    """A dbus-daemon with the system's session configuration, so that it starts the
    accessibility bus on demand; returns the process and its address."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--print-address=1"],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
    seen = b""
    deadline = time.monotonic() + LIMIT
    while not seen.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([bus.stdout], [], [], deadline - time.monotonic())
        piece = os.read(bus.stdout.fileno(), 256) if ready else b""
        if not piece:
            break
        seen += piece
    address = seen.decode().strip()
    if not address:
        xdisplay.end_process(bus)
        log.seek(0)
        raise Skip("no session bus can be started here: " + log.read().decode().strip())
    return bus, address


def turn_on_screen_reader_support(address):
    """Says on the session bus that a screen reader runs, as one says when it starts: the
    accessibility bus starts, and programs started from now on speak on it. Returns the pid of
    the accessibility bus's launcher, which the session bus started."""
    from gi.repository import Gio, GLib

    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    try:
        bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled",
                                             GLib.Variant("b", True))),
                      None, Gio.DBusCallFlags.NONE, LIMIT * 1000, None)
        pid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                            GLib.Variant("(s)", ("org.a11y.Bus",)), GLib.VariantType("(u)"),
                            Gio.DBusCallFlags.NONE, LIMIT * 1000, None).unpack()[0]
    except GLib.Error as e:
        raise Failure("the accessibility bus did not start (its launcher, at-spi-bus-launcher, "
                      f"comes with the Debian package at-spi2-core): {e.message}")
    finally:
        bus.close_sync(None)
    return pid


def end_pid(pid):
    """Waits, bounded, for a process the session bus started to end once the bus is gone, and
    ends it by its pid if it does not. A zombie has ended: whoever reaps it, once the bus that
    started it is gone, may take a second or more to."""
    def gone():
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rpartition(")")[2].split()[0] in ("Z", "X")
        except (FileNotFoundError, ProcessLookupError):
            return True
    try:
        xdisplay.wait_for(gone, 5, f"process {pid} to end", interval=0.02)
    except TimeoutError:
        os.kill(pid, 15)
        xdisplay.wait_for(gone, 5, f"process {pid} to end after SIGTERM", interval=0.02)


def fresh(accessible):
    """The accessible as the program describes it now, not as the client last cached it."""
    accessible.clear_cache()
    return accessible


def find_lists(pyatspi, program):
    def application():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == program.pid:
                return app
        return None

    app = xdisplay.wait_for(application, LIMIT, "the program on the accessibility bus")

    def lists():
        found = pyatspi.findAllDescendants(app, lambda a: a.getRole() == pyatspi.ROLE_COMBO_BOX)
        return found if len(found) == len(LISTS) else None

    return app, xdisplay.wait_for(lists, LIMIT, "both lists on the accessibility bus")


def text_field(pyatspi, combo):
    """The field one types in: the list's child that holds the text, which a screen reader
    reads as the list's value."""
    fields = [child for child in combo if child is not None
              and child.getRole() == pyatspi.ROLE_TEXT]
    check(len(fields) == 1, f"{combo.name!r} has {len(fields)} text fields, not one")
    return fields[0]


def value(pyatspi, combo):
    return fresh(text_field(pyatspi, combo)).queryText().getText(0, -1)


def heard(pyatspi, combos):
    """What each list is announced by: (name, value)."""
    return [(fresh(combo).name, value(pyatspi, combo)) for combo in combos]


def xdotool(x, *args):
    subprocess.run(["xdotool", *args], env=x.environment(), check=True, capture_output=True,
                   timeout=LIMIT)


def read_line(pipe, limit, what):
    """One line from `pipe`, waited for at most `limit` seconds."""
    seen = b""
    deadline = time.monotonic() + limit
    while not seen.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            raise TimeoutError(f"gave up after {limit} s waiting for {what}")
        piece = os.read(pipe.fileno(), 256)
        if not piece:
            raise Failure(f"{what} never came: the pipe closed after {seen!r}")
        seen += piece
    return seen.decode()


class CatalogueServer:
    """`with CatalogueServer(folder) as server:` runs tests/https_server.py, serving a catalogue
    with the typed board's entry and its image; server.catalogue_url() waits for it to listen
    and gives the catalogue's address, server.ca_file the CA to trust."""

    def __init__(self, folder):
        self.folder = folder
        self.ca_file = os.path.join(folder, "ca.pem")
        self.process = None

    def __enter__(self):
        os.makedirs(os.path.join(self.folder, "www", "firmware", "node"))
        with open(os.path.join(self.folder, "www", "image.bin"), "wb") as f:
            f.write(firmware_image(IMAGE_SIZE))
        # Started first: it makes its certificates while the X server and the buses start,
        # unless CTest has made them for the whole run.
        shared = os.environ.get("FLASHER_TEST_CERTIFICATES")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "https_server.py"), "--dir", self.folder,
             "--lifetime", str(4 * LIMIT)] + (["--certificates", shared] if shared else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        return self

    def __exit__(self, *exc):
        xdisplay.end_process(self.process)
        self.process.stdout.close()

    def catalogue_url(self):
        line = read_line(self.process.stdout, LIMIT, "the test server to listen")
        port = int(line.split()[1])
        path = "/firmware/node/firmware-mapping.json"
        with open(os.path.join(self.folder, "www") + path, "w") as f:
            json.dump({LISTS[0][1]: {"url": f"https://127.0.0.1:{port}/image.bin"}}, f)
        return f"https://127.0.0.1:{port}{path}"


def write_tool(folder):
    """An esptool.py for the front of PATH that runs tests/standin/esptool.py as the file
    beside it says; returns a function that says it for the next flash."""
    os.mkdir(folder)
    settings = os.path.join(folder, "standin.env")
    tool = os.path.join(folder, "esptool.py")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\nset -a\n. " + shlex.quote(settings) + "\nexec "
                + shlex.quote(os.path.join(HERE, "standin", "esptool.py")) + ' "$@"\n')
    os.chmod(tool, 0o755)

    def next_flash(recorded, status):
        with open(settings, "w") as f:
            f.write("STANDIN_RECORDED="
                    + shlex.quote(os.path.join(HERE, "esptool-output", recorded))
                    + f"\nSTANDIN_EXIT_CODE={status}\n")

    return next_flash


class Listener:
    """The events a screen reader acts on, as they arrive: a notification shown, with the words
    it holds when it arrives, and the focus given to a control."""

    def __init__(self, pyatspi):
        from gi.repository import GLib

        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.events = []  # ("heard", words) or ("focus", role, name)
        # Registered before the program starts: Qt's bridge sends only the event types that
        # some client listens for.
        pyatspi.Registry.registerEventListener(self.on_event, "object:state-changed:showing",
                                               "object:state-changed:focused")

    def on_event(self, event):
        pyatspi = self.pyatspi
        if event.detail1 != 1:
            return
        source = fresh(event.source)
        if event.type == "object:state-changed:focused":
            self.events.append(("focus", source.getRoleName(), source.name))
        elif source.getRole() == pyatspi.ROLE_NOTIFICATION:
            # What a screen reader reads of a notification as it is shown: its name, and the
            # labels inside it.
            parts = [source.name] + [fresh(child).name for child in source if child is not None
                                     and child.getRole() == pyatspi.ROLE_LABEL]
            self.events.append(("heard", "\n".join(part for part in parts if part)))

    def pump(self):
        """Hands the events that have arrived to on_event: pyatspi does so only while the main
        context runs."""
        while self.context.pending():
            self.context.iteration(False)

    def heard(self):
        self.pump()
        return [words for kind, words, *_ in self.events if kind == "heard"]


def own_lines(area_text, recorded):
    """The program's own lines at the end of the output area: those after the last line of the
    recorded session that the stand-in replayed."""
    with open(os.path.join(HERE, "esptool-output", recorded + ".merged"), encoding="utf-8") as f:
        last = f.read().splitlines()[-1]
    lines = area_text.splitlines()
    check(last in lines, f"the tool's last line {last!r} is not in the output area:\n{area_text}")
    after = len(lines) - lines[::-1].index(last)
    return [line for line in lines[after:] if line]


def flash_ends_heard(x, pyatspi, app, listener, next_flash):
    """Presses the button for each of FLASHES in turn, the keyboard focus on it, and checks what
    a screen reader is told at each end: the program's last lines, the same as the output area
    ends with, in a notification shown for that end, with the focus back on the button and
    moved nowhere by the notification."""
    button = pyatspi.findDescendant(app, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON)
    check(button is not None, "no button on the accessibility bus")

    def button_focused():
        return fresh(button).getState().contains(pyatspi.STATE_FOCUSED)

    def area_text():
        area = pyatspi.findDescendant(app, lambda a: a.name == "Flashing tool output")
        check(area is not None, "no output area on the accessibility bus")
        return fresh(area).queryText().getText(0, -1)

    xdisplay.wait_for(button_focused, LIMIT, "the button to have the keyboard focus",
                      interval=0.02)
    for number, (recorded, status, beginnings) in enumerate(FLASHES, 1):
        next_flash(recorded, status)
        listener.pump()
        listener.events.clear()
        xdotool(x, "key", "space")
        try:
            xdisplay.wait_for(listener.heard, LIMIT, f"flash {number}'s end to be presented",
                              interval=0.02)
        except TimeoutError as e:
            raise Failure(f"{e}; the events seen: {listener.events}; the output area holds "
                          f"{area_text()!r}")
        # One question to the program, answered after every event it sent before: any move of
        # the focus that came with the notification has arrived by now.
        check(button_focused(), f"after flash {number}, the button does not have the focus")
        words = listener.heard()
        events = list(listener.events)
        check(len(words) == 1, f"flash {number}'s end was presented {len(words)} times: {events}")
        after = events[events.index(("heard", words[0])) + 1:]
        check(not any(kind == "focus" for kind, *_ in after),
              f"the focus moved after flash {number}'s end was presented: {events}")
        own = own_lines(area_text(), recorded)
        check(len(own) == len(beginnings) and all(line.startswith(beginning) and line != beginning
                                                  for line, beginning in zip(own, beginnings)),
              f"flash {number} ends with {own}, not lines beginning {beginnings}")
        check(words[0] == "\n".join(own),
              f"after flash {number}, a screen reader is told {words[0]!r}, not the program's "
              f"last lines {own}")
        print(f"flash {number}: heard {words[0]!r}")


def test(program_path, tmp):
    programs.require("Xvfb", "xwd", "xdotool", "dbus-daemon", "openssl")
    # The session's own directories, so that nothing lands in the user's.
    own = {name: os.path.join(tmp, name.lower()) for name in
           ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME")}
    for directory in own.values():
        os.mkdir(directory, 0o700)
    next_flash = write_tool(os.path.join(tmp, "bin"))
    image_folder = os.path.join(tmp, "image")
    os.mkdir(image_folder, 0o700)
    with CatalogueServer(os.path.join(tmp, "server")) as server, xdisplay.Xvfb() as x, \
            open(os.path.join(tmp, "bus.log"), "w+b") as bus_log, \
            open(os.path.join(tmp, "program.log"), "w+b") as program_log:
        # Accessibility is on because the bus says a screen reader runs, not because a
        # variable of the caller's forces it.
        env = {k: v for k, v in x.environment(**own).items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_ACCESSIBILITY")}
        # The accessibility bus's launcher reads its settings; none of the user's are wanted.
        env["GSETTINGS_BACKEND"] = "memory"
        bus, address = start_session_bus(env, bus_log)
        launcher = None
        program = None
        try:
            launcher = turn_on_screen_reader_support(address)
            env["DBUS_SESSION_BUS_ADDRESS"] = address
            # This process reads the bus as a screen reader would: the library finds the
            # accessibility bus through the session bus named in its environment.
            os.environ.update(env)
            os.environ.pop("AT_SPI_BUS_ADDRESS", None)
            import pyatspi

            listener = Listener(pyatspi)
            # The stand-in first on PATH, for the program and the tool it starts.
            env["PATH"] = os.path.join(tmp, "bin") + os.pathsep + env.get("PATH", os.defpath)
            program = subprocess.Popen([program_path, server.catalogue_url(), server.ca_file,
                                        image_folder], cwd=tmp, env=env,
                                       stdin=subprocess.DEVNULL, stdout=program_log,
                                       stderr=subprocess.STDOUT)
            app, combos = find_lists(pyatspi, program)
            before = heard(pyatspi, combos)
            check(before == [(caption, "") for caption, _ in LISTS],
                  f"before typing, the lists are announced as {before}")

            # The keyboard as a user has it: the window has the focus, which is in the first
            # list, and the keys go through the X server to whatever has the focus.
            xdotool(x, "search", "--sync", "--name", f"^{TITLE}$", "windowfocus", "--sync")
            xdisplay.wait_for(
                lambda: fresh(combos[0]).getState().contains(pyatspi.STATE_FOCUSED), LIMIT,
                "the board list to have the keyboard focus")
            for _, typed in LISTS:
                xdotool(x, "type", "--delay", "20", typed)
                xdotool(x, "key", "Tab")
            # The keys are taken in their order: once the last list holds its text, every key
            # has been taken.
            xdisplay.wait_for(lambda: value(pyatspi, combos[-1]) == LISTS[-1][1], LIMIT,
                              f"the last list to hold {LISTS[-1][1]!r}")
            after = heard(pyatspi, combos)
            check(after == list(LISTS), f"after typing, the lists are announced as {after}")
            print(f"over the accessibility bus, before typing: {before}; after: {after}")
            # The last Tab took the focus to the button.
            flash_ends_heard(x, pyatspi, app, listener, next_flash)
            # SIGTERM closes the window; the program then ends as after any close, and a
            # sanitizer's finding at its exit fails the test.
            status = xdisplay.end_process(program)
            program = None
            program_log.seek(0)
            check(status == 0, f"the program ended with status {status}:\n"
                  + program_log.read().decode(errors="replace"))
        finally:
            if program is not None:
                xdisplay.end_process(program)
            xdisplay.end_process(bus)
            if launcher is not None:
                end_pid(launcher)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    try:
        use_the_system_python()
        with tempfile.TemporaryDirectory() as tmp:
            test(os.path.abspath(args.program), tmp)
    except Skip as e:
        print(f"SKIP: {e}", file=sys.stderr)
        return SKIPPED
    except (Failure, TimeoutError, RuntimeError, subprocess.SubprocessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
