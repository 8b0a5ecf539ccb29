#!/usr/bin/env python3
"""RDO directory test server on 127.0.0.1.

Speaks the server side of the RDO text protocol for the directory exchange:
  idof "DirectoryServer"            -> objid of the directory object
  sel <objid> call RDOOpenSession   -> res = the session id
  sel <session> call RDOQueryKey    -> res = the site list ("Root/Sites")
  sel <session> call RDOEndSession  -> an answer without error
plus "sel <id> get Name" and "sel <id> set ..." for property tests.

Text on the wire is in the Windows ANSI code page (Windows-1252), as the
real server writes and reads it; the log is UTF-8.

Prints "PORT <n>" first, then one log line per event:
  QUERY <id or -> <query text>      each query received (CR and LF escaped)
  PEER <text>                       what the client answered to --peer-query
  ACCEPT / CLOSED                   connections opened and ended

Fault switches:
  --refuse            nothing listens on the printed port (connects are refused)
  --silent            accept, read and log, never answer
  --no-accept         listen with a full backlog and never accept: connects hang
  --late MS           every answer waits MS milliseconds
  --late-first MS     only the first answer of a connection waits MS milliseconds
  --split             every answer goes out in two packets, cut inside its value
  --combine           answers are held until two queries have arrived, then both
                      go out in one packet, the later one first
  --peer-query        on accept, sends a query of its own and logs the answer
  --close-after N     closes the connection after answering N queries (0: at once)
  --error-on WORD[:N] a query containing WORD is answered with "error N"
                      ("error" alone without :N)
  --garbage           before each answer, sends answers with garbled, unknown or
                      out-of-range ids and commands that are no answers
  --flood             on the first query, sends more than 1 MiB without a semicolon
  --noise N           on the first query, sends N random bytes (fixed seed) in
                      packets of varied size, then closes the connection
  --hex-ids           answers carry their ids as "$" and hexadecimal digits
  --site DESC|URL     a site of the list (repeatable; default: two sites)
  --no-sites          the list is empty (Count=0)
  --count N           the list's Count says N, whatever it holds
  --pad N             N empty lines follow the sites
  --objid N, --session N
"""
import argparse
import random
import re
import socket
import sys
import threading
import time


WIRE = "cp1252"


