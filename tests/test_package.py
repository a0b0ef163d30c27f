#!/usr/bin/env python3
"""The installed program as a user meets it: the install tree, the menu entry and the Debian
package, whose unpacked program must come up with its picture when started the way the menu
entry starts it.

  test_package.py install --build-dir DIR   cmake --install into a temporary prefix and check
                                            the files and the menu entry there
  test_package.py package --build-dir DIR --version V
                                            build the package with CPack, check its name and
                                            fields, unpack it and start the program under Xvfb
"""

import argparse
import os
import stat
import subprocess
import sys
import tempfile

import xdisplay

TITLE = "Velkor ESP8266 Firmware Flasher Tool"
ENTRY = "share/applications/velkor-flasher.desktop"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The window shows the picture at its own size; the captions, lists and button cover the rest.
PICTURE_SHARE_SHOWN = 0.5
START_LIMIT = 30  # seconds for the window to come up


def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def unescape(value):
    """A string value of a desktop entry, its escapes undone."""
    out, chars = [], iter(value)
    for c in chars:
        if c == "\\":
            c = {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(n := next(chars, ""), n)
        out.append(c)
    return "".join(out)


def exec_arguments(value):
    """The argument vector of an Exec value: quoting and %% undone, as a launcher does."""
    args, current, quoted, chars = [], None, False, iter(unescape(value))
    for c in chars:
        if quoted:
            if c == '"':
                quoted = False
            elif c == "\\":
                current += next(chars, "")
            else:
                current += c
        elif c == '"':
            current, quoted = current or "", True
        elif c == " ":
            if current is not None:
                args.append(current)
            current = None
        else:
            current = (current or "") + c
    if current is not None:
        args.append(current)
    return [arg.replace("%%", "%") for arg in args]


def read_entry(path):
    """The [Desktop Entry] group of a menu entry, checked by desktop-file-validate first."""
    report = run("desktop-file-validate", path)
    check(report.strip() == "", f"desktop-file-validate has remarks on the entry:\n{report}")
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                fields[key] = value
    for key in ("Name", "Comment", "Icon", "Categories", "Exec", "Path"):
        check(fields.get(key), f"the entry has no {key}")
    check("Development" in fields["Categories"].split(";"),
          f"the entry is not among the development tools: {fields['Categories']}")
    return fields


def check_layout(root, prefix):
    """The installed files below root + prefix, and what the entry says of them. Yields the
    program and its working directory as the menu would start it, inside root."""
    base = root + prefix
    program = os.path.join(base, "bin", "velkor-flasher")
    check(os.stat(program).st_mode & stat.S_IXUSR, "the program is not executable")
    for size in (48, 128, 256):
        icon = os.path.join(base, f"share/icons/hicolor/{size}x{size}/apps/velkor-flasher.png")
        width, height, _ = xdisplay.read_picture(icon)
        check((width, height) == (size, size), f"{icon} is {width}x{height}")
    entry = read_entry(os.path.join(base, ENTRY))
    check(entry["Icon"] == "velkor-flasher", f"unexpected icon name {entry['Icon']}")
    command = exec_arguments(entry["Exec"])
    check(command == [os.path.join(prefix, "bin", "velkor-flasher")],
          f"Exec names {command}, not the installed program")
    work_dir = unescape(entry["Path"])
    check(work_dir == os.path.join(prefix, "share", "velkor-flasher"),
          f"Path is {work_dir}, not the installed data folder")
    with open(os.path.join(SOURCE_DIR, "assets", "background.png"), "rb") as original, \
            open(os.path.join(root + work_dir, "background.png"), "rb") as installed:
        check(original.read() == installed.read(), "the installed picture is not ours")
    return root + command[0], root + work_dir


def test_install(build_dir):
    with tempfile.TemporaryDirectory() as tmp:
        # A prefix with a space and a quote shows that the entry's command line is quoted.
        prefix = os.path.join(tmp, 'a "prefix" with spaces')
        run("cmake", "--install", build_dir, "--prefix", prefix)
        check_layout("", prefix)
    print("install tree and menu entry: ok")


def capture_window(x, program, work_dir, drawn):
    """Starts the program in work_dir, waits until its window on screen satisfies `drawn`,
    ends the program by its PID, and returns the last picture taken of the window."""
    process = subprocess.Popen([program], cwd=work_dir, env=x.environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    last = [None]

    def ready():
        if process.poll() is not None:
            raise AssertionError("the program ended by itself: "
                                 + process.stderr.read().decode(errors="replace"))
        last[0] = x.window_picture(TITLE) or last[0]
        return last[0] is not None and drawn(last[0])

    try:
        xdisplay.wait_for(ready, START_LIMIT, "the window to be drawn")
    except TimeoutError:
        pass  # the caller reports what the window showed, if anything
    finally:
        status = xdisplay.end_process(process)
        process.stderr.close()
    check(last[0] is not None, f"no window titled {TITLE!r} came up")
    # SIGTERM closes the window, and the program then ends normally.
    check(status == 0, f"the program did not end cleanly on SIGTERM, its status was {status}")
    return last[0]


def plainly_drawn(window):
    """Whether the window has been painted with a plain background: one colour, not the
    unpainted black, covers most of it."""
    width, height, rgb = window
    counts = {}
    for i in range(0, len(rgb), 3):
        counts[rgb[i:i + 3]] = counts.get(rgb[i:i + 3], 0) + 1
    colour, count = max(counts.items(), key=lambda item: item[1])
    return colour != b"\0\0\0" and count >= 0.5 * width * height


def test_package(build_dir, version):
    arch = run("dpkg", "--print-architecture").strip()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out")
        run("cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out)
        name = f"velkor-flasher_{version}_{arch}.deb"
        debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
        check(debs == [name], f"expected the package {name}, got {debs}")
        deb = os.path.join(out, name)
        fields = {f: run("dpkg-deb", "--field", deb, f).strip()
                  for f in ("Package", "Version", "Architecture", "Depends")}
        check((fields["Package"], fields["Version"], fields["Architecture"])
              == ("velkor-flasher", version, arch), f"unexpected package fields {fields}")
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        for needed in ("libqt6widgets6", "libqt6serialport6", "libcurl4", "qt6-qpa-plugins"):
            check(needed in depends, f"the package does not depend on {needed}: {depends}")
        print("Depends:", fields["Depends"])

        root = os.path.join(tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        program, work_dir = check_layout(root, "/usr")
        _, _, picture = xdisplay.read_picture(os.path.join(work_dir, "background.png"))
        picture = (400, 400, picture)
        with xdisplay.Xvfb() as x:
            window = capture_window(
                x, program, work_dir,
                lambda w: xdisplay.share_of_picture_shown(w, picture) >= PICTURE_SHARE_SHOWN)
            shown = xdisplay.share_of_picture_shown(window, picture)
            check(shown >= PICTURE_SHARE_SHOWN,
                  f"started as the menu starts it, the window shows {shown:.0%} of its picture")
            # Started elsewhere, the same window has no picture: the check above tells apart.
            window = capture_window(x, program, root, plainly_drawn)
            elsewhere = xdisplay.share_of_picture_shown(window, picture)
            check(plainly_drawn(window) and elsewhere < 0.05,
                  f"started outside its data folder, the window shows {elsewhere:.0%} "
                  f"of the picture")
        print(f"package {name}: the window shows {shown:.0%} of its picture, "
              f"{elsewhere:.0%} when started elsewhere: ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=("install", "package"))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    try:
        if args.what == "install":
            test_install(build_dir)
        else:
            test_package(build_dir, args.version)
    except (AssertionError, TimeoutError, RuntimeError, subprocess.TimeoutExpired) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
