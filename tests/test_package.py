#!/usr/bin/env python3
"""The installed program as a user meets it: the install tree, the menu entry, the manual page,
the copyright file, the changelog and the AppStream metadata, and the Debian package, which
lintian must pass and whose unpacked program must come up with its picture when started the
way the menu entry starts it.

  test_package.py install --build-dir DIR --version V
                                  cmake --install into a temporary prefix and check the files,
                                  the menu entry, the manual page and the metadata there
  test_package.py package --build-dir DIR --version V --fortify-probe OBJECT
                                  build the package with CPack, check its name and fields, run
                                  lintian on it, unpack it, check the same files and start the
                                  program under Xvfb; OBJECT is tests/fortify_probe.cpp compiled
                                  in that build
"""

import argparse
import fnmatch
import gzip
import os
import re
import stat
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

import programs
import xdisplay

TITLE = "Velkor ESP8266 Firmware Flasher Tool"
ENTRY = "share/applications/velkor-flasher.desktop"
DOC_DIR = "share/doc/velkor-flasher"
MANUAL = "share/man/man1/velkor-flasher.1.gz"
# AppStream wants a reverse domain name; the launchable ties it to the menu entry.
APPSTREAM_ID = "example.velkor.flasher"
METAINFO = f"share/metainfo/{APPSTREAM_ID}.metainfo.xml"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What the manual page must speak of: the program's files, its environment and its signals.
MANUAL_SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT",
                   "SIGNALS", "EXIT STATUS", "BUGS")
MANUAL_TERMS = ("background.png", "firmware.bin", "TMPDIR", "/tmp", "http_proxy", "https_proxy",
                "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "PATH", "esptool.py", "QT_QPA_PLATFORM",
                "SIGTERM", "SIGINT", "SIGHUP", "standard error", "Maintainer")
# The installed files, each by the source file the copyright file must give a licence for.
INSTALLED_FROM = {
    "bin/velkor-flasher": "flasher/main.cpp",
    "share/velkor-flasher/background.png": "assets/background.png",
    "share/icons/hicolor/48x48/apps/velkor-flasher.png": "assets/icons/velkor-flasher-48.png",
    "share/icons/hicolor/128x128/apps/velkor-flasher.png": "assets/icons/velkor-flasher-128.png",
    "share/icons/hicolor/256x256/apps/velkor-flasher.png": "assets/icons/velkor-flasher-256.png",
    ENTRY: "assets/velkor-flasher.desktop.in",
    MANUAL: "packaging/velkor-flasher.1.in",
    METAINFO: f"packaging/{APPSTREAM_ID}.metainfo.xml.in",
    f"{DOC_DIR}/README.md": "README.md",
    f"{DOC_DIR}/docs/window-idle.png": "docs/window-idle.png",
    f"{DOC_DIR}/docs/window-flashing.png": "docs/window-flashing.png",
    f"{DOC_DIR}/changelog.gz": "packaging/changelog",
    f"{DOC_DIR}/copyright": "packaging/copyright",
}
# The tags the package once had; no override may hide them.
MENDED_TAGS = ("no-changelog", "no-copyright-file", "extended-description-line-too-long",
               "no-manual-page")
# The only overrides the package may have: the AppStream validation, which fails on nothing but
# the missing homepage (the project has no public address), and the fortified functions that
# lintian cannot see, since each of the program's calls is checked when it is compiled.
ALLOWED_OVERRIDES = ("appstream-metadata-validation-failed", "hardening-no-fortify-functions")
# What AppStream may warn of: the homepage, which the project does not have yet.
ALLOWED_APPSTREAM_WARNINGS = ("url-homepage-missing",)
# What glibc's checking variants of its functions are called: a call compiled with
# _FORTIFY_SOURCE whose buffer's size is known only at run time goes to one of them.
FORTIFIED_SYMBOL = re.compile(r"^\s*U (__\w+_chk)$", re.M)
# Programs that each check runs, beside Xvfb and xwd, which xdisplay asks for itself.
INSTALL_PROGRAMS = ("cmake", "desktop-file-validate", "dpkg-parsechangelog", "groff", "man",
                    "appstreamcli")
PACKAGE_PROGRAMS = INSTALL_PROGRAMS + ("cpack", "dpkg", "dpkg-deb", "dpkg-query", "apt-get",
                                       "lintian", "readelf", "nm", "ldd", "Xvfb", "xwd")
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


