#!/usr/bin/env python3
"""The local update host: a real HTTPS server on loopback that serves a release
tree the way an object store or CDN would (GET of a path gives the file with
status 200 and a Content-Length, 404 when missing, never a directory listing;
"Range: bytes=N-" gets the rest with 206 and its Content-Range, as nginx answers),
with a plain-HTTP control interface on 127.0.0.1 that lets tests inject faults,
switch the certificate and read back the requests that arrived.

  update_host.py start --state DIR --pki PKIDIR [--port 47443] [--control-port PORT+1] [--root TREE]
  update_host.py stop  --state DIR [--port 47443] [--control-port PORT+1]
  update_host.py serve [--root TREE] [--pki PKIDIR] [--port 47443] [--control-port PORT+1]
  update_host.py pki   [--pki PKIDIR]    only make the test PKI
  update_host.py pki --seal --pki NEWDIR  a fresh PKI whose CA key is deleted once the
                                          certificates are signed (the Windows kit's)

Control interface (JSON bodies, http://127.0.0.1:CONTROL-PORT, by default the port after the host's):
  GET  /status       {"pid", "state", "root", "port", "certificate"}
  POST /root         {"root": "/abs/dir"}          serve this tree (null: serve nothing)
  POST /reset        clears faults and the request log, restores the good certificate
  POST /fault        {"path": "/p" | "*", "kind": K, "count": N, "ms": M, "target": "/t", "rate": R}
                     K: reset status500 status404 redirect wrong_bytes short short_declared
                        long stall slow gzip trickle ignore_range range_offset range_total none;
                     N: the next N requests to the path (-1: always)
                     trickle: the body at R bytes/s (default 400), a slow line that never stalls;
                     ignore_range: the whole file with 200 whatever Range asks;
                     range_offset / range_total: a 206 whose Content-Range names one byte further
                        than asked (and sends from there) / one byte more than the whole size
  POST /headers      {"path": "/p" | "*", "headers": [["Name", "value"], ...]}
                     extra header fields on every 200 answer for the path, as a CDN adds
                     them (a name may repeat; an empty list removes them)
  POST /certificate  {"name": "good" | "wrong_host" | "self_signed"}
  GET  /log          {"requests": [{"method", "path", "user_agent", "fault", "status", "range"}],
                      "handshake_failures": N}
  POST /shutdown     stops the host

Standard library only: it runs wherever python3 does, Linux or Windows.
Nothing secret is kept: the test certificate authority is made on first use
with the openssl program. A sealed PKI (a file SEALED beside its certificates,
no CA key) is served as it is and never remade, so no openssl is needed.
"""

import argparse
import errno
import gzip
import json
import os
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_PKI = os.path.join(REPO, "build", "test-pki")
DEFAULT_STATE = os.path.join(REPO, "build", "update-host")
DEFAULT_PORT = 47443
HOST_NAME = "localhost"

CERTIFICATES = ("good", "wrong_host", "self_signed")
CERT_FILES = {"good": ("server.pem", "server.key"),
              "wrong_host": ("wrong-host.pem", "wrong-host.key"),
              "self_signed": ("self-signed.pem", "self-signed.key")}
FAULTS = ("reset", "status500", "status404", "redirect", "wrong_bytes", "short", "short_declared", "long",
          "stall", "slow", "gzip", "trickle", "ignore_range", "range_offset", "range_total")
DEFAULT_TRICKLE_RATE = 400
DEFAULT_STALL_MS = 60000
DEFAULT_SLOW_MS = 2000
DEFAULT_REDIRECT_TARGET = "/redirected"
PIECE = 65536


def log(message):
    sys.stderr.write(time.strftime("%Y-%m-%d %H:%M:%S ") + message + "\n")
    sys.stderr.flush()


# ---- Test PKI -----------------------------------------------------------------

OPENSSL_CONFIG = """
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[wrong_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:wrong.invalid
[self_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
"""

