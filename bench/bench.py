#!/usr/bin/env python3
"""Runs the benchmarks and prints one table: each figure of the program beside its reference,
both measured in the same rounds, one after the other (A B A B ...), with the median, minimum
and maximum over the rounds.

Called by bench/run once everything is built; starts its own Xvfb and nginx.
  bench.py --build DIR [--rounds N] [--only NAME,...] [--results FILE] [--smoke]
--smoke: one round at small sizes, only to show that every benchmark still runs; its figures
mean nothing.
"""

import argparse
import datetime
import json
import os
import platform
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))
from firmware_image import image_pieces  # noqa: E402
from https_server import make_certificates  # noqa: E402

TITLE = "Velkor ESP8266 Firmware Flasher Tool"
# The largest image the program downloads: no ESP8266 holds more.
IMAGE_MIB = 16
FOLLOW_LINES = 100_000
TOOL_SECONDS = 3.0
# What strains the output area's layout: one line of a mebibyte without a space, and a flood of
# short lines at once.
LONG_LINE = 1 << 20
FLOOD_LINES = 2_000
# What a tool can write that never ends a line: as much as the largest image.
NO_LINE_END = 16 << 20
# A hostile catalogue: this many spellings of the board, in other cases and spacing, none of
# them the one typed.
NEAR_SPELLINGS = 150_000
SMOKE = dict(image_mib=1, follow_lines=2_000, tool_seconds=0.2, long_line=64 << 10,
             flood_lines=200, no_line_end=256 << 10, near_spellings=2_000)
COMMAND_LIMIT = 120  # seconds; no single measured command takes more than a few


