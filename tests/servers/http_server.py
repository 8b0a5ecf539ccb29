#!/usr/bin/env python3
"""HTTP test server for the engine's tests: serves a folder on 127.0.0.1 and
can be switched, per path, to misbehave.

Start:  http_server.py [--root DIR] [--port N] [--fault PATH=FAULT[@COUNT]]...
                      [--max-connections N]
Prints "PORT <n>" first, then one line per request ("GET /a/b.cab 200"), one
line per accepted connection ("CONNECT <n>", so tests can see connection
reuse) and one per control request ("CONTROL set /x status:404").

--max-connections N: a connection beyond N open at once is closed at once,
without a word ("REFUSE <n>" is logged), as a server that turns extra
connections away does.

Faults (PATH is the URL path as requested, without the query; "*" is
every path that has no fault of its own):
  status:N         answer with status N (404, 206, 304...) and a small body
  redirect:URL     302 to URL (absolute or a path of this server)
  loop             302 to the same path, for ever (a redirect loop)
  chunked          the body chunked, no Content-Length
  chunkedlength:N  the body chunked, with a Content-Length of N as well
  twolengths:N     two Content-Length headers, N and then the file's length,
                   and the whole file (a proxy's broken framing)
  nolength         no Content-Length, the body ends when the connection closes
  zero             Content-Length 0 and no body
  length:TEXT      announce Content-Length TEXT (e.g. "abc") and send the file
  cut:N            announce the full length, send N bytes, close the connection
  extra:N          announce the full length, send N more bytes after the file
  hang[:N]         announce the full length, send N bytes (default half), then
                   never end the body (until the client goes away)
  slow:BYTES:MS    send the body in pieces of BYTES with MS milliseconds between
  delay:MS[,FAULT] wait MS milliseconds, then answer as without a fault (a 404
                   for a missing file too), or with FAULT
  body:TEXT        serve TEXT instead of a file (percent-decoded)
  noranges         ignore a Range header: answer 200 with the whole file
  ignoreifrange    answer a Range header whatever an If-Range header says
  singlerange      answer only the first range of a Range header
  maxranges:N      answer a Range header of more than N ranges as if there
                   were none (200 with the whole file), as nginx's max_ranges
                   and Apache's MaxRanges do
  lierange         answer ranges with a wrong Content-Range (shifted by a byte)
  range200         answer one range with its bytes and Content-Range, but with
                   status 200 (as if it were the whole file)
  badparts:MODE    answer several ranges with broken multipart framing: "long"
                   (a byte more in each part than its Content-Range says),
                   "total" (a Content-Range total one more than the file),
                   "noend" (no closing delimiter, then the connection closes),
                   "headers" (endless part header lines)

Range requests ("Range: bytes=A-B,C-,-N") of a file or body get 206 with one
part, or multipart/byteranges for several; unsatisfiable ones get 416; a Range
header that does not parse is ignored. Requests without one are unaffected.
A file's responses carry an ETag (from its size and modification time) and a
Last-Modified; an If-Range that names neither of the file's current ones
makes the Range header ignored (200 with the whole file). Each Range request
answered with 206 is also logged as "RANGE <path> <Range value>".
"@COUNT" makes a fault apply to the next COUNT requests of that path only.

Control requests (also logged, never faulted):
  GET /__control/set?path=P&fault=FAULT[@COUNT]
  GET /__control/clear?path=P
  GET /__control/clearall
  GET /__control/count?path=P    body: how many requests P has had
"""
import argparse
import os
import select
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
FAULTS = {}       # path -> [fault, remaining or None]
COUNTS = {}       # path -> requests served
ROOT = "."


def log(line):
    with LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def set_fault(path, text):
    count = None
    if "@" in text:
        text, n = text.rsplit("@", 1)
        count = int(n)
    with LOCK:
        FAULTS[path] = [text, count]


def take_fault(path):
    with LOCK:
        entry = FAULTS.get(path) or FAULTS.get("*")
        if not entry:
            return None
        fault, remaining = entry
        if remaining is not None:
            remaining -= 1
            if remaining <= 0:
                key = path if path in FAULTS else "*"
                del FAULTS[key]
            else:
                entry[1] = remaining
        return fault