PKI_FILES = ["ca.pem", "ca.key"] + [f for pair in CERT_FILES.values() for f in pair]
SEALED = "SEALED"
SEALED_TEXT = """This test PKI belongs to one Windows test kit. The private key of its
certificate authority (ca.pem) was deleted as soon as the local update host's
certificates were signed, so a machine that trusts ca.pem for a test run
accepts these certificates and nothing else: nobody can sign another one.
It is never remade; a new kit brings a new one.
"""
WINDOWS = os.name == "nt"


def openssl(*args, cwd):
    result = subprocess.run(["openssl"] + list(args), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (" ".join(args), result.stdout.decode(errors="replace")))
    return result.stdout


def pki_is_sound(pki):
    if not all(os.path.isfile(os.path.join(pki, f)) for f in PKI_FILES):
        return False
    try:
        for name in ("ca.pem", "server.pem", "wrong-host.pem", "self-signed.pem"):
            openssl("x509", "-noout", "-checkend", "86400", "-in", name, cwd=pki)
        openssl("verify", "-CAfile", "ca.pem", "server.pem", "wrong-host.pem", cwd=pki)
    except (RuntimeError, OSError):
        return False
    return True


def pki_is_sealed(pki):
    if not os.path.isfile(os.path.join(pki, SEALED)):
        return False
    missing = [f for f in PKI_FILES if f != "ca.key" and not os.path.isfile(os.path.join(pki, f))]
    if missing:
        raise RuntimeError("the sealed test PKI in %s lacks %s; it cannot be remade" % (pki, ", ".join(missing)))
    return True


def make_pki(pki):
    """Makes the test CA and the three server certificates unless a sound or sealed set is there."""
    if pki_is_sealed(pki):
        return False
    os.makedirs(pki, exist_ok=True)
    lock = open(os.path.join(pki, ".lock"), "w")
    try:
        import fcntl
        fcntl.flock(lock, fcntl.LOCK_EX)
    except ImportError:
        pass
    try:
        if pki_is_sound(pki):
            return False
        work = tempfile.mkdtemp(prefix=".make-", dir=pki)
        try:
            with open(os.path.join(work, "openssl.cnf"), "w") as f:
                f.write(OPENSSL_CONFIG)
            # A fresh name per authority: a Wine prefix that still trusts an
            # older one never confuses the two while building a chain.
            tag = os.urandom(4).hex()
            openssl("req", "-x509", "-config", "openssl.cnf", "-extensions", "ca_ext", "-newkey", "rsa:2048",
                    "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3650",
                    "-subj", "/O=RuduVodadur tests/CN=RuduVodadur test CA " + tag, cwd=work)
            for stem, ext, cn in (("server", "server_ext", "localhost"), ("wrong-host", "wrong_ext", "wrong.invalid")):
                openssl("req", "-new", "-config", "openssl.cnf", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + cn, cwd=work)
                openssl("x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-set_serial", "0x" + os.urandom(8).hex(), "-days", "825", "-extfile", "openssl.cnf",
                        "-extensions", ext, "-out", stem + ".pem", cwd=work)
            openssl("req", "-x509", "-config", "openssl.cnf", "-extensions", "self_ext", "-newkey", "rsa:2048",
                    "-nodes", "-keyout", "self-signed.key", "-out", "self-signed.pem", "-days", "825",
                    "-subj", "/CN=localhost", cwd=work)
            # The authority last: a set with a new ca.pem is always complete.
            for name in [f for f in PKI_FILES if f not in ("ca.pem", "ca.key")] + ["ca.key", "ca.pem"]:
                os.replace(os.path.join(work, name), os.path.join(pki, name))
        finally:
            for name in os.listdir(work):
                os.unlink(os.path.join(work, name))
            os.rmdir(work)
        return True
    finally:
        lock.close()


# ---- Host state ---------------------------------------------------------------

