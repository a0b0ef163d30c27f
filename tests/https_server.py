#!/usr/bin/env python3
"""HTTPS server for the tests, on 127.0.0.1 only.

Makes a CA, a second unrelated CA, and a certificate for 127.0.0.1 signed by the first, all in
the folder given by --dir (or copies them from the folder given by --certificates, see below);
then serves files from --dir/www and a few routes that misbehave on
purpose. Prints "PORT <n> MUTE <m> PLAIN <p> EXPIRED <e> FUTURE <f> PROXY <x> TUNNEL <t>" once it
listens,
and ends by itself after --lifetime seconds. Port <m> accepts connections and never says a word,
not even a TLS handshake. Port <p> serves the same routes over plain HTTP, port <e> over TLS
with a certificate from the same CA that has expired, port <f> with one that is valid only from
tomorrow. Port <x> is an HTTP proxy that refuses every request, a tunnel's (CONNECT) among them,
with 403. Port <t> is an HTTP proxy that makes a tunnel (CONNECT) to any port of 127.0.0.1, and
to nothing else; given a user name that is a number in its proxy address
(http://407:secret@127.0.0.1:<t>), it answers the request for a tunnel with that status instead.

With --make-certificates FOLDER it makes the certificates in FOLDER and ends: a test run makes
them once, and each of its servers started with --certificates FOLDER copies them. A server
makes its own when that folder does not hold a whole set, made within the last REUSE_SECONDS.

Files whose name ends in .html are sent as text/html, the others with no Content-Type.

Routes besides the files, where a body of n bytes is the well-formed image of that size that
tests/firmware_image.py makes when n is an image's size (a multiple of 16, at least 32), and n
bytes of a fixed pattern otherwise:
  /status/<code>[?retry-after=<value>]
                          that status, with a short body (and that Retry-After header)
  /headers                the request's headers as the body, one "Name: value" a line
  /bytes/<n>              a body of n bytes, sent in pieces
  /slow/<n>?pieces=<k>&gap=<ms>
                          announces a body of n bytes and sends it in k pieces, the first with
                          the headers and each of the others <ms> milliseconds after the one
                          before
  /cut/<n>                announces the body of 2n bytes, sends its first n, then drops the
                          connection
  /chunked/<n>            a body of n bytes, chunked, with no declared length
  /stall[/<n>]            announces n bytes (100 if not given), sends 1, then sends nothing more
  /silent                 reads the request and never answers
  /redirect?to=<url>      302 to <url>
  /loop                   302 to itself
  /typed?type=<value>     a short archive (no image) sent with the Content-Type <value>
  /hold/<n>?mark=<file>   announces a body of n bytes and sends the headers, then makes <file>
                          and sends the body once <file> is gone (after HOLD_SECONDS at most)
"""

import argparse
import base64
import binascii
import datetime
import http.server
import os
import select
import socket
import ssl
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from firmware_image import image_pieces, is_image_size

OPENSSL_CONFIG = """
[req]
distinguished_name = dn
prompt = no
[dn]
CN = test
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
authorityKeyIdentifier = keyid
# The expired certificate is signed with `openssl ca`, the one way to give a certificate both
# its dates that every OpenSSL 3 release accepts.
[ca]
default_ca = test_ca
[test_ca]
database = ca-index.txt
new_certs_dir = .
serial = ca-serial.txt
default_md = sha256
policy = any_subject
unique_subject = no
[any_subject]
commonName = supplied
"""

HOLD_SECONDS = 30  # how long /stall and /silent keep a connection open at most
# The certificates last two days from when they are made; a set made for a test run is taken
# for a server of that run, well inside them.
REUSE_SECONDS = 12 * 3600
CERTIFICATE_FILES = ("ca.pem", "other-ca.pem", "server.pem", "server.key", "expired.pem",
                     "future.pem")
stopping = threading.Event()