def read_gzip_9n(path):
    """The content of a file compressed as Debian wants it, with gzip -9n: best compression, and
    neither the original name nor a time stamp in the header."""
    with open(path, "rb") as f:
        header = f.read(10)
    check(header[:3] == b"\x1f\x8b\x08", f"{path} is not compressed with gzip")
    flags, mtime, extra = header[3], int.from_bytes(header[4:8], "little"), header[8]
    check(not flags & 0x18, f"{path} keeps a file name or comment in its gzip header (not -n)")
    check(mtime == 0, f"{path} keeps a time stamp in its gzip header (not -n)")
    check(extra == 2, f"{path} is not compressed with the best compression (not -9)")
    with gzip.open(path, "rb") as f:
        return f.read()


def paragraphs(text):
    """The paragraphs of a Debian control-style file, each a dict of fields; a continuation
    line (which begins with white space) is kept, with its line break, in its field."""
    result = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, key = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t"):
                check(key is not None, f"a continuation line with no field: {line!r}")
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                check(_ == ":", f"not a field: {line!r}")
                fields[key] = value.strip()
        result.append(fields)
    return result


def license_text(value):
    """The text of a License field's continuation lines, as plain lines."""
    lines = [line.strip() for line in value.split("\n")[1:]]
    return "\n".join("" if line == "." else line for line in lines)


def check_copyright(path):
    """The copyright file in Debian's machine-readable format, which gives every installed
    file's source a licence whose text it holds, that of LICENSE for our own files."""
    with open(path, encoding="utf-8") as f:
        header, *rest = paragraphs(f.read())
    check(header.get("Format") ==
          "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
          f"the copyright file is not in the machine-readable format: {header.get('Format')}")
    files = [p for p in rest if "Files" in p]
    texts = {p["License"].split("\n")[0]: license_text(p["License"])
             for p in rest if "Files" not in p}
    for paragraph in files:
        check(paragraph.get("Copyright") and paragraph.get("License"),
              f"a Files paragraph without Copyright or License: {paragraph}")
        name = paragraph["License"].split("\n")[0]
        check(texts.get(name) or license_text(paragraph["License"]),
              f"the licence {name} has no text in the copyright file")
    for installed, source in INSTALLED_FROM.items():
        check(os.path.exists(os.path.join(SOURCE_DIR, source)), f"no source {source}")
        # The last paragraph whose pattern matches a file is the one for it.
        matching = [p for p in files
                    if any(fnmatch.fnmatchcase(source, pattern) for pattern in p["Files"].split())]
        check(matching, f"the copyright file gives no licence for {source} ({installed})")
        check(matching[-1]["License"].split("\n")[0] == "Expat",
              f"{source} is not under the licence of LICENSE: {matching[-1]}")
    with open(os.path.join(SOURCE_DIR, "LICENSE"), encoding="utf-8") as f:
        ours = f.read()
    permission = ours[ours.index("Permission is hereby granted"):].strip()
    check(texts.get("Expat", "").strip() == permission,
          "the copyright file's Expat text is not that of LICENSE")


def check_changelog(path, version):
    """The changelog: the repository's, compressed with gzip -9n, its newest entry the
    package's version."""
    text = read_gzip_9n(path)
    with open(os.path.join(SOURCE_DIR, "packaging", "changelog"), "rb") as f:
        check(text == f.read(), "the installed changelog is not the repository's")
    with tempfile.NamedTemporaryFile(suffix=".changelog") as f:
        f.write(text)
        f.flush()
        fields = paragraphs(run("dpkg-parsechangelog", "-l", f.name))[0]
    check((fields["Source"], fields["Version"]) == ("velkor-flasher", version),
          f"the changelog's newest entry is {fields['Source']} {fields['Version']}")


