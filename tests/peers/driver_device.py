#!/usr/bin/python3
"""A Modbus slave device for the driver's end-to-end tests and benchmarks.

Usage:
  driver_device.py --framing tcp|rtu|ascii (--port N [--host ADDR] | --device PATH)
                   [--holding ADDR:V,V,...]... [--input ADDR:V,...]...
                   [--coils ADDR:B,B,...]... [--discrete ADDR:B,...]...
                   [--log FILE] [--delay-ms MS]

Every table holds 1000 items from protocol address 0, zero unless given. Answers every
unit identifier. --log appends one JSON line per request that reaches the tables:
{"t": CLOCK_MONOTONIC seconds, "fn": function code, "address": a, "count": n} for reads
and {"t", "fn", "address", "values": [...]} for writes. --delay-ms holds every reply back.
Prints "ready PORT" (TCP, the port bound; --port 0 picks a free one) or "ready" (serial).
"""

import argparse
import asyncio
import json
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)

from peer_serving import check_where, serve

ITEMS = 1000
BIT_FUNCTIONS = (1, 2, 5, 15)


class LoggingContext(ModbusSlaveContext):
    """Logs each request's function code, which the data blocks never see."""

    def __init__(self, log_path, delay_s, **blocks):
        super().__init__(zero_mode=True, **blocks)
        self.log = open(log_path, "a", encoding="ascii") if log_path else None
        self.delay_s = delay_s

    def record(self, entry):
        if self.delay_s:
            time.sleep(self.delay_s)
        if self.log:
            entry["t"] = time.monotonic()
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    def getValues(self, fc_as_hex, address, count=1):
        self.record({"fn": fc_as_hex, "address": address, "count": count})
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        values = [int(v) for v in values]
        self.record({"fn": fc_as_hex, "address": address, "values": values})
        super().setValues(fc_as_hex, address, values)


def table(presets):
    values = [0] * ITEMS
    for preset in presets:
        address, _, items = preset.partition(":")
        for offset, item in enumerate(items.split(",")):
            values[int(address) + offset] = int(item, 0)
    return ModbusSequentialDataBlock(0, values)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--framing", required=True, choices=["tcp", "rtu", "ascii"])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", type=int)
    where.add_argument("--device")
    parser.add_argument("--host", default="127.0.0.1")
    for name in ("holding", "input", "coils", "discrete"):
        parser.add_argument("--" + name, action="append", default=[])
    parser.add_argument("--log")
    parser.add_argument("--delay-ms", type=int, default=0)
    args = parser.parse_args()

    context = ModbusServerContext(
        slaves=LoggingContext(args.log, args.delay_ms / 1000.0, co=table(args.coils),
                              di=table(args.discrete), hr=table(args.holding),
                              ir=table(args.input)),
        single=True)

    check_where(parser, args.framing, args.port, args.device)
    await serve(context, args.framing, args.host, args.port, args.device, "driver_device")


if __name__ == "__main__":
    asyncio.run(main())
