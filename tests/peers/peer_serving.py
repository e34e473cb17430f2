"""Serving a pymodbus slave context the way every test peer here does.

A TCP peer listens on host:port (port 0 picks a free one) and prints "ready PORT" with the
port actually bound; a serial peer opens its device at 38400 baud 8N1 and prints "ready".
The tests wait for that line before they talk to the peer.
"""

import asyncio
import sys

from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer

FRAMERS = {
    "tcp": ModbusSocketFramer,
    "rtu-over-tcp": ModbusRtuFramer,
    "rtu": ModbusRtuFramer,
    "ascii": ModbusAsciiFramer,
}
TCP_FRAMINGS = ("tcp", "rtu-over-tcp")


def check_where(parser, framing, port, device):
    """A TCP framing needs --port, a serial one --device."""
    if framing in TCP_FRAMINGS and port is None:
        parser.error(f"--port is needed for {framing}")
    if framing not in TCP_FRAMINGS and device is None:
        parser.error("--device is needed for serial framings")


async def serve(context, framing, host, port, device, name, broadcast=False,
                ignore_missing_slaves=False):
    """Serves context until the process is stopped; exits naming the device it cannot open.
    With ignore_missing_slaves a request to a unit the context lacks gets no reply."""
    framer = FRAMERS[framing]
    if framing in TCP_FRAMINGS:
        server = ModbusTcpServer(context, framer, address=(host, port), allow_reuse_address=True,
                                 ignore_missing_slaves=ignore_missing_slaves)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        print("ready", server.server.sockets[0].getsockname()[1], flush=True)
        await task
    else:
        server = ModbusSerialServer(context, framer, port=device, baudrate=38400, bytesize=8,
                                    parity="N", stopbits=1, timeout=0.005,
                                    broadcast_enable=broadcast,
                                    ignore_missing_slaves=ignore_missing_slaves)
        await server.start()
        if server.transport is None:
            sys.exit(f"{name}: cannot open {device}")
        print("ready", flush=True)
        await server.serve_forever()
