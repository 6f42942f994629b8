#!/usr/bin/env python3
"""Loopback HTTP(S) server and forward proxy for the tests.

Listens on free ports of 127.0.0.1 only:
  http       the routes below over plain HTTP
  https      the same routes over TLS, certificate signed by a test CA made at
             start (ca.pem in --dir), for 127.0.0.1 and localhost
  untrusted  the same routes over TLS with a self-signed certificate
  proxy      a forward proxy: absolute-form GET and CONNECT, to loopback
             targets only; it counts what it handles
  proxy_auth a proxy that answers every request with 407 (Basic challenge)
  tls_stall  accepts connections and never answers: a TLS handshake that hangs

Routes:
  /fixed                  200, a short text with Content-Length
  /chunked                200, the same text in chunked transfer encoding
  /close                  200, the same text delimited by closing the connection
  /gzip                   200, a longer text; gzip-encoded (Content-Encoding) when
                          the request's Accept-Encoding allows gzip
  /gzip-corrupt           200, Content-Encoding: gzip with a damaged stream
  /status/N               status N with a small HTML body
  /redirect/N             N > 0: 302 to /redirect/N-1 (relative); N = 0: 200
  /redirect-to?url=U      302 to U (absolute or relative); &status=S for another code
  /stall                  200 with Content-Length 1000000, the five bytes "stall",
                          then nothing until the client goes away
  /truncated              200 with Content-Length 1000, ten bytes, then the
                          connection is closed
  /mismatch?declared=N&sent=M&then=T
                          200 with Content-Length N and M bytes of the /large
                          route's body, then (T=close) the connection is closed,
                          or (T=hold) nothing more is sent until the client goes
  /large?size=N           N bytes, byte i being (i * 7 + i // 65536) % 256;
                          &chunked=1 for chunked transfer encoding
  /files/PATH             the file PATH under --files (404 when missing); with
                          the query of /resumable below, served as that route
                          serves its body
  /resumable?size=N&key=K&cut=M&cuts=C&validator=V&etag_changes=1&ignore_range=1&gzip=1&hold=1
                          the /large body of N bytes, honouring "Range: bytes=A-",
                          "bytes=A-B" and "bytes=-N" (206 with Content-Range)
                          when "If-Range" matches (or is absent). rate=R: at
                          most R bytes a second. V: etag (default, a strong ETag),
                          modified (Last-Modified only), none. The first C
                          responses (all when C is absent) stop after M bytes
                          of their body: the connection is closed, or held
                          open in silence with hold=1. etag_changes=1: each
                          response is another version of the body (the byte
                          values shift by its number) with its own ETag.
                          ignore_range=1: always 200 and the whole body.
                          partial=P changes each 206: long (no Content-Length,
                          5 MB more than the range, then closed), short (no
                          Content-Length, half the range, then closed), etag
                          (another ETag than the one asked for); with
                          partials=N only in the first N responses.
                          gzip=1: gzip-encoded when the request accepts it.
                          Each request is logged under K
  /unavailable?key=K&times=N&retry_after=S
                          the first N requests under K (default 1) are answered
                          503 with "Retry-After: S" (when given) and a small
                          page, the later ones 200 with the /fixed text; each is
                          logged under K as "status=S"
  /listen-later?delay=S   a free port of 127.0.0.1 on which nothing listens
                          yet (connections are refused), as decimal text; after
                          S seconds (default 2) it serves these routes over HTTP
  /resume-log?key=K       the requests logged under K, one line each:
                          "range=R if-range=I status=S" ("-" for a header not sent)
  /headers                the request's head as text
  /update-manifest?codebase=C
                          200, an extension update manifest (XML) whose codebase is
                          C, or, when C begins with "/", this server's own address
                          (from the Host header) followed by C
  /extension.zip          200, a small zip archive: manifest.json and js/main.js
  /proxy-count            the number of requests the proxy has handled (GET and
                          CONNECT, both proxies), as decimal text

When ready it writes KEY=VALUE lines to --dir/ports (through a rename, so a
reader never sees half of it): KVLN_TEST_HTTP, KVLN_TEST_HTTPS,
KVLN_TEST_HTTPS_UNTRUSTED, KVLN_TEST_PROXY, KVLN_TEST_PROXY_AUTH,
KVLN_TEST_TLS_STALL (each 127.0.0.1:PORT), KVLN_TEST_CA and KVLN_TEST_FILES (paths). It exits on
SIGTERM, and by itself when its parent process ends.
"""