def make_certificates(folder):
    config = os.path.join(folder, "openssl.cnf")
    with open(config, "w") as f:
        f.write(OPENSSL_CONFIG)

    def openssl(*args):
        result = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=60,
                                cwd=folder)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {args[0]} failed ({result.returncode}): {result.stderr}")

    def path(name):
        return os.path.join(folder, name)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-config", config, "-extensions", "ca_ext", *key, "-days", "2",
                "-subj", f"/CN=Flasher test {name}", "-keyout", path(f"{name}.key"),
                "-out", path(f"{name}.pem"))
    openssl("req", "-new", "-config", config, *key, "-subj", "/CN=127.0.0.1",
            "-keyout", path("server.key"), "-out", path("server.csr"))
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
            "-CAkey", path("ca.key"), "-set_serial", "2", "-days", "2",
            "-extfile", config, "-extensions", "server_ext", "-out", path("server.pem"))
    # Valid for a day that ended yesterday: expired from the outset, with its end after its
    # start, as OpenSSL 3.5 insists. And one valid from tomorrow, as a computer whose clock is
    # a day behind sees a new certificate.
    with open(path("ca-index.txt"), "w"), open(path("ca-serial.txt"), "w") as serial:
        serial.write("03\n")
    now = datetime.datetime.now(datetime.timezone.utc)
    for name, days in (("expired.pem", (-2, -1)), ("future.pem", (1, 3))):
        start, end = (f"{now + datetime.timedelta(days=day):%Y%m%d%H%M%SZ}" for day in days)
        openssl("ca", "-config", config, "-batch", "-notext", "-in", path("server.csr"),
                "-cert", path("ca.pem"), "-keyfile", path("ca.key"), "-startdate", start,
                "-enddate", end, "-extensions", "server_ext", "-out", path(name))
    return path("server.pem"), path("expired.pem"), path("server.key")


def make_shared_certificates(folder):
    """Makes the certificates in `folder`, replacing any set it held: a server that copies them
    meanwhile gets the old set whole, the new set whole, or nothing, and then makes its own."""
    folder = os.path.abspath(folder)
    parent = os.path.dirname(folder)
    os.makedirs(parent, exist_ok=True)
    fresh = tempfile.mkdtemp(prefix=".certificates-", dir=parent)
    try:
        make_certificates(fresh)
        old = None
        if os.path.lexists(folder):
            old = tempfile.mkdtemp(prefix=".old-certificates-", dir=parent)
            os.rename(folder, os.path.join(old, "certificates"))
        os.rename(fresh, folder)
        if old is not None:
            shutil.rmtree(old)
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise


def copy_certificates(source, folder):
    """Copies a set made by make_shared_certificates() into `folder`; False, with nothing
    copied, when `source` holds no whole set made within REUSE_SECONDS."""
    try:
        # Read through the folder itself, which a new set may replace under its name meanwhile.
        directory = os.open(source, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return False
    contents = {}
    try:
        for name in CERTIFICATE_FILES:
            with open(name, "rb", opener=lambda p, flags: os.open(p, flags, dir_fd=directory)) as f:
                contents[name] = f.read()
                made = os.fstat(f.fileno()).st_mtime
            if not 0 <= time.time() - made < REUSE_SECONDS:
                return False
    except OSError:
        return False
    finally:
        os.close(directory)
    for name, content in contents.items():
        with open(os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                          0o600), "wb") as f:
            f.write(content)
    return True


def body(n):
    if is_image_size(n):
        yield from image_pieces(n)
        return
    block = bytes(range(256)) * 256
    while n > 0:
        piece = block[: min(n, len(block))]
        n -= len(piece)
        yield piece