class HostState:
    def __init__(self, pki, root, state_dir, port):
        self.lock = threading.Lock()
        self.pki = pki
        self.root = os.path.realpath(root) if root else None
        self.state_dir = state_dir
        self.port = port
        self.contexts = {}
        for name, (cert, key) in CERT_FILES.items():
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.load_cert_chain(os.path.join(pki, cert), os.path.join(pki, key))
            self.contexts[name] = context
        self.shutdown = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.faults = {}
            self.headers = {}
            self.requests = []
            self.handshake_failures = 0
            self.certificate = "good"

    def context(self):
        with self.lock:
            return self.contexts[self.certificate]

    def take_fault(self, raw_path):
        """The fault for this request, counted down; exact path before "*"."""
        with self.lock:
            decoded = urllib.parse.unquote(raw_path)
            for key in (raw_path, decoded, "*"):
                fault = self.faults.get(key)
                if fault is None:
                    continue
                if fault["count"] > 0:
                    fault["count"] -= 1
                    if fault["count"] == 0:
                        del self.faults[key]
                return dict(fault)
            return None

    def extra_headers(self, raw_path):
        """The header fields added to a 200 answer; an exact path before "*"."""
        with self.lock:
            decoded = urllib.parse.unquote(raw_path)
            for key in (raw_path, decoded, "*"):
                if key in self.headers:
                    return list(self.headers[key])
            return []

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def status(self):
        with self.lock:
            return {"pid": os.getpid(), "state": self.state_dir, "root": self.root, "port": self.port,
                    "certificate": self.certificate, "faults": len(self.faults)}


# ---- The HTTPS host -------------------------------------------------------------

class HostHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rudu-update-host"
    sys_version = ""

    def log_message(self, format, *args):
        log("%s %s" % (self.client_address[0], format % args))

    def end_headers(self):
        # One request per connection: a client that pools connections (WinINet
        # does, across its handles) would otherwise never see a certificate
        # switched after its first request, and it silently retries a request
        # whose kept-alive connection was reset.
        self.send_header("Connection", "close")
        super().end_headers()

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def answer(self, send_body):
        state = self.server.state
        raw_path = self.path.split("?", 1)[0].split("#", 1)[0]
        entry = {"method": self.command, "path": raw_path, "user_agent": self.headers.get("User-Agent", ""),
                 "fault": "", "status": 0, "range": self.headers.get("Range", "")}
        fault = state.take_fault(raw_path)
        kind = fault["kind"] if fault else ""
        entry["fault"] = kind
        try:
            if kind == "reset":
                state.record(entry)
                self.close_connection = True
                self.reset_connection()
                return
            if kind in ("status500", "status404"):
                entry["status"] = 500 if kind == "status500" else 404
                state.record(entry)
                self.send_small(entry["status"], send_body)
                return
            if kind == "redirect":
                target = fault.get("target") or DEFAULT_REDIRECT_TARGET
                if not target.startswith(("http://", "https://")):
                    target = "https://%s:%d%s" % (HOST_NAME, state.port, target)
                entry["status"] = 302
                state.record(entry)
                self.send_small(302, send_body, [("Location", target)])
                return
            body_path = self.resolve(raw_path, state)
            if body_path is None:
                entry["status"] = 404
                state.record(entry)
                self.send_small(404, send_body)
                return
            # A file served one byte short is one byte short for a Range too.
            served_size = os.path.getsize(body_path) - (1 if kind == "short_declared" else 0)
            start = self.range_start(entry["range"], kind, served_size)
            if start is False:
                entry["status"] = 416
                state.record(entry)
                self.send_small(416, send_body, [("Content-Range", "bytes */%d" % os.path.getsize(body_path))])
                return
            entry["status"] = 200 if start is None else 206
            state.record(entry)
            self.send_file(body_path, kind, fault, send_body, start)
        except (OSError, ssl.SSLError) as e:
            # The client went away; the request is already in the log.
            self.close_connection = True
            log("connection ended while answering %s: %s" % (raw_path, e))

    @staticmethod
    def resolve(raw_path, state):
        """The file below the served root named by the path, or None. Keys are
        literal object names: no listing, no dot segments, nothing outside."""
        root = state.root
        if root is None or not raw_path.startswith("/"):
            return None
        path = urllib.parse.unquote(raw_path)
        if "\\" in path or "\0" in path:
            return None
        parts = path.split("/")[1:]
        if not parts or any(p in ("", ".", "..") for p in parts):
            return None
        full = os.path.realpath(os.path.join(root, *parts))
        if os.path.commonpath([full, root]) != root or full == root:
            return None
        return full if os.path.isfile(full) else None

    def send_small(self, status, send_body, headers=()):
        body = ("%d %s\n" % (status, self.responses.get(status, ("",))[0])).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)
        self.wfile.flush()

    @staticmethod
    def range_start(value, kind, size):
        """The first byte a Range asks for (None: no range, the whole file;
        False: one the file cannot satisfy). Only the one form the updater
        sends, "bytes=N-", is honoured; any other is ignored, as RFC 9110 lets
        a server ignore a range it does not support."""
        if not value or kind in ("ignore_range", "gzip"):
            return None
        text = value.strip()
        if not text.startswith("bytes=") or not text.endswith("-") or not text[6:-1].isdigit():
            return None
        start = int(text[6:-1])
        return start if start < size else False

    def send_partial(self, body_path, kind, fault, send_body, start):
        size = os.path.getsize(body_path)
        if kind == "range_offset":
            start = min(start + 1, size - 1)
        total = size + 1 if kind == "range_total" else size
        with open(body_path, "rb") as f:
            f.seek(start)
            data = f.read()
        declared = len(data)
        if kind == "short":
            # A line that always breaks one byte before the end.
            data = data[:-1]
            self.close_connection = True
        self.send_response(206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, total))
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        if send_body:
            if kind == "trickle":
                self.send_trickling(data, fault.get("rate") or DEFAULT_TRICKLE_RATE)
            else:
                self.wfile.write(data)
        self.wfile.flush()

    def send_trickling(self, data, rate):
        """`rate` bytes a second, in pieces a quarter of a second apart."""
        piece = max(1, rate // 4)
        for offset in range(0, len(data), piece):
            time.sleep(piece / rate)
            self.wfile.write(data[offset:offset + piece])
            self.wfile.flush()

    def send_file(self, body_path, kind, fault, send_body, start=None):
        if start is not None:
            self.send_partial(body_path, kind, fault, send_body, start)
            return
        size = os.path.getsize(body_path)
        extra = self.server.state.extra_headers(self.path.split("?", 1)[0].split("#", 1)[0])
        if kind == "gzip":
            # What a CDN that compresses does: other bytes, declared as encoded.
            with open(body_path, "rb") as f:
                data = gzip.compress(f.read(), mtime=0)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Encoding", "gzip")
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if send_body:
                self.wfile.write(data)
            self.wfile.flush()
            return
        declared = size
        if kind == "long":
            declared = size + 1
        elif kind == "short_declared":
            declared = max(size - 1, 0)
        elif kind == "short" and size == 0:
            declared = 1
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        if not send_body:
            self.wfile.flush()
            return
        ms = fault.get("ms", 0) if fault else 0
        with open(body_path, "rb") as f:
            if kind == "trickle":
                self.send_trickling(f.read(), fault.get("rate") or DEFAULT_TRICKLE_RATE)
            elif kind in ("wrong_bytes", "short", "short_declared", "long", "slow", "stall"):
                data = bytearray(f.read())
                if kind == "wrong_bytes" and data:
                    data[len(data) // 2] ^= 0xFF
                elif kind in ("short", "short_declared"):
                    data = data[:-1]
                elif kind == "long":
                    data += b"\0"
                if kind == "slow":
                    self.send_slowly(bytes(data), ms or DEFAULT_SLOW_MS)
                elif kind == "stall":
                    self.wfile.write(bytes(data[: len(data) // 2]))
                    self.wfile.flush()
                    self.stall(ms or DEFAULT_STALL_MS)
                    self.close_connection = True
                else:
                    self.wfile.write(bytes(data))
                if kind == "short":
                    self.close_connection = True
            else:
                while True:
                    piece = f.read(PIECE)
                    if not piece:
                        break
                    self.wfile.write(piece)
        self.wfile.flush()

    def send_slowly(self, data, total_ms):
        pieces = max(1, min(len(data), 50))
        step = (len(data) + pieces - 1) // pieces if data else 0
        delay = total_ms / 1000.0 / pieces
        for offset in range(0, max(len(data), 1), max(step, 1)):
            time.sleep(delay)
            self.wfile.write(data[offset:offset + step])
            self.wfile.flush()

    def stall(self, limit_ms):
        """Holds the connection open until the client closes it or the time is up."""
        import select
        deadline = time.monotonic() + limit_ms / 1000.0
        sock = self.connection
        while not self.server.state.shutdown.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([sock], [], [], min(left, 0.2))
            if readable:
                try:
                    if not sock.recv(4096):
                        return
                except (OSError, ssl.SSLError):
                    return

    def reset_connection(self):
        # A zero linger time makes close() send a TCP reset instead of a FIN.
        # struct linger is two u_shorts on Windows, two ints elsewhere.
        linger = struct.pack("HH" if WINDOWS else "ii", 1, 0)
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        self.connection.close()


class HostServer(ThreadingHTTPServer):
    daemon_threads = True
    # On Windows SO_REUSEADDR would let a second host take a port in use, and
    # a plain bind already passes connections in TIME_WAIT.
    allow_reuse_address = not WINDOWS
    request_queue_size = 64

    def __init__(self, address, family, state, handler):
        self.address_family = family
        self.state = state
        super().__init__(address, handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        # Skip HTTPServer's reverse lookup of the address: it can stall.
        socketserver.TCPServer.server_bind(self)
        self.server_name = HOST_NAME
        self.server_port = self.server_address[1]


class TlsServer(HostServer):
    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread with the
        # certificate chosen at this moment; a refused handshake is counted.
        request.settimeout(60)
        try:
            tls = self.state.context().wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            with self.state.lock:
                self.state.handshake_failures += 1
            log("%s TLS handshake failed: %s" % (client_address[0], e))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


# ---- The control interface ----------------------------------------------------

class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "rudu-update-host-control"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def reply(self, status, value):
        body = (json.dumps(value) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        state = self.server.state
        if self.path == "/status":
            return self.reply(200, state.status())
        if self.path == "/log":
            with state.lock:
                value = {"requests": list(state.requests), "handshake_failures": state.handshake_failures}
            return self.reply(200, value)
        self.reply(404, {"error": "no such control path: " + self.path})

    def do_POST(self):
        state = self.server.state
        try:
            length = int(self.headers.get("Content-Length", "0"))
            text = self.rfile.read(length) if length else b""
            body = json.loads(text.decode("utf-8")) if text.strip() else {}
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
        except (ValueError, UnicodeDecodeError) as e:
            return self.reply(400, {"error": "bad JSON body: %s" % e})
        try:
            if self.path == "/reset":
                state.reset()
            elif self.path == "/root":
                root = body.get("root")
                if root is not None:
                    if not isinstance(root, str) or not os.path.isabs(root) or not os.path.isdir(root):
                        raise ValueError("root is not an existing absolute directory: %r" % (root,))
                    root = os.path.realpath(root)
                with state.lock:
                    state.root = root
                log("serving %s" % (root,))
            elif self.path == "/fault":
                self.set_fault(state, body)
            elif self.path == "/headers":
                self.set_headers(state, body)
            elif self.path == "/certificate":
                name = body.get("name")
                if name not in CERTIFICATES:
                    raise ValueError("certificate must be one of %s" % ", ".join(CERTIFICATES))
                with state.lock:
                    state.certificate = name
            elif self.path == "/shutdown":
                self.reply(200, {"ok": True})
                state.shutdown.set()
                return
            else:
                return self.reply(404, {"error": "no such control path: " + self.path})
        except ValueError as e:
            return self.reply(400, {"error": str(e)})
        self.reply(200, {"ok": True})

    @staticmethod
    def set_headers(state, body):
        path = body.get("path")
        headers = body.get("headers", [])
        if not isinstance(path, str) or not (path == "*" or path.startswith("/")):
            raise ValueError("path must start with / or be *")
        if not isinstance(headers, list) or not all(
                isinstance(h, list) and len(h) == 2 and all(isinstance(x, str) for x in h) for h in headers):
            raise ValueError("headers must be a list of [name, value] pairs")
        for name, value in headers:
            if not name or any(c in name for c in ":\r\n ") or any(c in value for c in "\r\n"):
                raise ValueError("not a header field: %r: %r" % (name, value))
        with state.lock:
            if headers:
                state.headers[path] = [tuple(h) for h in headers]
            else:
                state.headers.pop(path, None)

    @staticmethod
    def set_fault(state, body):
        path = body.get("path")
        kind = body.get("kind")
        count = body.get("count", -1)
        ms = body.get("ms", 0)
        target = body.get("target") or ""
        rate = body.get("rate", 0)
        if not isinstance(path, str) or not (path == "*" or path.startswith("/")):
            raise ValueError("path must start with / or be *")
        if kind != "none" and kind not in FAULTS:
            raise ValueError("kind must be one of none, %s" % ", ".join(FAULTS))
        if not isinstance(count, int) or count == 0 or count < -1:
            raise ValueError("count must be a positive number or -1 (always)")
        if not isinstance(ms, int) or ms < 0:
            raise ValueError("ms must be a number of milliseconds")
        if not isinstance(target, str):
            raise ValueError("target must be a path")
        if not isinstance(rate, int) or rate < 0:
            raise ValueError("rate must be a number of bytes per second")
        with state.lock:
            if kind == "none":
                state.faults.pop(path, None)
            else:
                state.faults[path] = {"kind": kind, "count": count, "ms": ms, "target": target, "rate": rate}


# ---- Commands -------------------------------------------------------------------

def control_request(port, method, path, body=None, timeout=2.0):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    # The control port is on loopback: never through a proxy of the environment.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=timeout) as response:
        return json.loads(response.read().decode())


def host_status(control_port):
    try:
        return control_request(control_port, "GET", "/status", timeout=1.0)
    except Exception:
        return None


def port_free(port):
    # Windows also refuses (WSAEACCES) a port held exclusively or reserved by the system.
    # A plain bind there, as the host's own.
    taken = {errno.EADDRINUSE, getattr(errno, "WSAEADDRINUSE", errno.EADDRINUSE)}
    if WINDOWS:
        taken |= {errno.EACCES, getattr(errno, "WSAEACCES", errno.EACCES)}
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            if not WINDOWS:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
        except OSError as e:
            if e.errno in taken:
                return False
        finally:
            s.close()
    return True


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
        return True
    except OSError:
        return False


def windows_pid_alive(pid):
    # os.kill on Windows ends the process whatever the signal, so the process
    # is asked about instead.
    import ctypes
    from ctypes import wintypes
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.OpenProcess.restype = wintypes.HANDLE
    kernel32.OpenProcess.argtypes = (wintypes.DWORD, wintypes.BOOL, wintypes.DWORD)
    kernel32.GetExitCodeProcess.argtypes = (wintypes.HANDLE, ctypes.POINTER(wintypes.DWORD))
    kernel32.CloseHandle.argtypes = (wintypes.HANDLE,)
    process_query_limited_information, still_active, access_denied = 0x1000, 259, 5
    handle = kernel32.OpenProcess(process_query_limited_information, False, pid)
    if not handle:
        return ctypes.get_last_error() == access_denied
    try:
        code = wintypes.DWORD()
        if not kernel32.GetExitCodeProcess(handle, ctypes.byref(code)):
            return True
        return code.value == still_active
    finally:
        kernel32.CloseHandle(handle)


def pid_alive(pid):
    if WINDOWS:
        return windows_pid_alive(pid)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # An ended host waits as a zombie until init reaps it, which can be slow.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return True


def is_our_host(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return pid_alive(pid)  # no /proc here: trust the pid file
    return any(w.endswith(b"update_host.py") for w in words) and b"serve" in words


def same_dir(a, b):
    return a is not None and b is not None and os.path.realpath(a) == os.path.realpath(b)


def command_serve(args):
    pki = os.path.abspath(args.pki)
    if make_pki(pki):
        log("made the test PKI in %s" % pki)
    if args.root and not os.path.isdir(args.root):
        sys.exit("update_host: --root is not a directory: %s" % args.root)
    state = HostState(pki, args.root, os.path.abspath(args.state) if args.state else None, args.port)
    servers = []
    try:
        servers.append(TlsServer(("127.0.0.1", args.port), socket.AF_INET, state, HostHandler))
        try:
            servers.append(TlsServer(("::1", args.port, 0, 0), socket.AF_INET6, state, HostHandler))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                raise
            log("no IPv6 loopback (%s); listening on 127.0.0.1 only" % e)
        servers.append(HostServer(("127.0.0.1", args.control_port), socket.AF_INET, state, ControlHandler))
    except OSError as e:
        for s in servers:
            s.server_close()
        sys.exit("update_host: cannot listen on port %d or %d: %s" % (args.port, args.control_port, e))
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: state.shutdown.set())
    signal.signal(signal.SIGINT, lambda *_: state.shutdown.set())
    where = "127.0.0.1" + (", ::1" if len(servers) == 3 else "")
    print("update host listening on https://%s:%d (%s), control http://127.0.0.1:%d, serving %s, CA %s"
          % (HOST_NAME, args.port, where, args.control_port, state.root or "nothing",
             os.path.join(pki, "ca.pem")), flush=True)
    while not state.shutdown.wait(0.1):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()
    log("update host stopped")


def command_start(args):
    state_dir = os.path.abspath(args.state)
    pki = os.path.abspath(args.pki)
    os.makedirs(state_dir, exist_ok=True)
    try:
        if make_pki(pki):
            print("update_host: made the test PKI in %s" % pki)
    except (RuntimeError, OSError) as e:
        sys.exit("update_host: cannot make the test PKI (is the openssl program installed?): %s" % e)
    status = host_status(args.control_port)
    if status is not None:
        if same_dir(status.get("state"), state_dir) and accepts(args.port):
            if args.root:
                control_request(args.control_port, "POST", "/root", {"root": os.path.abspath(args.root)})
            print("update_host: already running (pid %s) for %s" % (status.get("pid"), state_dir))
            return
        sys.exit("update_host: port %d is held by another update host (pid %s, state %s); stop it with:\n"
                 "  python3 %s stop --state %s"
                 % (args.control_port, status.get("pid"), status.get("state"), os.path.abspath(__file__),
                    status.get("state")))
    for port in (args.port, args.control_port):
        if not port_free(port):
            sys.exit("update_host: port %d is in use by another program; the update host needs ports %d and %d"
                     % (port, args.port, args.control_port))
    command = [sys.executable, os.path.abspath(__file__), "serve", "--state", state_dir, "--pki", pki,
               "--port", str(args.port), "--control-port", str(args.control_port)]
    if args.root:
        command += ["--root", os.path.abspath(args.root)]
    log_path = os.path.join(state_dir, "host.log")
    with open(log_path, "ab") as log_file, open(os.devnull, "rb") as null:
        # Its own session, and none of our pipes: the caller (CTest) does not
        # wait for the host to end.
        child = subprocess.Popen(command, stdin=null, stdout=log_file, stderr=log_file, start_new_session=True,
                                 close_fds=True, cwd=state_dir)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if child.poll() is not None:
            with open(log_path, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            sys.exit("update_host: the host exited with %d during start; %s ends:\n%s"
                     % (child.returncode, log_path, tail))
        status = host_status(args.control_port)
        if status is not None and status.get("pid") == child.pid and accepts(args.port):
            with open(os.path.join(state_dir, "host.pid"), "w") as f:
                f.write("%d\n" % child.pid)
            # Our own probe of the port is no client's handshake.
            control_request(args.control_port, "POST", "/reset", {})
            print("update_host: running (pid %d) on https://%s:%d, control port %d; log %s"
                  % (child.pid, HOST_NAME, args.port, args.control_port, log_path))
            return
        time.sleep(0.1)
    child.kill()
    sys.exit("update_host: the host did not answer within 20 s; see %s" % log_path)


def command_stop(args):
    state_dir = os.path.abspath(args.state)
    pid_path = os.path.join(state_dir, "host.pid")
    pid = None
    try:
        with open(pid_path) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        pass
    status = host_status(args.control_port)
    if status is not None and same_dir(status.get("state"), state_dir):
        pid = status.get("pid", pid)
        try:
            control_request(args.control_port, "POST", "/shutdown", {})
        except Exception:
            pass
    if pid is not None and pid_alive(pid) and is_our_host(pid):
        deadline = time.monotonic() + 10
        while pid_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if pid_alive(pid):
            os.kill(pid, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while pid_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.1)
        if pid_alive(pid):
            os.kill(pid, getattr(signal, "SIGKILL", signal.SIGTERM))
    try:
        os.unlink(pid_path)
    except OSError:
        pass
    if status is not None and not same_dir(status.get("state"), state_dir):
        print("update_host: not stopping the host of %s (pid %s)" % (status.get("state"), status.get("pid")))
        return
    deadline = time.monotonic() + 10
    while not (port_free(args.port) and port_free(args.control_port)):
        if time.monotonic() > deadline:
            sys.exit("update_host: ports %d and %d are still in use" % (args.port, args.control_port))
        time.sleep(0.1)
    print("update_host: stopped" if pid is not None else "update_host: was not running")


def command_pki(args):
    pki = os.path.abspath(args.pki)
    if args.seal and os.path.exists(pki) and os.listdir(pki):
        sys.exit("update_host: --seal makes a fresh authority in a new or empty directory; %s is not" % pki)
    try:
        made = make_pki(pki)
    except (RuntimeError, OSError) as e:
        sys.exit("update_host: cannot make the test PKI (is the openssl program installed?): %s" % e)
    if args.seal:
        os.unlink(os.path.join(pki, "ca.key"))
        os.unlink(os.path.join(pki, ".lock"))
        with open(os.path.join(pki, SEALED), "w") as f:
            f.write(SEALED_TEXT)
        print("update_host: made a sealed test PKI in %s; its CA key is deleted" % pki)
        return
    print("update_host: %s the test PKI in %s" % ("made" if made else "kept", pki))


def main():
    parser = argparse.ArgumentParser(description="The local update host of the tests and the demo.")
    sub = parser.add_subparsers(dest="command", required=True)
    pki_parser = sub.add_parser("pki")
    pki_parser.add_argument("--pki", default=DEFAULT_PKI, help="where to make the test PKI if missing")
    pki_parser.add_argument("--seal", action="store_true",
                            help="make a fresh PKI in a new directory and delete its CA key once the certificates are signed")
    for name in ("start", "stop", "serve"):
        p = sub.add_parser(name)
        p.add_argument("--state", default=DEFAULT_STATE if name != "serve" else None,
                       help="directory for host.pid and host.log")
        p.add_argument("--port", type=int, default=DEFAULT_PORT)
        p.add_argument("--control-port", type=int, help="default: the port after --port (47444)")
        if name != "stop":
            p.add_argument("--pki", default=DEFAULT_PKI, help="test CA and server certificates (made if missing)")
            p.add_argument("--root", help="the release tree to serve (as rudu-release publish --out writes it)")
    args = parser.parse_args()
    if getattr(args, "control_port", 0) is None:
        args.control_port = args.port + 1
    # The test command runs suites of one build in several lanes at once, each
    # in a network namespace of its own with a host of its own on the build's
    # port: each host keeps its pid and log apart.
    lane = os.environ.get("RUDU_TEST_LANE", "")
    if lane and args.command in ("start", "stop"):
        args.state = os.path.abspath(args.state) + "-" + lane
    {"start": command_start, "stop": command_stop, "serve": command_serve, "pki": command_pki}[args.command](args)


if __name__ == "__main__":
    main()