import argparse
import gzip
import http.client
import http.server
import io
import mmap
import os
import posixpath
import re
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.sax.saxutils
import zipfile
import zlib

FIXED_BODY = b"hello from the test server\n"
GZIP_TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(2000))
STALL_LIMIT_SECONDS = 300  # a stalled response gives up after this long anyway


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.proxy = 0
        self.resume_logs = {}

    def log_resume(self, key, line):
        with self.lock:
            self.resume_logs.setdefault(key, []).append(line)
            return len(self.resume_logs[key])

    def set_resume_line(self, key, number, line):
        with self.lock:
            self.resume_logs[key][number - 1] = line

    def resume_log(self, key):
        with self.lock:
            return list(self.resume_logs.get(key, []))

    def add_proxy(self):
        with self.lock:
            self.proxy += 1

    def proxy_count(self):
        with self.lock:
            return self.proxy


COUNTERS = Counters()
FILES_DIR = None


UPDATE_MANIFEST = """<?xml version='1.0' encoding='UTF-8'?>
<gupdate xmlns='http://www.google.com/update2/response' protocol='2.0'>
  <app appid='kvlntestextensionidkvlntestexten'>
    <updatecheck codebase=%s version='1.0'/>
  </app>
</gupdate>
"""


def extension_zip():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("manifest.json", '{"name": "ai", "version": "1.0"}\n')
        archive.writestr("js/main.js", "main\n")
    return out.getvalue()


def parse_range(value, size):
    """The bytes [start, end) that "Range: bytes=A-", "bytes=A-B" or
    "bytes=-N" asks for of a body of `size` bytes; None for any other value
    (several ranges included). A start past the end gives start == end."""
    match = re.fullmatch(r"bytes=(\d*)-(\d*)", value or "")
    if not match or (match.group(1) == "" and match.group(2) == ""):
        return None
    first, last = match.group(1), match.group(2)
    if first == "":
        return max(0, size - int(last)), size
    start = int(first)
    end = size if last == "" else min(size, int(last) + 1)
    if start >= size or end <= start:
        return size, size
    return start, end