def first(n, pieces):
    for piece in pieces:
        if n <= 0:
            return
        yield piece[:n]
        n -= len(piece)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    # A reply goes out in several writes (headers, then the body); with Nagle's algorithm, each
    # write after the first waits for the client's delayed acknowledgement, some 40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        route = parts[0]
        arg = parts[1] if len(parts) > 1 else ""
        if route == "status":
            retry = urllib.parse.parse_qs(url.query).get("retry-after", [])
            self.reply(int(arg), b"error page\n", [("Retry-After", value) for value in retry])
        elif route == "headers":
            self.reply(200, "".join(f"{name}: {value}\n" for name, value in self.headers.items())
                       .encode("latin-1"))
        elif route == "bytes":
            n = int(arg)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for piece in body(n):
                self.wfile.write(piece)
        elif route == "slow":
            n = int(arg)
            query = urllib.parse.parse_qs(url.query)
            pieces = int(query["pieces"][0])
            gap = int(query["gap"][0]) / 1000
            data = b"".join(body(n))
            size = -(-n // pieces)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for start in range(0, n, size):
                if start > 0 and stopping.wait(gap):
                    return
                self.wfile.write(data[start:start + size])
                self.wfile.flush()
        elif route == "cut":
            n = int(arg)
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            for piece in first(n, body(2 * n)):
                self.wfile.write(piece)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif route == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in body(int(arg)):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif route == "stall":
            self.send_response(200)
            self.send_header("Content-Length", arg or "100")
            self.end_headers()
            # One byte: libcurl judges a stall by its speed averaged over the last few seconds,
            # which more bytes would keep above the limit for seconds longer.
            self.wfile.write(b"0")
            self.wfile.flush()
            stopping.wait(HOLD_SECONDS)
            self.close_connection = True
        elif route == "silent":
            stopping.wait(HOLD_SECONDS)
            self.close_connection = True
        elif route == "redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.reply(302, b"", [("Location", target)])
        elif route == "loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif route == "typed":
            kind = urllib.parse.parse_qs(url.query)["type"][0]
            self.reply(200, b"PK\x03\x04" + bytes(60), [("Content-Type", kind)])
        elif route == "hold":
            mark = urllib.parse.parse_qs(url.query)["mark"][0]
            self.send_response(200)
            self.send_header("Content-Length", arg)
            self.end_headers()
            self.wfile.flush()
            with open(mark, "w"):
                pass
            deadline = time.monotonic() + HOLD_SECONDS
            while os.path.exists(mark) and time.monotonic() < deadline and not stopping.is_set():
                time.sleep(0.01)
            for piece in body(int(arg)):
                self.wfile.write(piece)
        else:
            path = os.path.realpath(os.path.join(self.root, url.path.lstrip("/")))
            if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
                self.reply(404, b"not found\n")
                return
            html = [("Content-Type", "text/html; charset=utf-8")] if path.endswith(".html") else []
            with open(path, "rb") as f:
                self.reply(200, f.read(), html)


class RefusingProxy(Handler):
    """A proxy that lets nothing through, as a company's proxy refuses a host it does not
    allow."""

    def do_CONNECT(self):
        self.reply(403, b"", [("Connection", "close")])
        self.close_connection = True

    do_GET = do_CONNECT


class TunnellingProxy(Handler):
    """A proxy that lets a tunnel through to the test's own servers, as a working company's
    proxy does, or answers with the status its user name gives."""

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        status = 200
        scheme, _, credentials = self.headers.get("Proxy-Authorization", "").partition(" ")
        if scheme == "Basic":
            try:
                user = base64.b64decode(credentials).decode().partition(":")[0]
            except (binascii.Error, UnicodeDecodeError):
                user = ""
            if user.isdigit():
                status = int(user)
        if status == 200 and (host != "127.0.0.1" or not port.isdigit()):
            status = 403
        if status != 200:
            self.reply(status, b"", [("Connection", "close")])
            self.close_connection = True
            return
        try:
            server = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            self.reply(502, b"", [("Connection", "close")])
            self.close_connection = True
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        # Both ways until either side closes, for HOLD_SECONDS at most.
        client = self.connection
        deadline = time.monotonic() + HOLD_SECONDS
        try:
            while not stopping.is_set() and time.monotonic() < deadline:
                readable, _, _ = select.select([client, server], [], [], 0.2)
                for side in readable:
                    data = side.recv(65536)
                    if not data:
                        return
                    (server if side is client else client).sendall(data)
        except OSError:
            pass
        finally:
            server.close()

    def do_GET(self):
        self.reply(403, b"", [("Connection", "close")])
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are what some tests are about


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--lifetime", type=float, default=900)
    parser.add_argument("--certificates", metavar="FOLDER")
    parser.add_argument("--make-certificates", metavar="FOLDER")
    args = parser.parse_args()
    if args.make_certificates:
        make_shared_certificates(args.make_certificates)
        return 0
    if not args.dir:
        parser.error("--dir is needed to serve")

    if not (args.certificates and copy_certificates(args.certificates, args.dir)):
        make_certificates(args.dir)
    key = os.path.join(args.dir, "server.key")
    Handler.root = os.path.join(args.dir, "www")
    os.makedirs(Handler.root, exist_ok=True)

    def tls_server(certificate):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.dir, certificate), key)
        server = Server(("127.0.0.1", 0), Handler)
        # The handshake happens in the connection's own thread, so a client that never
        # completes one holds up nobody else.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        return server

    server = tls_server("server.pem")
    others = [Server(("127.0.0.1", 0), Handler), tls_server("expired.pem"),
              tls_server("future.pem"), Server(("127.0.0.1", 0), RefusingProxy),
              Server(("127.0.0.1", 0), TunnellingProxy)]
    for other in others:
        threading.Thread(target=other.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    mute = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept_and_hold():
        while not stopping.is_set():
            connection, _ = mute.accept()
            held.append(connection)

    threading.Thread(target=accept_and_hold, daemon=True).start()

    def end_with_the_test():
        # A test that crashes never stops its server, which would then hold the test's output
        # open until the test runner gives up on it; the parent's end is noticed instead.
        parent = os.getppid()
        while os.getppid() == parent:
            time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=end_with_the_test, daemon=True).start()
    print(f"PORT {server.server_address[1]} MUTE {mute.getsockname()[1]} "
          f"PLAIN {others[0].server_address[1]} EXPIRED {others[1].server_address[1]} "
          f"FUTURE {others[2].server_address[1]} PROXY {others[3].server_address[1]} "
          f"TUNNEL {others[4].server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        stopping.set()
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
