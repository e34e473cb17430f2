#!/usr/bin/python3
"""A simulated plant device for the demo: a Modbus/TCP slave whose values change.

Usage: demo_device.py --port N   (0 picks a free port)
Prints "ready PORT" once it serves. Every 200 ms it updates (protocol addresses):
  holding 0       tank level, 0..1000, rising and falling
  holding 1       scan counter of the device itself
  holding 10, 11  temperature in degC, 32-bit float, order ABCD
  holding 12, 13  pressure in kPa, 32-bit float, order CDAB
  holding 20      flow deviation, signed -500..500
  holding 30..33  pump name, text "PUMP-1" (low byte first)
  coils 0..3      a running light
  input 0         seconds since start
"""

import argparse
import asyncio
import math
import struct
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusTcpServer

HOLDING, COILS, INPUT = 3, 1, 4


def float_registers(value, swap_words):
    high, low = struct.unpack(">HH", struct.pack(">f", value))
    return [low, high] if swap_words else [high, low]


def text_registers(text, count):
    data = text.encode("ascii").ljust(2 * count, b"\0")
    return [data[2 * i] | (data[2 * i + 1] << 8) for i in range(count)]


async def simulate(slave):
    start = time.monotonic()
    step = 0
    slave.setValues(HOLDING, 30, text_registers("PUMP-1", 4))
    while True:
        t = time.monotonic() - start
        slave.setValues(HOLDING, 0, [int(500 + 500 * math.sin(t / 4)), step % 65536])
        slave.setValues(HOLDING, 10, float_registers(20 + 5 * math.sin(t / 6), False))
        slave.setValues(HOLDING, 12, float_registers(101.3 + 2 * math.cos(t / 3), True))
        slave.setValues(HOLDING, 20, [int(500 * math.sin(t / 2)) & 0xFFFF])
        slave.setValues(COILS, 0, [i == step % 4 for i in range(4)])
        slave.setValues(INPUT, 0, [int(t)])
        step += 1
        await asyncio.sleep(0.2)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    slave = ModbusSlaveContext(co=ModbusSequentialDataBlock(0, [0] * 100),
                               di=ModbusSequentialDataBlock(0, [0] * 100),
                               hr=ModbusSequentialDataBlock(0, [0] * 100),
                               ir=ModbusSequentialDataBlock(0, [0] * 100), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=slave, single=True), ModbusSocketFramer,
                             address=("127.0.0.1", args.port), allow_reuse_address=True)
    serve = asyncio.create_task(server.serve_forever())
    await server.serving
    print("ready", server.server.sockets[0].getsockname()[1], flush=True)
    await asyncio.gather(serve, simulate(slave))


if __name__ == "__main__":
    asyncio.run(main())