def check_manual(path, version):
    """The manual page renders without a warning from groff (all warnings on) or man, and
    speaks of what the program reads, writes, honours and answers to."""
    source = read_gzip_9n(path)
    groff = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8"], input=source,
                           capture_output=True, timeout=60)
    check(groff.returncode == 0 and not groff.stderr,
          f"groff has warnings on the manual page:\n{groff.stderr.decode(errors='replace')}")
    # As lintian renders it, and as a user reads it.
    environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANROFFSEQ="")
    environment.pop("MAN_KEEP_FORMATTING", None)
    man = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                         capture_output=True, env=environment, timeout=60)
    check(man.returncode == 0 and not man.stderr,
          f"man has warnings on the manual page:\n{man.stderr.decode(errors='replace')}")
    page = run("man", "-P", "cat", "-l", path, env=environment)
    headings = [line for line in page.splitlines() if re.fullmatch(r"[A-Z][A-Z ]*", line)]
    for section in MANUAL_SECTIONS:
        check(section in headings, f"the manual page has no {section} section: {headings}")
    check(re.search(r"^NAME\n\s+velkor-flasher - \S", page, re.M),
          "the manual page's NAME is not 'velkor-flasher - ...'")
    for term in MANUAL_TERMS:
        check(term in page, f"the manual page does not mention {term}")
    check(f"velkor-flasher {version}" in page.splitlines()[-1],
          f"the manual page is not that of version {version}: {page.splitlines()[-1]}")


def appstream_report(*command):
    """Runs an appstreamcli validation; fails on any error, any warning but the allowed ones,
    or a run that fails for another reason (it exits 3 on warnings alone)."""
    result = subprocess.run(["appstreamcli", *command], capture_output=True, text=True,
                            timeout=120)
    report = result.stdout + result.stderr
    remarks = [line for line in report.splitlines() if re.match(r"\s*[EW]: ", line)]
    unexpected = [line for line in remarks
                  if not (line.lstrip().startswith("W: ")
                          and line.split()[-1] in ALLOWED_APPSTREAM_WARNINGS)]
    check(result.returncode in ((0, 3) if remarks else (0,)) and not unexpected,
          f"appstreamcli {' '.join(command)} has errors or warnings:\n{report}")


def check_metainfo(base, version):
    """The AppStream metadata: valid with no error or warning, on its own and beside the
    installed menu entry, and saying what a software centre lists."""
    path = os.path.join(base, METAINFO)
    appstream_report("validate", "--no-net", "--explain", path)
    appstream_report("validate-tree", "--no-net", "--explain", base)
    component = ElementTree.parse(path).getroot()

    def text(tag):
        element = component.find(tag)
        return element.text.strip() if element is not None and element.text else None

    check(component.get("type") == "desktop-application",
          f"the component is of type {component.get('type')}")
    check(text("id") == APPSTREAM_ID, f"the component's id is {text('id')}")
    launchable = component.find("launchable")
    check(launchable is not None and launchable.get("type") == "desktop-id"
          and launchable.text == os.path.basename(ENTRY),
          "the metadata does not launch the menu entry")
    check(os.path.isfile(os.path.join(base, "share/applications", launchable.text)),
          f"the launchable {launchable.text} is not installed")
    check(text("project_license") == "MIT", f"the project licence is {text('project_license')}")
    check(text("metadata_license"), "the metadata has no licence of its own")
    for tag in ("name", "summary", "description/p", "content_rating"):
        check(component.find(tag) is not None, f"the metadata has no {tag}")
    categories = [c.text for c in component.findall("categories/category")]
    check("Development" in categories, f"the metadata's categories are {categories}")
    releases = [r.get("version") for r in component.findall("releases/release")]
    check(releases[:1] == [version], f"the metadata's newest release is not {version}: {releases}")
    # The project has no public address yet: none may be made up.
    check(component.find("url") is None and component.find("screenshots") is None,
          "the metadata names an address")


def check_readme(path):
    """Every link of the installed README to a file leads to one that is installed."""
    with open(path, encoding="utf-8") as f:
        links = re.findall(r"\]\(([^)#:]+)\)", f.read())
    check(links, "the installed README links to no file")
    for link in links:
        target = os.path.join(os.path.dirname(path), link)
        check(os.path.isfile(target), f"the installed README links to {link}, not installed")


def check_layout(root, prefix, version):
    """The installed files below root + prefix, and what the entry says of them. Yields the
    program and its working directory as the menu would start it, inside root."""
    base = root + prefix
    for installed in INSTALLED_FROM:
        check(os.path.isfile(os.path.join(base, installed)), f"{installed} is not installed")
    check_readme(os.path.join(base, DOC_DIR, "README.md"))
    check_copyright(os.path.join(base, DOC_DIR, "copyright"))
    check_changelog(os.path.join(base, DOC_DIR, "changelog.gz"), version)
    check_manual(os.path.join(base, MANUAL), version)
    check_metainfo(base, version)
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


