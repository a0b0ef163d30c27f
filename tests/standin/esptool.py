#!/usr/bin/python3
"""Stand-in for the flashing tool in the tests; never touches a serial port.

Driven by the environment it inherits from the program under test:
  STANDIN_LOG           file to write a JSON record of the name it was started by (its file's
                        name, "esptool.py" or "esptool"), its arguments, NO_COLOR and its pid,
                        rewritten with "completed" once it has done all it was told; every
                        start also adds its pid as a line to the file <STANDIN_LOG>.starts,
                        and adds to <STANDIN_LOG>.images a JSON line with its pid, its
                        arguments and the SHA-256 of the image it was given (its last
                        argument) when it starts, and another when it is done
  STANDIN_PLAY          file whose bytes are written to standard output, as they stand
  STANDIN_RECORDED      a recorded session, tests/esptool-output/<version>/<case>: the lines of
                        <case>.merged are written in their order, each to the stream that
                        <case>.stderr says it came on, with {image} standing for the image path
  STANDIN_AFTER_BYTES   that many more bytes of output lines after the played output
  STANDIN_STDERR_BYTES  that many bytes of lines on standard error after the played output, in
                        turn with those of STANDIN_AFTER_BYTES
  STANDIN_IGNORE_TERM   "1": ignore SIGTERM, as a tool busy in a system call may seem to
  STANDIN_HOLD          seconds to stay running after the output, standard output still open
  STANDIN_HOLD_UNTIL    a file: stay running after the output until it exists
  STANDIN_CLOSE_STDOUT  "1": close standard output before holding
  STANDIN_SIGNAL        a signal number the stand-in sends itself after the played output
  STANDIN_EXIT_CODE     its exit status at the end (0 when unset)
It ends itself after 60 seconds whatever happens, so no test can leave it behind for long.
"""

import hashlib
import json
import os
import signal
import sys
import time

signal.alarm(60)
env = os.environ


def write_record(completed):
    if not env.get("STANDIN_LOG"):
        return
    record = {"program": os.path.basename(sys.argv[0]), "argv": sys.argv[1:],
              "no_color": env.get("NO_COLOR"), "pid": os.getpid(), "completed": completed}
    with open(env["STANDIN_LOG"] + ".new", "w") as f:
        json.dump(record, f)
    os.replace(env["STANDIN_LOG"] + ".new", env["STANDIN_LOG"])


def note_image(when):
    """What the image holds now, as the tool reads it."""
    if not env.get("STANDIN_LOG"):
        return
    try:
        with open(sys.argv[-1], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    except (OSError, IndexError):
        digest = None
    with open(env["STANDIN_LOG"] + ".images", "a") as f:
        f.write(json.dumps({"pid": os.getpid(), "when": when, "argv": sys.argv[1:],
                            "sha256": digest}) + "\n")


write_record(False)
if env.get("STANDIN_LOG"):
    with open(env["STANDIN_LOG"] + ".starts", "a") as f:
        f.write(f"{os.getpid()}\n")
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
