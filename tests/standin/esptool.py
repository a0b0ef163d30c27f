#!/usr/bin/python3
"""Stand-in for the flashing tool in the tests; never touches a serial port.

Driven by the environment it inherits from the program under test:
  STANDIN_LOG           file to write a JSON record of its arguments, NO_COLOR and its pid,
                        rewritten with "completed" once it has done all it was told; every
                        start also adds its pid as a line to the file <STANDIN_LOG>.starts
  STANDIN_PLAY          file whose bytes are written to standard output, as they stand
  STANDIN_AFTER_BYTES   that many more bytes of output lines after the played output
  STANDIN_STDERR_BYTES  that many bytes written to standard error first
  STANDIN_HOLD          seconds to stay running after the output, standard output still open
  STANDIN_CLOSE_STDOUT  "1": close standard output before holding
  STANDIN_SIGNAL        a signal number the stand-in sends itself after the played output
  STANDIN_EXIT_CODE     its exit status at the end (0 when unset)
It ends itself after 60 seconds whatever happens, so no test can leave it behind for long.
"""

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
    record = {"argv": sys.argv[1:], "no_color": env.get("NO_COLOR"), "pid": os.getpid(),
              "completed": completed}
    with open(env["STANDIN_LOG"] + ".new", "w") as f:
        json.dump(record, f)
    os.replace(env["STANDIN_LOG"] + ".new", env["STANDIN_LOG"])


write_record(False)
if env.get("STANDIN_LOG"):
    with open(env["STANDIN_LOG"] + ".starts", "a") as f:
        f.write(f"{os.getpid()}\n")

err_bytes = int(env.get("STANDIN_STDERR_BYTES", "0"))
while err_bytes > 0:
    piece = b"e" * min(err_bytes, 65536)
    sys.stderr.buffer.write(piece)
    err_bytes -= len(piece)
sys.stderr.buffer.flush()

out = sys.stdout.buffer
if env.get("STANDIN_PLAY"):
    with open(env["STANDIN_PLAY"], "rb") as f:
        out.write(f.read())
    out.flush()

if env.get("STANDIN_SIGNAL"):
    os.kill(os.getpid(), int(env["STANDIN_SIGNAL"]))

after = int(env.get("STANDIN_AFTER_BYTES", "0"))
line = b"output after the end of the useful output\n"
while after > 0:
    out.write(line)
    after -= len(line)
out.flush()

if env.get("STANDIN_CLOSE_STDOUT") == "1":
    os.close(1)
hold = float(env.get("STANDIN_HOLD", "0"))
if hold > 0:
    time.sleep(hold)
write_record(True)
sys.exit(int(env.get("STANDIN_EXIT_CODE", "0")))