def test_install(build_dir, version):
    programs.require(*INSTALL_PROGRAMS)
    with tempfile.TemporaryDirectory() as tmp:
        # A prefix with a space and a quote shows that the entry's command line is quoted.
        prefix = os.path.join(tmp, 'a "prefix" with spaces')
        run("cmake", "--install", build_dir, "--prefix", prefix)
        check_layout("", prefix, version)
    print("install tree, menu entry, manual page, copyright, changelog and metadata: ok")


def sanitizer_build(build_dir):
    """Whether the build folder is a sanitizer build, whose program is instrumented instead of
    hardened."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        return any(re.fullmatch(r"FLASHER_SANITIZE:\w+=.+", line.strip()) for line in f)


def start_lintian(deb):
    """lintian on the package, started to run beside the other checks, as it takes the longest."""
    return subprocess.Popen(["lintian", "--display-info", "--pedantic", "--show-overrides",
                             "--fail-on", "error,warning", deb],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def check_lintian(lintian, hardened):
    """What lintian said of the package: no error and no warning, no hardening tag (the program
    is built with Debian's hardening flags; not so in a sanitizer build), and no override left
    unused or mismatched. Its full report, information and pedantic tags and what the overrides
    hide too, is printed."""
    try:
        stdout, stderr = lintian.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        lintian.kill()
        lintian.communicate()
        raise
    result = subprocess.CompletedProcess(lintian.args, lintian.returncode, stdout, stderr)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[A-Z]: ", line)]
    print("lintian --display-info --pedantic --show-overrides:", *(tags or ["(nothing)"]),
          sep="\n  ")
    shown = [line for line in tags if not line.startswith("O: ")]
    check(result.returncode == 0 and not any(line[:2] in ("E:", "W:") for line in shown),
          f"lintian has errors or warnings on the package ({result.returncode}):\n"
          f"{result.stdout}{result.stderr}")
    for line in shown:
        tag = line.split()[2] if len(line.split()) > 2 else ""
        check(not (hardened and tag.startswith("hardening-")),
              f"the program is not hardened: {line}")
        check(not tag.endswith("-override"), f"an override does not fit: {line}")


def fortified_calls(probe):
    """glibc's checking variants that the probe calls: some where the build compiles with
    _FORTIFY_SOURCE, none where it does not. The program's build type does not matter, as the
    probe's symbols are there with or without debug information."""
    return FORTIFIED_SYMBOL.findall(run("nm", probe))


def check_overrides(root, probe):
    """The package's lintian overrides, if it has any: each with its reason, a comment, right
    above it, none for a tag that was to be mended, and none but the allowed ones, each only
    where its reason holds (the AppStream check is check_metainfo's)."""
    path = os.path.join(root, "usr/share/lintian/overrides/velkor-flasher")
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    for before, line in zip([""] + lines, lines):
        if not line or line.startswith("#"):
            continue
        tag = re.sub(r"^velkor-flasher( binary)?:\s*", "", line).split()[0]
        check(tag not in MENDED_TAGS, f"an override hides a tag that was to be mended: {line}")
        check(tag in ALLOWED_OVERRIDES, f"an override the package may not have: {line}")
        check(before.startswith("#"), f"the override {line!r} gives no reason above it")
        if tag == "hardening-no-fortify-functions":
            check(fortified_calls(probe),
                  f"{tag} is overridden, but the program was not compiled with _FORTIFY_SOURCE "
                  f"(the probe compiled beside it calls no checking variant: {probe})")


def check_dependencies(deb, fields, program):
    """The dependencies that dpkg-shlibdeps computed: a package for each library the program
    links, whatever the release names it (libcurl4 or libcurl4t64), the platform plugins and
    the CA certificates; and apt can install them all here, beside the package."""
    depends = {alternative.split()[0] for d in fields["Depends"].split(", ")
               for alternative in d.split(" | ")}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                        run("readelf", "--dynamic", program))
    check(needed, f"the program {program} links no shared library")
    libraries = {}
    for line in run("ldd", program).splitlines():
        # "name => path (address)", or for the dynamic loader "path (address)"
        name, _, path = line.strip().rpartition(" => ")
        path = path.split(" (")[0]
        if path.startswith("/"):
            libraries[name or os.path.basename(path)] = path
    candidates = {}
    for library in needed:
        check(library in libraries, f"{library}, which the program links, is not found here")
        path = libraries[library]
        # dpkg knows a file by the path its package ships it at, which with a merged /usr
        # may be the other one of /lib and /usr/lib.
        paths = {path, os.path.realpath(path)}
        paths |= {p.removeprefix("/usr") for p in list(paths) if p.startswith("/usr/")}
        paths |= {"/usr" + p for p in list(paths) if not p.startswith("/usr/")}
        candidates[library] = paths
    # One search for them all: dpkg-query reads its whole database each time it starts.
    search = subprocess.run(["dpkg-query", "--search",
                             *sorted(set().union(*candidates.values()))],
                            capture_output=True, text=True, timeout=60)
    packages_of = {}
    for line in search.stdout.splitlines():
        if ": /" in line:
            packages_of.setdefault(line.rpartition(": ")[2], set()).add(line.split(":")[0])
    owners = {}
    for library, paths in candidates.items():
        packages = set().union(*(packages_of.get(p, set()) for p in paths))
        check(packages, f"no installed package has {library} ({sorted(paths)})")
        owners[library] = packages
    for library, packages in owners.items():
        check(packages & depends,
              f"the package does not depend on {sorted(packages)}, which has {library}: "
              f"{sorted(depends)}")
    for needed_package in ("qt6-qpa-plugins", "ca-certificates"):
        check(needed_package in depends,
              f"the package does not depend on {needed_package}: {sorted(depends)}")
    # Only what is installed here, or could be: no download, and no root needed.
    run("apt-get", "install", "--simulate", "--no-install-recommends", deb)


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