def parse_ranges(header, size):
    """The ranges of a Range header as (first, last) pairs clamped to the
    file, [] when none is satisfiable, None when the header does not parse."""
    unit, eq, ranges = header.partition("=")
    if not eq or unit.strip().lower() != "bytes":
        return None
    out = []
    for part in ranges.split(","):
        a, dash, b = part.strip().partition("-")
        a, b = a.strip(), b.strip()
        if not dash:
            return None
        if a == "":
            if not b.isdigit():
                return None
            n = int(b)
            if n > 0 and size > 0:
                out.append((max(0, size - n), size - 1))
            continue
        if not a.isdigit() or (b and not b.isdigit()):
            return None
        first = int(a)
        if b and int(b) < first:
            return None
        if first < size:
            out.append((first, min(int(b) if b else size - 1, size - 1)))
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelvoraTest/1"
    sys_version = ""

    def setup(self):
        super().setup()
        with LOCK:
            self.server.connections += 1
            n = self.server.connections
            self.server.open_now += 1
        # A connection the client has just closed may not have been noticed
        # yet: give it a moment before counting it against the limit.
        deadline = time.monotonic() + 0.3
        while True:
            with LOCK:
                refused = self.server.max_connections and self.server.open_now > self.server.max_connections
            if not refused or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        if refused:
            log("REFUSE %d" % n)
            self.close_connection = True
            self.refused = True
            return
        self.refused = False
        log("CONNECT %d" % n)

    def handle(self):
        if not self.refused:
            super().handle()

    def finish(self):
        with LOCK:
            self.server.open_now -= 1
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, fmt, *args):  # the access log is our own line
        pass

    def logged(self, status):
        log("%s %s %d" % (self.command, self.path, status))

    def send_head(self, status, length=None, extra=()):
        self.send_response_only(status)
        self.send_header("Date", self.date_time_string())
        if length is not None:
            self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.logged(status)

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path.startswith("/__control/"):
            return self.control(path, urllib.parse.parse_qs(url.query))
        with LOCK:
            COUNTS[path] = COUNTS.get(path, 0) + 1
        fault = take_fault(path)
        kind, _, arg = (fault or "").partition(":")
        if kind == "delay":
            ms, _, then = arg.partition(",")
            time.sleep(int(ms) / 1000.0)
            kind, _, arg = then.partition(":")

        if kind == "status":
            code = int(arg)
            body = b"" if code in (204, 304) else (b"status %d\n" % code)
            self.send_head(code, None if code in (204, 304) else len(body))
            if not head:
                self.wfile.write(body)
            return
        if kind in ("redirect", "loop"):
            target = arg if kind == "redirect" else self.path
            self.send_head(302, 0, [("Location", target)])
            return

        validators = self.validators(path)
        if_range = self.headers.get("If-Range")
        if (self.headers.get("Range") is not None
                and kind in ("", "singlerange", "maxranges", "lierange", "badparts", "ignoreifrange", "range200")
                and (if_range is None or kind == "ignoreifrange" or if_range in [v for _, v in validators])):
            if self.serve_ranges(path, kind, arg, head, validators):
                return

        if kind == "body":
            data = urllib.parse.unquote_to_bytes(arg)
        else:
            data = self.read_file(path)
            if data is None:
                body = b"not found\n"
                self.send_head(404, len(body))
                if not head:
                    self.wfile.write(body)
                return

        if kind == "body":
            validators = []
        if kind == "zero":
            self.send_head(200, 0)
        elif kind in ("chunked", "chunkedlength"):
            lengths = [("Content-Length", arg)] if kind == "chunkedlength" else []
            self.send_head(200, None, [("Transfer-Encoding", "chunked")] + lengths)
            if not head:
                for i in range(0, len(data), 1000):
                    piece = data[i:i + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
        elif kind == "twolengths":
            self.close_connection = True
            self.send_head(200, None, [("Content-Length", arg), ("Content-Length", str(len(data))),
                                       ("Connection", "close")])
            if not head:
                self.wfile.write(data)
        elif kind == "nolength":
            self.close_connection = True
            self.send_head(200, None, [("Connection", "close")])
            if not head:
                self.wfile.write(data)
        elif kind == "length":
            self.close_connection = True
            self.send_head(200, None, [("Content-Length", arg), ("Connection", "close")])
            if not head:
                self.wfile.write(data)
        elif kind == "cut":
            self.close_connection = True
            self.send_head(200, len(data), [("Connection", "close")] + validators)
            if not head:
                self.wfile.write(data[:int(arg)])
                self.wfile.flush()
        elif kind == "extra":
            self.close_connection = True
            self.send_head(200, len(data), [("Connection", "close")] + validators)
            if not head:
                self.wfile.write(data + b"X" * int(arg))
        elif kind == "hang":
            self.close_connection = True
            self.send_head(200, len(data), validators)
            if not head:
                n = int(arg) if arg else len(data) // 2
                self.wfile.write(data[:n])
                self.wfile.flush()
                self.wait_for_client_to_leave()
        elif kind == "slow":
            size, _, ms = arg.partition(":")
            size, delay = max(1, int(size)), int(ms or "100") / 1000.0
            self.send_head(200, len(data), validators)
            if not head:
                for i in range(0, len(data), size):
                    self.wfile.write(data[i:i + size])
                    self.wfile.flush()
                    if i + size < len(data):
                        time.sleep(delay)
        else:
            self.send_head(200, len(data), validators)
            if not head:
                self.wfile.write(data)

    def file_path(self, path):
        rel = path.lstrip("/")
        full = os.path.realpath(os.path.join(ROOT, rel))
        root = os.path.realpath(ROOT)
        if full != root and not full.startswith(root + os.sep):
            return None
        if not os.path.isfile(full):
            return None
        return full

    def read_file(self, path):
        full = self.file_path(path)
        if full is None:
            return None
        with open(full, "rb") as f:
            return f.read()

    def validators(self, path):
        """The ETag and Last-Modified of a file, as header pairs (none when
        the path is no file)."""
        full = self.file_path(path)
        if full is None:
            return []
        st = os.stat(full)
        return [("ETag", '"%x-%x"' % (st.st_size, st.st_mtime_ns)),
                ("Last-Modified", self.date_time_string(int(st.st_mtime)))]

    def serve_ranges(self, path, kind, arg, head, validators=()):
        """Answers a Range request of a file; False when the request is to be
        answered as if it had no Range header (no such file, a header that
        does not parse)."""
        full = self.file_path(path)
        if full is None:
            return False
        size = os.path.getsize(full)
        ranges = parse_ranges(self.headers.get("Range"), size)
        if ranges is None or (kind == "maxranges" and len(ranges) > int(arg)):
            return False
        # Parts go out as several small writes; without this each would wait
        # for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not ranges:
            self.send_head(416, 0, [("Content-Range", "bytes */%d" % size)])
            return True
        if kind == "singlerange":
            ranges = ranges[:1]

        bad = arg if kind == "badparts" else ""

        def declared(first, last):
            if kind == "lierange":
                shift = 1 if last + 1 < size else -1
                first, last = first + shift, last + shift
            return "bytes %d-%d/%d" % (first, last, size + (1 if bad == "total" else 0))

        with open(full, "rb") as f:
            def piece(first, last):
                f.seek(first)
                return f.read(last - first + 1)

            if len(ranges) == 1:
                first, last = ranges[0]
                self.send_head(200 if kind == "range200" else 206, last - first + 1,
                               [("Content-Range", declared(first, last))] + list(validators))
                log("RANGE %s %s" % (path, self.headers.get("Range")))
                if not head:
                    self.send_piece(piece, first, last)
                return True
            boundary = "KelvoraRanges%08x" % (hash(path) & 0xffffffff)
            filler = "X-Filler: %s\r\n" % ("f" * 70) if bad == "headers" else ""
            heads = [("\r\n--%s\r\nContent-Type: application/octet-stream\r\nContent-Range: %s\r\n%s\r\n"
                      % (boundary, declared(a, b), filler * 1000)).encode() for a, b in ranges]
            tail = b"" if bad == "noend" else ("\r\n--%s--\r\n" % boundary).encode()
            extra = 1 if bad == "long" else 0
            length = sum(len(h) for h in heads) + sum(b - a + 1 + extra for a, b in ranges) + len(tail)
            hdrs = [("Content-Type", "multipart/byteranges; boundary=" + boundary)]
            if bad == "noend":
                self.close_connection = True
                self.send_head(206, None, hdrs + [("Connection", "close")])
            else:
                self.send_head(206, length, hdrs)
            if not head:
                for h, (a, b) in zip(heads, ranges):
                    self.wfile.write(h)
                    self.send_piece(piece, a, b)
                    if extra:
                        self.wfile.write(b"!")
                self.wfile.write(tail)
        return True

    def send_piece(self, piece, first, last):
        step = 1 << 20
        while first <= last:
            end = min(last, first + step - 1)
            self.wfile.write(piece(first, end))
            first = end + 1

    def wait_for_client_to_leave(self):
        sock = self.connection
        while not self.server.stopping:
            r, _, _ = select.select([sock], [], [], 0.2)
            if r:
                try:
                    if not sock.recv(4096, socket.MSG_PEEK):
                        return
                    sock.recv(4096)
                except OSError:
                    return

    def control(self, path, query):
        op = path[len("/__control/"):]
        p = query.get("path", [""])[0]
        body = b"ok\n"
        if op == "set":
            set_fault(p, query.get("fault", [""])[0])
            log("CONTROL set %s %s" % (p, query.get("fault", [""])[0]))
        elif op == "clear":
            with LOCK:
                FAULTS.pop(p, None)
            log("CONTROL clear %s" % p)
        elif op == "clearall":
            with LOCK:
                FAULTS.clear()
            log("CONTROL clearall")
        elif op == "count":
            with LOCK:
                body = b"%d\n" % COUNTS.get(p, 0)
        else:
            body = b"unknown control\n"
            self.send_response_only(400)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response_only(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    connections = 0
    open_now = 0
    max_connections = 0
    stopping = False

    def handle_error(self, request, client_address):
        # A client that hangs up mid-body is what several tests do on purpose.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--max-connections", type=int, default=0)
    args = ap.parse_args()
    ROOT = args.root
    for f in args.fault:
        path, _, fault = f.partition("=")
        set_fault(path, fault)
    server = Server(("127.0.0.1", args.port), Handler)
    server.max_connections = args.max_connections
    log("PORT %d" % server.server_address[1])

    import signal

    def stop(*_):
        server.stopping = True
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
