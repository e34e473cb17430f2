#!/usr/bin/python3
"""A pymodbus slave for integration tests, answering every unit identifier.

Usage:
  modbus_server.py --framing tcp|rtu|ascii|rtu-over-tcp (--port N | --device /dev/pts/X)
                   [--dump FILE] [--delay-first-ms MS] [--table-size N] [--units N,M...]

Layout (protocol addresses from 0):
  coils            0..1999   address a is on when a % 3 == 0
  discrete inputs  0..1999   address a is on when a % 2 == 0
  holding regs     0..199    1000 + a
  input regs       0..199    2000 + a
Anything past that answers exception 2 (Illegal Data Address). --table-size N gives all
four tables N entries instead (same values), for tests near the top of the address range.

Prints "ready PORT" (TCP kinds, the port actually bound; --port 0 picks a free one) or
"ready" (serial) on standard output once it serves. --dump FILE rewrites FILE as JSON with
all four tables after every write. --delay-first-ms holds the first reply back, so that it
arrives after the master has given up on it. A serial server treats unit 0 as a broadcast
(writes done, no reply). --units makes only the units listed answer (all with the same
tables); requests to any other unit get no reply at all.
"""

import argparse
import asyncio
import json
import os
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)

from peer_serving import FRAMERS, check_where, serve

BITS = 2000
REGISTERS = 200


class Tables:
    def __init__(self, dump_path, delay_first_ms):
        self.dump_path = dump_path
        self.delay_first = delay_first_ms / 1000.0
        self.blocks = {}

    def block(self, name, values):
        tables = self

        class Block(ModbusSequentialDataBlock):
            def getValues(self, address, count=1):
                tables.maybe_delay()
                return super().getValues(address, count)

            def setValues(self, address, values):
                tables.maybe_delay()
                super().setValues(address, values)
                tables.dump()

        self.blocks[name] = Block(0, values)
        return self.blocks[name]

    def maybe_delay(self):
        if self.delay_first > 0:
            delay, self.delay_first = self.delay_first, 0
            time.sleep(delay)

    def dump(self):
        if not self.dump_path:
            return
        state = {name: [int(v) for v in block.values] for name, block in self.blocks.items()}
        temp = self.dump_path + ".tmp"
        with open(temp, "w", encoding="ascii") as out:
            json.dump(state, out)
        os.replace(temp, self.dump_path)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--framing", required=True, choices=list(FRAMERS))
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", type=int)
    where.add_argument("--device")
    parser.add_argument("--dump")
    parser.add_argument("--delay-first-ms", type=int, default=0)
    parser.add_argument("--table-size", type=int, default=0)
    parser.add_argument("--units")
    args = parser.parse_args()
    bits = args.table_size or BITS
    registers = args.table_size or REGISTERS

    tables = Tables(args.dump, args.delay_first_ms)
    slave = ModbusSlaveContext(
        co=tables.block("coils", [a % 3 == 0 for a in range(bits)]),
        di=tables.block("discrete_inputs", [a % 2 == 0 for a in range(bits)]),
        hr=tables.block("holding_registers", [1000 + a for a in range(registers)]),
        ir=tables.block("input_registers", [2000 + a for a in range(registers)]),
        zero_mode=True)
    if args.units:
        units = [int(unit) for unit in args.units.split(",")]
        context = ModbusServerContext(slaves={unit: slave for unit in units}, single=False)
    else:
        context = ModbusServerContext(slaves=slave, single=True)
    tables.dump()

    check_where(parser, args.framing, args.port, args.device)
    await serve(context, args.framing, "127.0.0.1", args.port, args.device, "modbus_server",
                broadcast=True, ignore_missing_slaves=bool(args.units))


if __name__ == "__main__":
    asyncio.run(main())
