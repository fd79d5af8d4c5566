#!/usr/bin/env python3
"""A loopback relay in front of the store for the benchmark.

    relay.py serve --target HOST:PORT --log FILE [--delay-ms N]
        Listens on a free 127.0.0.1 port (printed as "port N" on standard
        output), forwards every connection to HOST:PORT, holds each chunk N ms
        in each direction (order kept), and appends one line per request and
        its answer to FILE: "connection start_ns end_ns command", where start
        is when the request's first byte arrived and end when the answer's
        last byte was handed on.

    relay.py rounds --log FILE --from NS --to NS
        Prints the number of dependent round trips between the two times: the
        requests of the connections that sent anything but a hello (a
        connection that only ever says hello is the driver's monitor), merged
        where they overlap in time; requests sent side by side count once.
        Also prints the number of requests.

Only loopback targets are accepted.
"""
import argparse
import asyncio
import ipaddress
import itertools
import struct
import sys
import time

HELLO = {"hello", "ismaster", "isMaster"}


def command_name(message: bytes) -> str:
    """The command of a request message (OP_MSG or OP_QUERY); "?" otherwise."""
    if len(message) < 21:
        return "?"
    opcode = struct.unpack_from("<i", message, 12)[0]
    try:
        if opcode == 2013:  # OP_MSG: flags, then a kind-0 section with the body
            if message[20] != 0:
                return "?"
            doc = 21
        elif opcode == 2004:  # OP_QUERY: flags, collection name, skip, return, query
            end = message.index(b"\0", 20)
            doc = end + 1 + 8
        elif opcode == 2012:
            return "compressed"
        else:
            return "?"
        # The first element of the document: type byte, then its name.
        name_end = message.index(b"\0", doc + 5)
        return message[doc + 5:name_end].decode("utf-8", "replace")
    except (ValueError, IndexError):
        return "?"


class Framer:
    """Cuts a byte stream into wire messages (each starts with its length)."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data: bytes):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            n = struct.unpack_from("<i", self.buf, 0)[0]
            if n < 16 or len(self.buf) < n:
                break
            out.append(bytes(self.buf[:n]))
            del self.buf[:n]
        return out


async def serve(args):
    host, port = args.target.rsplit(":", 1)
    if not ipaddress.ip_address(host).is_loopback:
        sys.exit("relay.py: the target must be a loopback address")
    delay = args.delay_ms / 1000.0
    log = open(args.log, "a", buffering=1)
    ids = itertools.count(1)

    async def pump(reader, writer, on_read, on_delivered):
        # Chunks are handed on `delay` after they arrived, in order.
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                if data is None:
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
                on_delivered(data)
            writer.close()

        task = asyncio.create_task(deliver())
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                on_read(data)
                queue.put_nowait((time.monotonic() + delay, data))
        except ConnectionError:
            pass
        queue.put_nowait((0, None))
        try:
            await task
        except ConnectionError:
            pass

    async def handle(client_reader, client_writer):
        conn = next(ids)
        try:
            server_reader, server_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        pending = []  # (start_ns, command) of the requests not answered yet, in order
        requests, answers = Framer(), Framer()
        started = [0]

        def requested(data):
            # A request begins when its first byte arrives.
            if not requests.buf:
                started[0] = time.time_ns()
            for message in requests.feed(data):
                pending.append((started[0], command_name(message)))
                started[0] = time.time_ns()

        def answered(data):
            for _ in answers.feed(data):
                if pending:
                    start, command = pending.pop(0)
                    log.write(f"{conn} {start} {time.time_ns()} {command}\n")

        def ignore(_):
            pass

        await asyncio.gather(pump(client_reader, server_writer, requested, ignore),
                             pump(server_reader, client_writer, ignore, answered), return_exceptions=True)

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def rounds(args):
    by_conn = {}
    with open(args.log) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            conn, start, end, command = parts[0], int(parts[1]), int(parts[2]), parts[3]
            if start < args.from_ns or end > args.to_ns:
                continue
            by_conn.setdefault(conn, []).append((start, end, command))
    spans = []
    for requests in by_conn.values():
        if any(command not in HELLO for _, _, command in requests):
            spans.extend((start, end) for start, end, _ in requests)
    spans.sort()
    merged = 0
    reach = None
    for start, end in spans:
        if reach is None or start > reach:
            merged += 1
            reach = end
        else:
            reach = max(reach, end)
    print(f"{merged} {len(spans)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--target", required=True)
    s.add_argument("--log", required=True)
    s.add_argument("--delay-ms", type=float, default=0.0)
    r = sub.add_parser("rounds")
    r.add_argument("--log", required=True)
    r.add_argument("--from", dest="from_ns", type=int, required=True)
    r.add_argument("--to", dest="to_ns", type=int, required=True)
    args = parser.parse_args()
    if args.what == "serve":
        try:
            asyncio.run(serve(args))
        except KeyboardInterrupt:
            pass
    else:
        rounds(args)


if __name__ == "__main__":
    main()