def log(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def escape(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def find_outside_quotes(buf, ch):
    i = 0
    n = len(buf)
    while i < n:
        c = buf[i]
        if c == ch:
            return i
        if c == '"':
            i += 1
            while True:
                while i < n and buf[i] != '"':
                    i += 1
                if i >= n:
                    return -1
                i += 1
                if i < n and buf[i] == '"':
                    i += 1
                    continue
                break
        else:
            i += 1
    return -1


def double_quotes(text):
    return text.replace('"', '""')


class Connection:
    def __init__(self, sock, opts, server):
        self.sock = sock
        self.opts = opts
        self.server = server
        self.answered = 0
        self.held = []
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data.encode(WIRE, "surrogateescape"))

    def run(self):
        o = self.opts
        log("ACCEPT")
        try:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if o.close_after == 0:
                return
            if o.peer_query:
                self.send("C 77 sel 1 get Name;")
            buf = ""
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                buf += data.decode(WIRE, "surrogateescape")
                while True:
                    stripped = buf.lstrip(" \t\r\n")
                    if stripped.startswith("A"):
                        m = re.match(r"A\s*error\s*\d+", stripped)
                        # The answer to our own query when the client has no
                        # handler carries neither id nor semicolon.
                        if m and not stripped[m.end():].lstrip().startswith(";"):
                            log("PEER " + escape(m.group(0)))
                            buf = stripped[m.end():]
                            continue
                    pos = find_outside_quotes(buf, ";")
                    if pos < 0:
                        break
                    command = buf[: pos + 1]
                    buf = buf[pos + 1:]
                    if not self.handle(command.lstrip(" \t\r\n")):
                        return
        except OSError:
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            log("CLOSED")

    def handle(self, command):
        """Returns False when the connection is to be closed."""
        o = self.opts
        if command.startswith("A"):
            log("PEER " + escape(command))
            return True
        if not command.startswith("C"):
            return True
        m = re.match(r"C\s*(\d+)\s(.*)$", command, re.S)
        if m:
            qid, text = m.group(1), m.group(2)
        else:
            qid, text = None, command[1:].lstrip()
        log("QUERY %s %s" % (qid if qid is not None else "-", escape(text)))
        if qid is None or o.silent:
            return True
        if o.noise:
            rnd = random.Random(20261215)
            alphabet = b'AC";$#%^*=\'0123456789 \r\n\terror' + bytes(range(256))
            left = o.noise
            while left > 0:
                n = min(left, rnd.randint(1, 4096))
                with self.send_lock:
                    self.sock.sendall(bytes(rnd.choice(alphabet) for _ in range(n)))
                left -= n
            return False
        if o.flood:
            self.send("A" + qid + ' res="' + "x" * (1024 * 1024 + 4096))
            return True
        shown = "$%x" % int(qid) if o.hex_ids else qid
        answer = "A\r\n %s%s" % (shown, self.answer(text)) if o.hex_ids else "A%s%s" % (qid, self.answer(text))
        if o.late or (o.late_first and self.answered == 0):
            time.sleep((o.late or o.late_first) / 1000.0)
        if o.garbage:
            self.send(
                'A65536 res="#1";A%d res="#1";A$ res="#1";Axyz res="#1";A99999999999999999999 res="#1";'
                'A$10000 res="#1";A 4242 res="#1";Zfoo;\r\n\t;A-1 res="#1";A  ;C;;' % (int(qid) + 65536)
            )
        if o.combine:
            self.held.append(answer)
            if len(self.held) >= 2:
                self.send("".join(reversed(self.held)))
                self.held = []
        elif o.split:
            cut = answer.find('"')
            cut = cut + 2 if cut >= 0 else len(answer) // 2
            self.send(answer[:cut])
            time.sleep(0.15)
            self.send(answer[cut:])
        else:
            self.send(answer)
        self.answered += 1
        if o.close_after is not None and self.answered >= o.close_after:
            return False
        return True

    def answer(self, text):
        o = self.opts
        for rule in o.error_on:
            word, _, number = rule.partition(":")
            if word in text:
                return " error %s;" % number if number else " error;"
        text = text.rstrip(";")
        m = re.match(r"(?:[ILBAHCN] )?(.*)$", text, re.S)
        body = m.group(1)
        m = re.match(r'idof "(.*)"$', body, re.S)
        if m:
            if m.group(1) == "DirectoryServer":
                return ' objid="%d";' % o.objid
            return " error 3;"
        m = re.match(r"sel (-?\d+) (get|set|call) (.*)$", body, re.S)
        if not m:
            return " error 1;"
        obj, verb, rest = int(m.group(1)), m.group(2), m.group(3)
        if verb == "get":
            if rest == "Name":
                return ' Name="$Directory ""%d""";' % obj
            return " error 5;"
        if verb == "set":
            return " ;"
        m = re.match(r'(\S+) "([\^*])" (.*)$', rest, re.S)
        if not m:
            return " error 6;"
        method, mark, args = m.group(1), m.group(2), m.group(3)
        if method == "RDOOpenSession" and obj == o.objid:
            return ' res="#%d";' % o.session
        if method == "RDOQueryKey" and obj == o.session:
            if not args.startswith('"%Root/Sites"') and not args.startswith('"$Root/Sites"'):
                return " error 5;"
            lines = ["Count=%d" % (len(o.sites) if o.count is None else o.count)]
            for i, (desc, url) in enumerate(o.sites):
                lines.append("Desc%d=%s" % (i, desc))
                lines.append("URL%d=%s" % (i, url))
            lines += [""] * o.pad
            return ' res="%%%s";' % double_quotes("\r\n".join(lines) + "\r\n")
        if method == "RDOEndSession" and obj == o.session:
            return " ;"
        if method == "Echo":
            # The result is the last argument; the output arguments ("^")
            # receive the input arguments, in order.
            parts = re.findall(r'"((?:[^"]|"")*)"', args)
            inputs = [p for p in parts if p != "^"]
            res = ' res="%s"' % parts[-1] if parts and mark == "^" else ""
            brefs = "".join(' bref%d="%s"' % (i + 1, p) for i, p in enumerate(inputs))
            return res + brefs + ";"
        return " error 5;"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--refuse", action="store_true")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--no-accept", action="store_true")
    p.add_argument("--late", type=int, default=0)
    p.add_argument("--late-first", type=int, default=0)
    p.add_argument("--split", action="store_true")
    p.add_argument("--combine", action="store_true")
    p.add_argument("--peer-query", action="store_true")
    p.add_argument("--close-after", type=int, default=None)
    p.add_argument("--error-on", action="append", default=[])
    p.add_argument("--garbage", action="store_true")
    p.add_argument("--flood", action="store_true")
    p.add_argument("--hex-ids", action="store_true")
    p.add_argument("--noise", type=int, default=0)
    p.add_argument("--site", action="append", default=[])
    p.add_argument("--count", type=int, default=None)
    p.add_argument("--pad", type=int, default=0)
    p.add_argument("--no-sites", action="store_true")
    p.add_argument("--objid", type=int, default=7)
    p.add_argument("--session", type=int, default=120)
    o = p.parse_args()
    sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    sites = []
    for s in o.site or ["Kelvora One|http://127.0.0.1:8001/", "Kelvora Two|http://127.0.0.1:8002/"]:
        desc, _, url = s.partition("|")
        sites.append((desc, url))
    o.sites = [] if o.no_sites else sites

    if o.refuse:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now
        log("PORT %d" % port)
        while True:
            time.sleep(3600)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    if o.no_accept:
        # The accept queue is filled by connections of our own and never
        # emptied: the system drops further connection requests, so a
        # client's connect neither succeeds nor fails.
        srv.listen(0)
        fillers = []
        for _ in range(2):
            f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            f.setblocking(False)
            f.connect_ex(srv.getsockname())
            fillers.append(f)
        time.sleep(0.2)
        log("PORT %d" % srv.getsockname()[1])
        while True:
            time.sleep(3600)
    srv.listen(16)
    log("PORT %d" % srv.getsockname()[1])
    while True:
        sock, _ = srv.accept()
        conn = Connection(sock, o, srv)
        threading.Thread(target=conn.run, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
