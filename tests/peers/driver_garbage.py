#!/usr/bin/python3
"""A TCP peer that answers every request with bytes that are no Modbus reply.

Usage: driver_garbage.py --host ADDR --port N   (0 picks a free port)
Prints "ready PORT" once it listens.
"""

import argparse
import asyncio

GARBAGE = b"\x00\x01\xde\xad\xbe\xef not modbus \xff\xff"


async def answer(reader, writer):
    while await reader.read(260):
        writer.write(GARBAGE)
        await writer.drain()
    writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = await asyncio.start_server(answer, args.host, args.port, reuse_address=True)
    print("ready", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