def write_image(path, size):
    with open(path, "wb") as f:
        for piece in image_pieces(size):
            f.write(piece)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(command, env=None, cwd=None, timeout=COMMAND_LIMIT, stdout=subprocess.PIPE):
    done = subprocess.run(command, env=env, cwd=cwd, timeout=timeout, stdout=stdout,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def fields(line):
    """'name value name value ...' as a dict of floats."""
    words = line.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def end(process):
    """Ends a process of the bench's own: SIGTERM, then SIGKILL if it has not ended in 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


def timed(command, **kwargs):
    start = time.monotonic()
    run(command, **kwargs)
    return time.monotonic() - start


class Nginx:
    """nginx serving a folder over HTTPS on 127.0.0.1, with a CA made for this run."""

    def __init__(self, folder):
        self.folder = folder
        self.www = os.path.join(folder, "www")
        os.makedirs(self.www)
        os.makedirs(os.path.join(folder, "temp"))
        # nginx's workers drop root; they must be able to read what they serve.
        os.chmod(folder, 0o755)
        cert, _expired, key = make_certificates(folder)
        self.ca = os.path.join(folder, "ca.pem")
        self.port = free_port()
        temp = os.path.join(folder, "temp")
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {self.www};
  }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-p", folder, "-e", f"{folder}/error.log",
                                         "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.process.stderr.read().decode())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not listen within 10 s")

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/{name}"

    def put(self, name, data):
        path = os.path.join(self.www, name)
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)

    def put_image(self, name, size):
        """A well-formed image of `size` bytes, as the program checks what it downloads."""
        path = os.path.join(self.www, name)
        write_image(path, size)
        os.chmod(path, 0o644)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)


def summary(values, digits):
    if not values:
        return "-"
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}..{max(values):.{digits}f}]")


def ratio_met(row, values):
    """Whether the median meets the goal; None when the row has no goal."""
    if row["goal"] is None or not values:
        return None
    return row["goal"](statistics.median(values))


class Xvfb:
    """A virtual X server of our own on a free display; stopped by its PID."""

    def __init__(self):
        # Tried one after the other: a display can look free here and still be taken, for
        # instance by a server whose socket lives only in the abstract namespace.
        for number in random.sample(range(100, 1000), 20):
            if os.path.exists(f"/tmp/.X{number}-lock") or self.answers(number):
                continue
            self.process = subprocess.Popen(
                # -noreset: the server would otherwise reset when its last client leaves, and
                # refuse the next round's client for that moment.
                ["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while self.process.poll() is None and time.monotonic() < deadline:
                if self.answers(number):
                    self.display = f":{number}"
                    return
                time.sleep(0.05)
            self.stop()
        raise RuntimeError("Xvfb did not start on any free display")

    @staticmethod
    def answers(number):
        for address in (f"\0/tmp/.X11-unix/X{number}", f"/tmp/.X11-unix/X{number}"):
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(address)
                return True
            except OSError:
                pass
        return False

    def stop(self):
        end(self.process)


class Bench:
    def __init__(self, build, rounds, work, image_mib=IMAGE_MIB, follow_lines=FOLLOW_LINES,
                 tool_seconds=TOOL_SECONDS, long_line=LONG_LINE, flood_lines=FLOOD_LINES,
                 no_line_end=NO_LINE_END, near_spellings=NEAR_SPELLINGS):
        self.build, self.rounds, self.work = build, rounds, work
        self.image_mib, self.follow_lines, self.tool_seconds = image_mib, follow_lines, tool_seconds
        self.long_line, self.flood_lines, self.no_line_end = long_line, flood_lines, no_line_end
        self.near_spellings = near_spellings
        self.rows = []
        self.notes = []

    def binary(self, name):
        return os.path.join(self.build, "bench", name)

    def add(self, name, unit, program, reference=None, reference_name="", goal=None,
            goal_text="", on="ratio", digits=1):
        self.rows.append(dict(name=name, unit=unit, program=program, reference=reference or [],
                              reference_name=reference_name, goal=goal, goal_text=goal_text,
                              on=on, digits=digits))

    def interleaved(self, *measures):
        """Runs the measures one after the other each round (A B A B ...), after one round that
        is not counted; returns each one's results."""
        for measure in measures:
            measure()
        results = [[] for _ in measures]
        for _ in range(self.rounds):
            for measure, kept in zip(measures, results):
                kept.append(measure())
        return results


# The start-up reference does the one thing the program must do before its window: list the
# serial ports. The ratio is then the program's own overhead.
REFERENCE_WINDOW = "bare Qt window, same widgets, ports listed"


def startup(bench):
    assets = os.path.join(REPO, "assets")
    probe = bench.binary("startup_probe")

    def measure(program):
        return lambda: fields(run([probe, TITLE, program], cwd=assets).strip().splitlines()[-1])

    program, reference = bench.interleaved(
        measure(os.path.join(bench.build, "flasher", "velkor-flasher")),
        measure(bench.binary("reference_window")))
    bench.add("start-up: exec to window mapped and drawn", "ms",
              [r["drawn_ms"] for r in program], [r["drawn_ms"] for r in reference],
              REFERENCE_WINDOW, lambda r: r <= 1.10, "ratio <= 1.10")
    bench.add("start-up: resident memory 1 s after drawn", "MiB",
              [r["rss_kib"] / 1024 for r in program], [r["rss_kib"] / 1024 for r in reference],
              REFERENCE_WINDOW, lambda r: r <= 1.10, "ratio <= 1.10")


def high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def curl_download(url, ca, target, watch_memory=False):
    """Returns seconds and, with watch_memory, peak resident memory in MiB. The seconds are
    curl's own time_total, from the request to the end of the body, the span bench_download
    times in the program: a 16 MiB image takes not much longer than a process takes to start,
    so timing the whole process would favour the program. The peak is read
    from the kernel while curl runs: getrusage's figure for a child also counts this script's
    memory, which Linux carries over across fork and exec. Watching costs curl some time, so
    the timed runs do not watch."""
    process = subprocess.Popen(["curl", "-sS", "--fail", "--cacert", ca, "-o", target,
                                "--write-out", "%{time_total}", url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    while watch_memory and process.poll() is None:
        peak = max(peak, high_water_kib(process.pid))
        time.sleep(0.02)
    out, err = process.communicate(timeout=COMMAND_LIMIT)
    if process.returncode != 0:
        raise RuntimeError("curl failed: " + err.decode().strip())
    return float(out.decode().strip().replace(",", ".")), peak / 1024


def download(bench, nginx):
    target = os.path.join(bench.work, "download")
    os.makedirs(target)
    size_mib = bench.image_mib

    def program(name):
        def measure():
            out = run([bench.binary("bench_download"), nginx.url(name), nginx.ca, target])
            return fields(out.strip().splitlines()[-1])
        return measure

    big, curl = bench.interleaved(
        program("image.bin"),
        lambda: curl_download(nginx.url("image.bin"), nginx.ca, os.path.join(target, "curl.bin")))
    small, = bench.interleaved(program("small.bin"))
    curl_memory = [curl_download(nginx.url("image.bin"), nginx.ca, os.path.join(target, "curl.bin"),
                                 watch_memory=True)[1] for _ in range(3)]
    for r in big:
        if r["bytes"] != size_mib << 20:
            raise RuntimeError(f"the download wrote {r['bytes']:.0f} bytes")
    bench.add(f"download {size_mib} MiB over HTTPS: throughput", "MiB/s",
              [size_mib / r["seconds"] for r in big], [size_mib / s for s, _ in curl],
              "curl -o", lambda r: r >= 0.95, "ratio >= 0.95")
    bench.add(f"download: peak memory, {size_mib} MiB image vs 1 KiB image", "MiB",
              [r["peak_rss_kib"] / 1024 for r in big], [r["peak_rss_kib"] / 1024 for r in small],
              "same, 1 KiB image", lambda r: r <= 1.02, "flat (ratio <= 1.02)")
    bench.add(f"download: peak memory beside curl ({size_mib} MiB)", "MiB",
              [r["peak_rss_kib"] / 1024 for r in big][:len(curl_memory)], curl_memory,
              "curl -o (3 runs, watched)")


class StallingServer:
    """tests/https_server.py, whose routes stall on purpose: /stall sends one byte of a body
    and then nothing, /silent never answers. On 127.0.0.1, with a CA made for this run."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.ca = os.path.join(folder, "ca.pem")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(REPO, "tests", "https_server.py"), "--dir", folder,
             "--lifetime", "3600"], stdout=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        if len(words) < 2 or words[0] != "PORT":
            self.stop()
            raise RuntimeError("the tests' HTTPS server did not start")
        self.port = int(words[1])

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stop(self):
        end(self.process)


# A stop must end a transfer at once: within a fifth of a second, in every round.
STOP_GOAL_MS = 200
REFERENCE_TRANSFER = "libcurl's easy interface, progress callback, low-speed limit (as before)"


def stop(bench):
    """The time from a stop request to the end of a stalled transfer, the user closing the
    window or the session ending, and the time a stalled transfer runs past its limit."""
    server = StallingServer(os.path.join(bench.work, "stalling"))
    try:
        def measure(kind, side, path):
            command = [bench.binary("bench_stop"), kind, side, server.url(path), server.ca]
            return lambda: fields(run(command).strip())["ms"]

        for path, name in (("/stall/100000", "stop during a download that has stalled"),
                           ("/silent", "stop while the catalogue's reply never comes")):
            program, reference = bench.interleaved(measure("stop", "program", path),
                                                   measure("stop", "reference", path))
            bench.add(f"{name}: stop request to the end of the transfer", "ms", program,
                      reference, REFERENCE_TRANSFER, goal=lambda v: v <= STOP_GOAL_MS,
                      goal_text=f"<= {STOP_GOAL_MS} ms, every round", on="worst")
        program, reference = bench.interleaved(measure("stall", "program", "/stall"),
                                               measure("stall", "reference", "/stall"))
        bench.add("a download that has stalled, limit 1 s: time past the limit until it ends",
                  "ms", program, reference, REFERENCE_TRANSFER)
    finally:
        server.stop()


# The check's goals: a run must not wait for it.
IMAGE_CHECK_GOALS_MS = {1: 5, 16: 50}


def image_check(bench):
    """The image read back and checked, as a download does before the tool may have it, for a
    1 MiB image and one at the 16 MiB cap, beside the same file only read."""
    for mib, goal in IMAGE_CHECK_GOALS_MS.items():
        path = os.path.join(bench.work, f"check-{mib}.bin")
        write_image(path, mib << 20)
        results, = bench.interleaved(
            lambda: fields(run([bench.binary("bench_image_check"), path]).strip()))
        bench.add(f"image check, {mib} MiB image: read back and judged", "ms",
                  [r["check_ms"] for r in results], [r["read_ms"] for r in results],
                  "the file only read", goal=lambda v, g=goal: v < g, goal_text=f"< {goal} ms",
                  on="program", digits=2)
        os.remove(path)


def tool_output(lines):
    """Short lines as fast as the tool can write them; one in ten reports a write address.
    The bar values run 1..100 and round again, so that each differs from the one before and
    the bench can see the bar take every one."""
    out = []
    for i in range(lines):
        if i % 10 == 0:
            value = 1 + (i // 10) % 100
            address = -(-value * 1048576 // 100)
            out.append(f"Writing at 0x{address:08x}... ({value} %)\n")
        else:
            out.append(f"Compressed block {i} ok\n")
    return "".join(out).encode()


def window_run(bench, nginx, played, hold, catalogue="firmware/node/firmware-mapping.json",
               board=None):
    env = dict(os.environ)
    env["PATH"] = os.path.join(REPO, "tests", "standin") + os.pathsep + env["PATH"]
    env["STANDIN_PLAY"] = played
    env["STANDIN_HOLD"] = str(hold)
    env["QT_QPA_PLATFORM"] = "xcb"
    env.pop("STANDIN_LOG", None)
    result = os.path.join(bench.work, "window-run.txt")
    temp = os.path.join(bench.work, "run-temp")
    os.makedirs(temp, exist_ok=True)
    run([bench.binary("bench_window_run"), nginx.url(catalogue), nginx.ca, temp, played, result]
        + ([board] if board else []), env=env, cwd=os.path.join(REPO, "assets"),
        stdout=subprocess.DEVNULL)
    with open(result) as f:
        return fields(f.read())


def stand_in_alone(played, hold, curl_of=None):
    """The stand-in on its own, its output read through a pipe; optionally after a curl of the
    image. Returns seconds."""
    env = dict(os.environ, STANDIN_PLAY=played, STANDIN_HOLD=str(hold))
    env.pop("STANDIN_LOG", None)
    start = time.monotonic()
    if curl_of:
        run(["curl", "-sS", "--fail", "--cacert", curl_of[1], "-o", curl_of[2], curl_of[0]])
    process = subprocess.Popen([sys.executable, os.path.join(REPO, "tests", "standin",
                                                             "esptool.py")],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    while process.stdout.read(65536):
        pass
    process.wait(COMMAND_LIMIT)
    return time.monotonic() - start


def follow(bench, nginx):
    played = os.path.join(bench.work, "follow.txt")
    with open(played, "wb") as f:
        f.write(tool_output(bench.follow_lines))
    program, reference = bench.interleaved(lambda: window_run(bench, nginx, played, 0),
                                           lambda: stand_in_alone(played, 0))
    bench.add(f"output following, {bench.follow_lines:,} lines, click to idle", "lines/s",
              [r["lines_per_s"] for r in program], [bench.follow_lines / s for s in reference],
              "the stand-in into a pipe", lambda v: v >= 10000, ">= 10,000 lines/s", on="program",
              digits=0)
    bench.add("output following: longest GUI event-loop stall", "ms",
              [r["longest_stall_ms"] for r in program], [r["idle_stall_ms"] for r in program],
              "same timer, idle window, 1 s", goal=lambda v: v <= 50, goal_text="<= 50 ms",
              on="program")
    bench.add("output following: heap per line in the text area", "bytes",
              [r["heap_bytes_per_line"] for r in program], digits=0)


def no_line_end(bench, nginx):
    """A tool that writes and writes without ever ending a line, followed in the real window:
    what waits for a line end is bounded, and the rest goes on in pieces."""
    played = os.path.join(bench.work, "no-line-end.txt")
    with open(played, "wb") as f:
        f.write(b"0123456789abcdef" * (bench.no_line_end // 16))
    program, reference = bench.interleaved(lambda: window_run(bench, nginx, played, 0),
                                           lambda: stand_in_alone(played, 0))
    size = f"{bench.no_line_end / (1 << 20):g} MiB"
    bench.add(f"output with no line end, {size}: click to idle", "s",
              [r["seconds"] for r in program], reference, "the stand-in into a pipe",
              goal=lambda v: v < 2, goal_text="< 2 s", on="program", digits=2)
    bench.add(f"output with no line end, {size}: peak resident memory above idle", "MB",
              [r["peak_above_idle_mb"] for r in program], goal=lambda v: v < 60,
              goal_text="< 60 MB", on="program")


def spellings(name, count):
    """The first `count` spellings of `name` in other cases and with spaces around and between
    its letters, in a fixed order; never `name` in lower case, as the bench types it."""
    letters = name.lower()
    typed = letters
    found = []
    for spacing in range(4 ** (len(letters) + 1)):
        gaps = [" " * (spacing // 4 ** i % 4) for i in range(len(letters) + 1)]
        for case in range(2 ** len(letters)):
            spelt = gaps[0] + "".join(
                (c.upper() if case >> i & 1 else c) + gaps[i + 1] for i, c in enumerate(letters))
            if spelt != typed:
                found.append(spelt)
                if len(found) == count:
                    return found
    return found


def near_spellings(bench, nginx):
    """A catalogue that spells the typed board in a great many other ways: the run ends with the
    advice that names them, and the window must go on answering all the while."""
    catalogue = "spellings/firmware-mapping.json"
    image = nginx.url("tool-image.bin")
    nginx.put(catalogue, json.dumps({spelt: {"url": image} for spelt in
                                     spellings("NodeMCU", bench.near_spellings)}).encode())
    played = os.path.join(bench.work, "unplayed.txt")
    with open(played, "wb"):
        pass
    program, = bench.interleaved(
        lambda: window_run(bench, nginx, played, 0, catalogue, "nodemcu"))
    name = f"catalogue with {bench.near_spellings:,} near spellings of the board typed"
    bench.add(f"{name}: longest GUI event-loop stall", "ms",
              [r["longest_stall_ms"] for r in program], [r["idle_stall_ms"] for r in program],
              "same timer, idle window, 1 s", goal=lambda v: v <= 100, goal_text="<= 100 ms",
              on="program")
    bench.add(f"{name}: click to idle", "ms", [r["seconds"] * 1000 for r in program])


def overhead(bench, nginx):
    played = os.path.join(bench.work, "short.txt")
    with open(played, "wb") as f:
        f.write(tool_output(20))
    target = os.path.join(bench.work, "curl-tool-image.bin")
    program, reference, tool = bench.interleaved(
        lambda: window_run(bench, nginx, played, bench.tool_seconds)["seconds"],
        lambda: stand_in_alone(played, bench.tool_seconds, (nginx.url("tool-image.bin"), nginx.ca,
                                                            target)),
        lambda: stand_in_alone(played, bench.tool_seconds))
    bench.add(f"whole run, tool taking {bench.tool_seconds:g} s: click to idle", "ms",
              [s * 1000 for s in program], [s * 1000 for s in reference],
              "curl of the image + the tool alone", lambda r: True, "see overhead")
    over = [(p - r) * 1000 for p, r in zip(program, reference)]
    # The catalogue, the check of the tool and the image check run beside work that the floor
    # does too, or cost less than starting curl: none of them may add to what the user waits.
    bench.add("whole run: overhead beside the floor", "ms", over,
              goal=lambda v: v <= 0, goal_text="<= 0 ms", on="program")
    bench.add("whole run: time beyond the tool alone (catalogue, download, start)", "ms",
              [(p - t) * 1000 for p, t in zip(program, tool)], digits=1)


def output_area(bench):
    """The output area's cost, appending and drawing, beside the area as it was before it
    wrapped at word boundaries: wrapped anywhere, every line whole."""
    def measure(kind, which, size):
        command = [bench.binary("bench_output_area"), kind, which, str(size)]
        return lambda: fields(run(command))["ms"]

    for kind, size, name in (
            ("long-line", bench.long_line,
             f"output area: one line of {bench.long_line:,} characters without a space"),
            ("flood", bench.flood_lines, f"output area: {bench.flood_lines:,} lines at once")):
        program, reference = bench.interleaved(measure(kind, "program", size),
                                               measure(kind, "reference", size))
        bench.add(name + ", appended and drawn", "ms", program, reference,
                  "wrapped anywhere, lines whole (as before)", lambda r: r <= 1.10,
                  "ratio <= 1.10")


def hot_path(bench):
    out = run([bench.binary("bench_hot_path"), "--benchmark_format=json",
               f"--benchmark_repetitions={bench.rounds}", "--benchmark_min_time=0.05",
               "--benchmark_report_aggregates_only=false"])
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            results.setdefault(b["run_name"], []).append(b["bytes_per_second"] / (1 << 20))
    for name, values in results.items():
        bench.add(f"hot path (Google Benchmark): {name}, 1 MiB of tool output", "MiB/s", values,
                  digits=0)


def table(bench):
    head = ["figure", "unit", "program: median [min..max]", "reference", "reference: median "
            "[min..max]", "ratio: median [min..max]", "goal", "met"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in bench.rows:
        program, reference, digits = row["program"], row["reference"], row["digits"]
        ratio = [p / r for p, r in zip(program, reference) if r] if reference else []
        judged = {"ratio": ratio, "program": program,
                  "worst": [max(program)] if program else []}[row["on"]]
        met = ratio_met(row, judged)
        lines.append("| " + " | ".join([
            row["name"], row["unit"], summary(program, digits), row["reference_name"] or "-",
            summary(reference, digits) if reference else "-",
            summary(ratio, 3) if ratio else "-", row["goal_text"] or "-",
            "-" if met is None else ("yes" if met else "NO")]) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--only",
                        default="startup,download,stop,image_check,follow,no_line_end,"
                                "near_spellings,output_area,overhead,hot_path")
    parser.add_argument("--results")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    sizes = {}
    if args.smoke:
        args.rounds, sizes = 1, SMOKE
    chosen = args.only.split(",")
    work = tempfile.mkdtemp(prefix="flasher-bench-")
    os.chmod(work, 0o755)  # nginx's workers read below it
    nginx = xvfb = None
    started = time.monotonic()
    load_before = os.getloadavg()[0]
    try:
        xvfb = Xvfb()
        os.environ["DISPLAY"] = xvfb.display
        os.environ.pop("WAYLAND_DISPLAY", None)
        os.environ["QT_QPA_PLATFORM"] = "xcb"
        if not os.environ.get("XDG_RUNTIME_DIR"):
            os.environ["XDG_RUNTIME_DIR"] = os.path.join(work, "runtime")
            os.mkdir(os.environ["XDG_RUNTIME_DIR"], 0o700)
        nginx = Nginx(os.path.join(work, "server"))
        bench = Bench(os.path.abspath(args.build), args.rounds, work, **sizes)
        nginx.put_image("image.bin", bench.image_mib << 20)
        nginx.put_image("small.bin", 1024)
        nginx.put_image("tool-image.bin", 64 << 10)
        nginx.put("firmware/node/firmware-mapping.json",
                  ('{"Bench": {"url": "%s"}}' % nginx.url("tool-image.bin")).encode())
        steps = {"startup": lambda: startup(bench), "download": lambda: download(bench, nginx),
                 "stop": lambda: stop(bench),
                 "image_check": lambda: image_check(bench),
                 "follow": lambda: follow(bench, nginx),
                 "no_line_end": lambda: no_line_end(bench, nginx),
                 "near_spellings": lambda: near_spellings(bench, nginx),
                 "output_area": lambda: output_area(bench),
                 "overhead": lambda: overhead(bench, nginx),
                 "hot_path": lambda: hot_path(bench)}
        for name in chosen:
            print(f"bench: {name} ...", file=sys.stderr, flush=True)
            steps[name]()
    finally:
        if nginx:
            nginx.stop()
        if xvfb:
            xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)
    text = table(bench)
    print(text)
    took = time.monotonic() - started
    load = f"load average {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end"
    print(f"\n{args.rounds} rounds each, interleaved; took {took:.0f} s; {load}", file=sys.stderr)
    if args.smoke:
        print("smoke run: every benchmark ran; its figures mean nothing", file=sys.stderr)
    if args.results:
        machine = (f"{os.cpu_count()} cores, {platform.machine()}, "
                   f"{platform.freedesktop_os_release().get('PRETTY_NAME', platform.system())}")
        with open(args.results, "w") as f:
            f.write("# Benchmark results\n\n"
                    f"Last run of `bench/run`: {datetime.date.today().isoformat()}, on {machine}. "
                    f"{args.rounds} rounds, the program and its reference interleaved in each; "
                    f"took {took:.0f} s, {load}. Median "
                    "[min..max] over the rounds. Absolute figures drift with the load of "
                    "the machine; the ratios, measured side by side, are the figures to compare."
                    "\n\n" + text + "\n")


if __name__ == "__main__":
    main()