def write_at_rate(out, data, rate):
    """Writes `data` to `out`, at most `rate` bytes a second (0: at once)."""
    if rate <= 0:
        out.write(data)
        out.flush()
        return
    step = max(1, min(64 << 10, rate // 20))
    began = time.monotonic()
    for offset in range(0, len(data), step):
        out.write(data[offset:offset + step])
        out.flush()
        due = began + (offset + step) / rate
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)


def large_body(offset, size):
    return bytes((((i * 7) + (i >> 16)) & 0xFF) for i in range(offset, offset + size))


def large_body_version(size, version):
    """The /large body of `size` bytes with every byte shifted by `version - 1`."""
    body = large_body(0, size)
    if version == 1:
        return body
    shift = (version - 1) & 0xFF
    return body.translate(bytes(((b + shift) & 0xFF) for b in range(256)))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kvln-test-server"

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.server.name, format % args))

    def send_body(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_chunked(self, pieces, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            if piece:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def accepts_gzip(self):
        for item in self.headers.get("Accept-Encoding", "").split(","):
            parts = [p.strip() for p in item.split(";")]
            if parts[0].lower() not in ("gzip", "x-gzip"):
                continue
            if any(p.replace(" ", "") in ("q=0", "q=0.0", "q=0.00", "q=0.000") for p in parts[1:]):
                return False
            return True
        return False

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path == "/fixed":
            self.send_body(200, FIXED_BODY)
        elif path == "/chunked":
            self.send_chunked([FIXED_BODY[:10], FIXED_BODY[10:]])
        elif path == "/close":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(FIXED_BODY)
            self.close_connection = True
        elif path == "/gzip":
            if self.accepts_gzip():
                self.send_body(200, gzip.compress(GZIP_TEXT), extra=[("Content-Encoding", "gzip")])
            else:
                self.send_body(200, GZIP_TEXT)
        elif path == "/gzip-corrupt":
            data = bytearray(gzip.compress(GZIP_TEXT))
            for i in range(20, 40):
                data[i] ^= 0x5A
            self.send_body(200, bytes(data), extra=[("Content-Encoding", "gzip")])
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            body = b"<html><body><h1>%d</h1><p>status page</p></body></html>\n" % code
            if "size" in query:
                # A page of `size` bytes, sent with its length or (chunked=1) without.
                size = int(query["size"][0])
                body = (body * (size // len(body) + 1))[:size]
                if query.get("chunked") == ["1"]:
                    self.send_chunked([body[o:o + 65536] for o in range(0, size, 65536)],
                                      status=code)
                    return
            self.send_body(code, body, content_type="text/html")
        elif path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n <= 0:
                self.send_body(200, b"redirected\n")
            else:
                self.send_body(302, b"moved\n", extra=[("Location", "/redirect/%d" % (n - 1))])
        elif path == "/redirect-to":
            status = int(query.get("status", ["302"])[0])
            self.send_body(status, b"moved\n", extra=[("Location", query["url"][0])])
        elif path == "/stall":
            self.stall()
        elif path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.close_connection = True
        elif path == "/mismatch":
            self.mismatch(int(query["declared"][0]), int(query["sent"][0]),
                          query.get("then", ["close"])[0])
        elif path == "/large":
            self.large(int(query.get("size", ["1048576"])[0]), query.get("chunked") == ["1"])
        elif path == "/gzip-zeros":
            # A small gzip body that inflates to `size` zero bytes.
            size = int(query.get("size", ["1048576"])[0])
            self.send_body(200, gzip.compress(bytes(size)), extra=[("Content-Encoding", "gzip")])
        elif path == "/endless":
            self.endless(query.get("head", [""])[0].encode(), query["text"][0].encode(),
                         query.get("gzip") == ["1"])
        elif path == "/trickle":
            self.trickle(int(query.get("declared", ["1000000"])[0]))
        elif path.startswith("/files/"):
            self.serve_file(urllib.parse.unquote(path[len("/files/"):]), query)
        elif path == "/resumable":
            size = int(query.get("size", ["1048576"])[0])
            self.resumable(lambda version: large_body_version(size, version), query)
        elif path == "/unavailable":
            key = query.get("key", [""])[0]
            number = COUNTERS.log_resume(key, "")
            if number <= int(query.get("times", ["1"])[0]):
                extra = [("Retry-After", query["retry_after"][0])] if "retry_after" in query else []
                COUNTERS.set_resume_line(key, number, "status=503")
                self.send_body(503, b"<html><body>busy</body></html>\n", "text/html", extra)
            else:
                COUNTERS.set_resume_line(key, number, "status=200")
                self.send_body(200, FIXED_BODY)
        elif path == "/listen-later":
            port = listen_later(float(query.get("delay", ["2"])[0]))
            self.send_body(200, b"%d" % port, extra=[("Cache-Control", "no-store")])
        elif path == "/resume-log":
            lines = COUNTERS.resume_log(query.get("key", [""])[0])
            self.send_body(200, "".join(line + "\n" for line in lines).encode(),
                           extra=[("Cache-Control", "no-store")])
        elif path == "/headers":
            self.send_body(200, (self.requestline + "\r\n" + str(self.headers)).encode("latin-1"))
        elif path == "/update-manifest":
            # `delay` seconds before the answer: a run held in its extension phase.
            time.sleep(float(query.get("delay", ["0"])[0]))
            self.update_manifest(query.get("codebase", [""])[0])
        elif path == "/extension.zip":
            self.send_body(200, extension_zip(), content_type="application/zip")
        elif path == "/proxy-count":
            self.send_body(200, b"%d" % COUNTERS.proxy_count(),
                           extra=[("Cache-Control", "no-store")])
        else:
            self.send_body(404, b"<html><body>no such route</body></html>\n", "text/html")

    def update_manifest(self, codebase):
        if codebase.startswith("/"):
            codebase = "http://%s%s" % (self.headers.get("Host", ""), codebase)
        body = (UPDATE_MANIFEST % xml.sax.saxutils.quoteattr(codebase)).encode("utf-8")
        self.send_body(200, body, content_type="text/xml")

    def endless(self, head, text, gzipped):
        # `head`, then `text` over and over (about 8 GiB of it, plain or
        # gzip-encoded as it goes), until the client goes.
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Transfer-Encoding", "chunked")
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()
        block = text * ((1 << 20) // len(text) + 1)
        encoder = zlib.compressobj(9, zlib.DEFLATED, 31) if gzipped else None
        try:
            for i in range(8 << 10):
                piece = (head if i == 0 else b"") + block
                if encoder:
                    piece = encoder.compress(piece) + encoder.flush(zlib.Z_SYNC_FLUSH)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True

    def stall(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", "1000000")
        self.end_headers()
        self.wfile.write(b"stall")
        self.wfile.flush()
        wait_for_close(self.connection)
        self.close_connection = True

    def trickle(self, declared):
        # Declares much, then sends a little now and then until the client goes.
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        try:
            for _ in range(declared // 1024):
                self.wfile.write(b"t" * 1024)
                self.wfile.flush()
                time.sleep(0.02)
        except OSError:
            pass
        self.close_connection = True

    def mismatch(self, declared, sent, then):
        # A body shorter or longer than its declared length, for clients that
        # must neither hang nor take the difference for the body.
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        self.wfile.write(large_body(0, sent))
        self.wfile.flush()
        if then == "hold":
            wait_for_close(self.connection)
        self.close_connection = True

    def large(self, size, chunked):
        step = 1 << 16
        if chunked:
            self.send_chunked(large_body(o, min(step, size - o)) for o in range(0, size, step))
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        for offset in range(0, size, step):
            self.wfile.write(large_body(offset, min(step, size - offset)))

    def resumable(self, body_of_version, query):
        # A body that breaks after a set number of bytes, and that can be
        # asked for from an offset on: for clients that resume downloads.
        key = query.get("key", [""])[0]
        number = COUNTERS.log_resume(key, "")
        version = number if query.get("etag_changes") == ["1"] else 1
        body = body_of_version(version)
        validator = query.get("validator", ["etag"])[0]
        etag = '"v%d"' % version
        modified = "Wed, 01 Jan 2025 00:00:00 GMT"
        headers = []
        if validator == "etag":
            headers.append(("ETag", etag))
        if validator in ("etag", "modified"):
            headers.append(("Last-Modified", modified))
        gzipped = query.get("gzip") == ["1"] and self.accepts_gzip()
        if gzipped:
            body = gzip.compress(body, 6)
            headers.append(("Content-Encoding", "gzip"))
        asked = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        status, start, end = 200, 0, len(body)
        wanted = parse_range(asked, len(body))
        if (wanted and not gzipped and query.get("ignore_range") != ["1"]
                and (if_range is None or if_range in (etag if validator == "etag" else None,
                                                      modified if validator != "none" else None))):
            start, end = wanted
            status = 206 if start < end else 416
        COUNTERS.set_resume_line(key, number, "range=%s if-range=%s status=%d" % (
            asked or "-", if_range or "-", status))
        if status == 416:
            self.send_body(416, b"", extra=[("Content-Range", "bytes */%d" % len(body))])
            return
        part = body[start:end]
        partials = int(query.get("partials", ["1000000"])[0])
        partial = query.get("partial", [""])[0] if status == 206 and number <= partials else ""
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if partial in ("long", "short"):
            part = part + bytes(5 << 20) if partial == "long" else part[:len(part) // 2]
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(part)))
        if status == 206:
            self.send_header("Content-Range",
                             "bytes %d-%d/%d" % (start, end - 1, len(body)))
        if partial == "etag":
            headers = [(n, '"other"' if n == "ETag" else v) for n, v in headers]
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        cuts = int(query.get("cuts", ["1000000"])[0])
        cut = int(query["cut"][0]) if "cut" in query and number <= cuts else len(part)
        rate = int(query.get("rate", ["0"])[0])
        try:
            write_at_rate(self.wfile, part[:cut], rate)
        except OSError:  # the client stopped reading
            self.close_connection = True
            return
        if cut < len(part):
            if query.get("hold") == ["1"]:
                wait_for_close(self.connection)
            self.close_connection = True

    def serve_file(self, relative, query):
        clean = posixpath.normpath("/" + relative).lstrip("/")
        if FILES_DIR is None or clean.startswith("..") or "\\" in clean:
            self.send_body(404, b"<html><body>no such file</body></html>\n", "text/html")
            return
        full = os.path.join(FILES_DIR, clean)
        try:
            with open(full, "rb") as f:
                if "key" in query and os.fstat(f.fileno()).st_size > 0:
                    # Mapped: a range reads only its own bytes of a large file.
                    with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                        self.resumable(lambda version: data, query)
                    return
                data = f.read()
        except OSError:
            self.send_body(404, b"<html><body>no such file</body></html>\n", "text/html")
            return
        if "key" in query:
            self.resumable(lambda version: data, query)
            return
        self.send_body(200, data, content_type="application/octet-stream")


def wait_for_close(sock):
    """Reads and drops what `sock` receives until the peer closes it."""
    deadline = time.monotonic() + STALL_LIMIT_SECONDS
    while time.monotonic() < deadline:
        readable, _, _ = select.select([sock], [], [], 0.2)
        if readable:
            try:
                if not sock.recv(4096):
                    return  # the client closed its side
            except (OSError, ssl.SSLError):
                return


class SilentHandler(socketserver.BaseRequestHandler):
    """Answers nothing: a client's TLS handshake waits until it gives up."""

    def handle(self):
        wait_for_close(self.request)


def is_loopback(host):
    return host in ("127.0.0.1", "localhost", "::1") or host.startswith("127.")


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kvln-test-proxy"

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.server.name, format % args))

    def refuse(self, status, text):
        body = text.encode() + b"\n"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_CONNECT(self):
        COUNTERS.add_proxy()
        host, _, port = self.path.rpartition(":")
        if not is_loopback(host.strip("[]")) or not port.isdigit():
            self.refuse(403, "loopback targets only")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError as e:
            self.refuse(502, "connect failed: %s" % e)
            return
        upstream.settimeout(None)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        client = self.connection
        try:
            pipe(client, upstream)
        finally:
            upstream.close()

    def do_GET(self):
        COUNTERS.add_proxy()
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http" or not url.hostname or not is_loopback(url.hostname):
            self.refuse(403, "absolute-form http:// to loopback targets only")
            return
        target = url.path + ("?" + url.query if url.query else "")
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-connection", "connection", "keep-alive",
                                        "proxy-authorization")}
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        try:
            conn.request("GET", target or "/", headers=headers)
            reply = conn.getresponse()
            body = reply.read()
        except OSError as e:
            self.refuse(502, "upstream failed: %s" % e)
            return
        finally:
            conn.close()
        self.send_response(reply.status, reply.reason)
        for name, value in reply.getheaders():
            if name.lower() not in ("transfer-encoding", "connection", "keep-alive",
                                    "content-length"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class AuthProxyHandler(ProxyHandler):
    def answer(self):
        COUNTERS.add_proxy()
        body = b"proxy authentication required\n"
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="kvln-test"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = answer
    do_CONNECT = answer


def pipe(a, b):
    """Copies bytes both ways until either side closes."""
    socks = [a, b]
    while True:
        readable, _, _ = select.select(socks, [], [], STALL_LIMIT_SECONDS)
        if not readable:
            return
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            try:
                (b if s is a else a).sendall(data)
            except OSError:
                return


class SilentServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name):
        self.name = name
        super().__init__(("127.0.0.1", 0), SilentHandler)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, name, handler, tls=None, port=0):
        self.name = name
        self.tls = tls
        super().__init__(("127.0.0.1", port), handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that stops halfway holds up nobody else.
        if self.tls is not None:
            try:
                request.settimeout(10)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError) as e:
                sys.stderr.write("%s handshake failed: %s\n" % (self.name, e))
                return
        try:
            super().finish_request(request, client_address)
        except (OSError, ssl.SSLError):
            pass  # the client went away

    def handle_error(self, request, client_address):
        sys.stderr.write("%s error for %s: %s\n" % (self.name, client_address, sys.exc_info()[1]))


def listen_later(delay):
    """A free port of 127.0.0.1 that refuses connections for `delay` seconds,
    then serves the routes over HTTP until the server ends."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()

    def start():
        time.sleep(delay)
        server = Server("later", Handler, port=port)
        server.serve_forever()

    threading.Thread(target=start, daemon=True).start()
    return port


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory):
    """Makes a test CA, a server certificate it signs and a self-signed one."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    san = "subjectAltName=IP:127.0.0.1,DNS:localhost"
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=kvln test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1",
            cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write(san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "keyUsage=critical,digitalSignature\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "30", "-extfile", "server.ext",
            cwd=directory)
    openssl("req", "-x509", *ec, "-keyout", "untrusted.key", "-out", "untrusted.pem",
            "-days", "30", "-subj", "/CN=127.0.0.1", "-addext", san, cwd=directory)


def tls_context(directory, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, name + ".pem"),
                            os.path.join(directory, name + ".key"))
    return context


