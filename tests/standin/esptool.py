#!/bin/sh
''':'
# The check of "version" comes before every run and is waited for: the shell answers it, in a
# fraction of Python's start. All else is the Python below, in this same process and file.
if [ "$#" -eq 1 ] && [ "$1" = version ] && [ -z "${STANDIN_BROKEN-}" ]; then
  if [ -n "${STANDIN_LOG-}" ]; then
    read -r stat < /proc/$$/stat
    set -- ${stat##*) } # after the name: state, parent, process group
    echo "$$ $3" >> "$STANDIN_LOG.versions"
  fi
  printf 'esptool.py v4.12.0\n4.12.0\n'
  exit 0
fi
exec /usr/bin/python3 -S "$0" "$@"
'''
"""Stand-in for the flashing tool in the tests; never touches a serial port.

Started with the one argument "version", it answers as esptool 4.12 does ("esptool.py v4.12.0"
and "4.12.0", status 0) and does nothing else; any other command line is a flash.

Driven by the environment it inherits from the program under test:
  STANDIN_LOG           file to write a JSON record of a flash: the name it was started by (its
                        file's name, "esptool.py" or "esptool"), the path it was started by
                        ("path"), its arguments, NO_COLOR, its
                        pid and its process group ("pgid"), rewritten with "completed" once it
                        has done all it was told. Every start for a flash also adds "<pid>
                        <pgid>" as a line to the file <STANDIN_LOG>.starts, and every "version"
                        the same line to <STANDIN_LOG>.versions, which the record never tells of.
                        A flash also adds to <STANDIN_LOG>.images a JSON line with its pid, its
                        arguments and the SHA-256 of the image it was given (its last argument)
                        when it starts, and another when it is done
  STANDIN_BROKEN        every start, "version" included, fails as a broken installation does,
                        writing what that writes on standard error:
                          "env-python"      a source tree on PATH, whose first line
                                            (#!/usr/bin/env python) names a python that the
                                            system lacks: env's words, status 127
                          "crlf"            a first line that ends in CR LF: env's words, with
                                            the CR in the name it looked for, status 127
                          "missing-module"  a pip installation whose modules are gone: Python's
                                            traceback, ending in ModuleNotFoundError, status 1
                          "hang"            it never answers, and sleeps until it is ended
  STANDIN_PLAY          file whose bytes are written to standard output, as they stand
  STANDIN_RECORDED      a recorded session, tests/esptool-output/<version>/<case>: the lines of
                        <case>.merged are written in their order, each to the stream that
                        <case>.stderr says it came on, with {image} standing for the image path
  STANDIN_AFTER_BYTES   that many more bytes of output lines after the played output
  STANDIN_STDERR_BYTES  that many bytes of lines on standard error after the played output, in
                        turn with those of STANDIN_AFTER_BYTES
  STANDIN_IGNORE_TERM   "1": ignore SIGTERM, as a tool busy in a system call may seem to
  STANDIN_LEAVE_CHILD   "1": after the output, exit at once (with STANDIN_EXIT_CODE) but leave a
                        child behind that goes on as told (holding, ...) with standard output
                        open, as a wrapper does that starts the tool in the background
  STANDIN_HOLD          seconds to stay running after the output, standard output still open
  STANDIN_HOLD_UNTIL    a file: stay running after the output until it exists
  STANDIN_CLOSE_STDOUT  "1": close standard output before holding
  STANDIN_SIGNAL        a signal number the stand-in sends itself after the played output
  STANDIN_EXIT_CODE     its exit status at the end (0 when unset)
  STANDIN_BOARD         "esp32": the board at the port is an ESP32. Told --chip esp8266, it
                        replays esptool 4.12's refusal (tests/esptool-output/esptool-4.12/
                        wrong-chip) with its status 2; told --chip auto, it takes the board for
                        what it answers as and writes the image, as esptool then does
It ends itself after 60 seconds whatever happens, so no test can leave it behind for long.
"""

# Every row of the suite runs a flash: Python starts without the site module (-S above: the
# standard library alone is needed) and imports no module that imports many more. signal, json
# and hashlib would each do, and together would take as long as Python's own start; their C
# parts do what is needed here.
import os
import sys
import time

try:
    import _signal as signal
except ImportError:
    import signal

signal.alarm(60)
env = os.environ


def json_text(value):
    """`value` (text, a number, true, false, null, a list or an object of those) as JSON."""
    if value is None or isinstance(value, bool):
        return {None: "null", True: "true", False: "false"}[value]
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        # Every character outside printable ASCII as an escape, one beyond the BMP as a pair.
        text = []
        for c in value:
            code = ord(c)
            if 0x20 <= code < 0x7F and c not in '"\\':
                text.append(c)
            elif code > 0xFFFF:
                code -= 0x10000
                text.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
            else:
                text.append("\\u%04x" % code)
        return '"' + "".join(text) + '"'
    if isinstance(value, list):
        return "[" + ", ".join(json_text(item) for item in value) + "]"
    return "{" + ", ".join(json_text(k) + ": " + json_text(v) for k, v in value.items()) + "}"


def sha256(data):
    try:
        from _sha2 import sha256 as digest  # Python 3.12 and later
    except ImportError:
        try:
            from _sha256 import sha256 as digest
        except ImportError:
            from hashlib import sha256 as digest
    return digest(data).hexdigest()


