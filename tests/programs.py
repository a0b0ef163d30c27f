"""The programs that the tests and the developers' scripts run, each with the Debian package that
brings it, so that one that is missing is named with its package instead of failing some other
way (a FileNotFoundError, an X server said to be of no use). ./setup.sh installs them all.
"""

import shutil

PACKAGES = {
    "Xvfb": "xvfb",
    "xwd": "x11-apps",
    "xdotool": "xdotool",
    "dbus-daemon": "dbus-daemon",
    "lintian": "lintian",
    "appstreamcli": "appstream",
    "desktop-file-validate": "desktop-file-utils",
    "man": "man-db",
    "groff": "groff-base",
    "dpkg": "dpkg",
    "dpkg-deb": "dpkg",
    "dpkg-query": "dpkg",
    "dpkg-parsechangelog": "dpkg-dev",
    "apt-get": "apt",
    "readelf": "binutils",
    "nm": "binutils",
    "openssl": "openssl",
    "ldd": "libc-bin",
    "cmake": "cmake",
    "cpack": "cmake",
}


class Missing(RuntimeError):
    """Programs that are not on the search path, each named with its package."""

    def __init__(self, programs):
        super().__init__("not installed: " + ", ".join(
            f"{program} (Debian package {PACKAGES[program]})" for program in programs)
            + "; ./setup.sh installs them")


def require(*programs):
    """Raises Missing for those of `programs` that are not on the search path."""
    missing = [program for program in programs if shutil.which(program) is None]
    if missing:
        raise Missing(missing)
