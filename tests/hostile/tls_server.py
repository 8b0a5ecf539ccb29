#!/usr/bin/env python3
"""A small HTTPS server for the hostile tests: serves every path with status
200, a Content-Length and a fixed body, over TLS with the given certificate.

Start:  tls_server.py --cert FILE --key FILE
Prints "PORT <n>" first, then "GET <path>" per request served and
"HANDSHAKE-ERROR <reason>" for each connection whose TLS handshake failed
(a client that refuses the certificate shows up here).
"""
import argparse
import socket
import ssl
import sys
import threading

BODY = b"served over TLS\n"


def log(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def handle(conn, ctx):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as e:
        log("HANDSHAKE-ERROR %s" % getattr(e, "reason", e))
        conn.close()
        return
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            piece = tls.recv(4096)
            if not piece:
                return
            data += piece
        path = data.split(b" ")[1].decode("latin-1")
        log("GET %s" % path)
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(BODY), BODY))
    except OSError:
        pass
    finally:
        tls.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    log("PORT %d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