BROKEN = {
    "env-python": (127, "/usr/bin/env: 'python': No such file or directory\n"),
    "crlf": (127, "/usr/bin/env: 'python3\r': No such file or directory\n"),
    "missing-module": (1, "Traceback (most recent call last):\n"
                          '  File "/usr/local/bin/esptool.py", line 5, in <module>\n'
                          "    from esptool import _main\n"
                          '  File "/usr/local/lib/python3.11/dist-packages/esptool/__init__.py",'
                          " line 42, in <module>\n"
                          "    import serial\n"
                          "ModuleNotFoundError: No module named 'serial'\n"),
}
version_check = sys.argv[1:] == ["version"]


def write_record(completed):
    if not env.get("STANDIN_LOG"):
        return
    record = {"program": os.path.basename(sys.argv[0]), "path": sys.argv[0],
              "argv": sys.argv[1:], "no_color": env.get("NO_COLOR"), "pid": os.getpid(),
              "pgid": os.getpgrp(), "completed": completed}
    with open(env["STANDIN_LOG"] + ".new", "w") as f:
        f.write(json_text(record))
    os.replace(env["STANDIN_LOG"] + ".new", env["STANDIN_LOG"])


def note_image(when):
    """What the image holds now, as the tool reads it."""
    if not env.get("STANDIN_LOG"):
        return
    try:
        with open(sys.argv[-1], "rb") as f:
            digest = sha256(f.read())
    except (OSError, IndexError):
        digest = None
    with open(env["STANDIN_LOG"] + ".images", "a") as f:
        f.write(json_text({"pid": os.getpid(), "when": when, "argv": sys.argv[1:],
                            "sha256": digest}) + "\n")


if env.get("STANDIN_LOG"):
    with open(env["STANDIN_LOG"] + (".versions" if version_check else ".starts"), "a") as f:
        f.write(f"{os.getpid()} {os.getpgrp()}\n")
broken = env.get("STANDIN_BROKEN")
if broken == "hang":
    while True:
        time.sleep(60)
if broken:
    status, words = BROKEN[broken]
    sys.stderr.write(words)
    sys.exit(status)
if version_check:  # here only when Python was started on this file itself
    print("esptool.py v4.12.0\n4.12.0")
    sys.exit(0)
write_record(False)
note_image("start")

if env.get("STANDIN_IGNORE_TERM") == "1":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def recorded_session(case):
    """The lines of a recorded session, each with the stream it came on. The streams were recorded
    apart and together; standard error's lines are found in the merged order from its end, where
    the tool's errors are."""
    with open(case + ".merged", "rb") as f:
        merged = f.read().replace(b"{image}", os.fsencode(sys.argv[-1])).splitlines(True)
    with open(case + ".stderr", "rb") as f:
        errors = f.read().replace(b"{image}", os.fsencode(sys.argv[-1])).splitlines(True)
    streams = [1] * len(merged)
    for at in reversed(range(len(merged))):
        if errors and merged[at] == errors[-1]:
            streams[at] = 2
            errors.pop()
    if errors:
        sys.exit(f"stand-in: {case}.stderr is not part of {case}.merged")
    return zip(streams, merged)


out = sys.stdout.buffer
if env.get("STANDIN_BOARD") == "esp32":
    args = sys.argv[1:]
    chip = args[args.index("--chip") + 1] if "--chip" in args else "auto"
    if chip == "esp8266":
        env["STANDIN_RECORDED"] = os.path.join(os.path.dirname(os.path.realpath(sys.argv[0])),
                                               "..", "esptool-output", "esptool-4.12",
                                               "wrong-chip")
        env["STANDIN_EXIT_CODE"] = "2"
    elif chip == "auto":
        out.write(b"Detecting chip type... ESP32\nChip is ESP32-D0WD-V3 (revision v3.1)\n"
                  b"Writing at 0x00000000... (100 %)\n"
                  b"Wrote 4096 bytes (139 compressed) at 0x00000000 in 0.1 seconds...\n"
                  b"Hash of data verified.\n")
        out.flush()
if env.get("STANDIN_PLAY"):
    with open(env["STANDIN_PLAY"], "rb") as f:
        out.write(f.read())
    out.flush()
if env.get("STANDIN_RECORDED"):
    # Unbuffered, so that the two streams meet in a shared pipe in exactly this order.
    for stream, line in recorded_session(env["STANDIN_RECORDED"]):
        os.write(stream, line)

if env.get("STANDIN_SIGNAL"):
    os.kill(os.getpid(), int(env["STANDIN_SIGNAL"]))

# Floods after the played output, in pieces of 64 KiB taken in turn from each stream.
after = {out: int(env.get("STANDIN_AFTER_BYTES", "0")),
         sys.stderr.buffer: int(env.get("STANDIN_STDERR_BYTES", "0"))}
piece = b"output after the end of the useful output\n" * 1560
while any(left > 0 for left in after.values()):
    for stream, left in after.items():
        if left > 0:
            stream.write(piece[:left])
            stream.flush()
            after[stream] = left - len(piece)

if env.get("STANDIN_LEAVE_CHILD") == "1" and os.fork() > 0:
    os._exit(int(env.get("STANDIN_EXIT_CODE", "0")))
if env.get("STANDIN_CLOSE_STDOUT") == "1":
    os.close(1)
hold = float(env.get("STANDIN_HOLD", "0"))
if hold > 0:
    time.sleep(hold)
while env.get("STANDIN_HOLD_UNTIL") and not os.path.exists(env["STANDIN_HOLD_UNTIL"]):
    time.sleep(0.01)  # bounded by the alarm above
note_image("end")
write_record(True)
sys.exit(int(env.get("STANDIN_EXIT_CODE", "0")))