def test_package(build_dir, version, probe):
    programs.require(*PACKAGE_PROGRAMS)
    arch = run("dpkg", "--print-architecture").strip()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out")
        run("cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out)
        name = f"velkor-flasher_{version}_{arch}.deb"
        debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
        check(debs == [name], f"expected the package {name}, got {debs}")
        deb = os.path.join(out, name)
        lintian = start_lintian(deb)
        try:
            check_built_package(build_dir, version, tmp, deb, name, arch, probe)
        except BaseException:
            lintian.kill()
            lintian.communicate()
            raise
        hardened = not sanitizer_build(build_dir)
        if not hardened:
            print("a sanitizer build: its program is not checked for Debian's hardening")
        check_lintian(lintian, hardened)


def check_built_package(build_dir, version, tmp, deb, name, arch, probe):
    """Everything but lintian's verdict on the package: its fields and dependencies, its files,
    and its program started the way its menu entry starts it."""
    fields = {f: run("dpkg-deb", "--field", deb, f).strip()
              for f in ("Package", "Version", "Architecture", "Depends", "Recommends",
                        "Description")}
    check((fields["Package"], fields["Version"], fields["Architecture"])
          == ("velkor-flasher", version, arch), f"unexpected package fields {fields}")
    check_dependencies(deb, fields, os.path.join(build_dir, "flasher", "velkor-flasher"))
    print("Depends:", fields["Depends"])
    check(fields["Recommends"].split(", ") == ["esptool"],
          f"the package does not recommend the flashing tool: {fields['Recommends']}")
    # A terminal of 80 columns shows each line whole, with the space before it.
    long_lines = [line for line in fields["Description"].splitlines() if len(line) > 79]
    check(not long_lines, f"description lines longer than 80 columns: {long_lines}")

    root = os.path.join(tmp, "root")
    run("dpkg-deb", "-x", deb, root)
    check_overrides(root, probe)
    program, work_dir = check_layout(root, "/usr", version)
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
    parser.add_argument("--version", required=True)
    parser.add_argument("--fortify-probe")
    args = parser.parse_args()
    if args.what == "package" and not args.fortify_probe:
        parser.error("package needs --fortify-probe")
    build_dir = os.path.abspath(args.build_dir)
    try:
        if args.what == "install":
            test_install(build_dir, args.version)
        else:
            test_package(build_dir, args.version, os.path.abspath(args.fortify_probe))
    except (AssertionError, TimeoutError, RuntimeError, subprocess.TimeoutExpired) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
