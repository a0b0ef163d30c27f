#!/usr/bin/python3 -S
"""Stand-in for the flashing tool that leaves a zombie in its process group; never touches a
serial port.

Started with the one argument "version", it answers as esptool 4.12 does. Any other command
line is a flash that works: it starts a child that exits at once, waits until the child has
exited without reaping it (WNOWAIT), writes "zombie <pid>" and two lines of esptool's, and exits 0.
The child stays a zombie of the group for whoever inherits it; where nothing reaps orphans, it
stays one for good.
"""
import os
import sys

if sys.argv[1:] == ["version"]:
    sys.stdout.write("esptool.py v4.12.0\n4.12.0\n")
    sys.exit(0)
child = os.fork()
if child == 0:
    os._exit(0)
os.waitid(os.P_PID, child, os.WEXITED | os.WNOWAIT)
sys.stdout.write("zombie %d\nWrote 4096 bytes at 0x00000000\nHard resetting via RTS pin...\n"
                 % child)
sys.stdout.flush()
os._exit(0)
