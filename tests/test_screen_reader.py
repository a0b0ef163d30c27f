#!/usr/bin/env python3
"""What a screen reader hears of the window, read from outside the program as a screen reader
reads it: over AT-SPI, the desktop's accessibility bus.

  test_screen_reader.py --program PATH

Starts the program under an X server (Xvfb) and a session bus (dbus-daemon) of its own, with
accessibility turned on there the way a screen reader turns it on, types into both lists with
key presses on the X server (xdotool), and reads each list's name and the text it holds over
the bus, before and after typing. Nothing of the user's own session is used or touched.

Needs Xvfb, xwd, xdotool, dbus-daemon, at-spi2-core and python3-pyatspi (./setup.sh installs
them). Exits 77, which CTest counts as skipped, only when no session bus can be started here.
"""

import argparse
import importlib.util
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import programs
import xdisplay

TITLE = "Velkor ESP8266 Firmware Flasher Tool"
LIMIT = 30  # seconds for each thing waited for
SKIPPED = 77
# Each list, in the order of the window's stack: its caption, and what is typed into it.
LISTS = (("Select Board:", "Wemos D1"), ("Select Serial Port:", "/dev/ttyUSB0"))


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
    ends it by its pid if it does not."""
    def gone():
        try:
            os.kill(pid, 0)
            return False
        except ProcessLookupError:
            return True
    try:
        xdisplay.wait_for(gone, 5, f"process {pid} to end")
    except TimeoutError:
        os.kill(pid, 15)
        xdisplay.wait_for(gone, 5, f"process {pid} to end after SIGTERM")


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

    return xdisplay.wait_for(lists, LIMIT, "both lists on the accessibility bus")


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


def test(program_path, tmp):
    programs.require("Xvfb", "xwd", "xdotool", "dbus-daemon")
    # The session's own directories, so that nothing lands in the user's.
    own = {name: os.path.join(tmp, name.lower()) for name in
           ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME")}
    for directory in own.values():
        os.mkdir(directory, 0o700)
    with xdisplay.Xvfb() as x, open(os.path.join(tmp, "bus.log"), "w+b") as bus_log, \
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

            program = subprocess.Popen([program_path], cwd=tmp, env=env,
                                       stdin=subprocess.DEVNULL, stdout=program_log,
                                       stderr=subprocess.STDOUT)
            combos = find_lists(pyatspi, program)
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