def main():
    global FILES_DIR
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="folder for certificates and the ports file")
    parser.add_argument("--files", help="folder served under /files/ (default: DIR/files)")
    args = parser.parse_args()

    directory = os.path.abspath(args.dir)
    FILES_DIR = os.path.abspath(args.files or os.path.join(directory, "files"))
    os.makedirs(FILES_DIR, exist_ok=True)
    make_certificates(directory)

    servers = {
        "KVLN_TEST_HTTP": Server("http", Handler),
        "KVLN_TEST_HTTPS": Server("https", Handler, tls_context(directory, "server")),
        "KVLN_TEST_HTTPS_UNTRUSTED": Server("untrusted", Handler,
                                            tls_context(directory, "untrusted")),
        "KVLN_TEST_PROXY": Server("proxy", ProxyHandler),
        "KVLN_TEST_PROXY_AUTH": Server("proxy_auth", AuthProxyHandler),
        "KVLN_TEST_TLS_STALL": SilentServer("tls_stall"),
    }
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()

    lines = ["%s=127.0.0.1:%d" % (key, s.server_address[1]) for key, s in servers.items()]
    lines.append("KVLN_TEST_CA=" + os.path.join(directory, "ca.pem"))
    lines.append("KVLN_TEST_FILES=" + FILES_DIR)
    ports = os.path.join(directory, "ports")
    with open(ports + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(ports + ".tmp", ports)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    parent = os.getppid()
    while not stop.wait(1.0):
        if os.getppid() != parent:
            break  # whoever started us is gone: nobody will stop us
    for server in servers.values():
        server.server_close()


if __name__ == "__main__":
    main()
