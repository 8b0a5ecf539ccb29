#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that delays every byte by a fixed time in each
direction (10 ms each way: a 20 ms round trip), for the benchmarks.

    latency-proxy.py LISTEN_PORT TARGET_PORT [DELAY_MS] [COUNT_FILE]

Each direction of each connection keeps its own queue of (time read, data),
so the delay adds latency without limiting throughput beyond what the
process can copy. Every accepted connection appends one line to COUNT_FILE
(the connection count of a run is the growth of that file). Runs until
killed; prints "ready" on standard output once it listens.
"""
import asyncio
import socket
import sys
import time

CHUNK = 256 * 1024
QUEUE_CHUNKS = 64  # at most 16 MB waiting per direction


async def pump(reader, writer, delay):
    queue = asyncio.Queue(QUEUE_CHUNKS)

    async def read_side():
        try:
            while True:
                data = await reader.read(CHUNK)
                await queue.put((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic(), b""))

    async def write_side():
        try:
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            return

    await asyncio.gather(read_side(), write_side())


async def main():
    listen, target = int(sys.argv[1]), int(sys.argv[2])
    delay = (float(sys.argv[3]) if len(sys.argv) > 3 else 10.0) / 1000.0
    count = open(sys.argv[4], "a", buffering=1) if len(sys.argv) > 4 else None

    async def handle(cr, cw):
        if count:
            count.write("c\n")
        # A new connection costs one round trip before its first byte
        # travels (the handshake a real line would take).
        await asyncio.sleep(2 * delay)
        try:
            sr, sw = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            cw.close()
            return
        for w in (cw, sw):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pump(cr, sw, delay), pump(sr, cw, delay), return_exceptions=True)
        for w in (cw, sw):
            try:
                w.close()
            except OSError:
                pass

    server = await asyncio.start_server(handle, "127.0.0.1", listen, backlog=512)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
