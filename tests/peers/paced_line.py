#!/usr/bin/python3
"""A slow serial line between two pseudo-terminals: every byte is passed on, in either
direction, only once the time its character takes on a line of the given speed has passed,
one character after the other, as a real line of that baud rate delivers them.

Usage:
  paced_line.py --line PATH --device-link PATH [--baud 1200] [--bits 10]

--line is the device end of a socat pseudo-terminal pair whose other end the master uses.
The relay makes a pseudo-terminal of its own for the device (a Modbus slave opens it as its
serial port) and links its name at --device-link. --bits is the bits of one character on
the line: start bit, data bits, parity bit and stop bits (8N1: 10).
Prints "ready" once both ends are open.
"""

import argparse
import os
import threading
import time
import tty


def pace(source, sink, character_seconds):
    """Passes bytes from source to sink, each when its character has crossed the line."""
    line_free_at = time.monotonic()
    while True:
        try:
            data = os.read(source, 4096)
        except OSError:
            # The other side has gone: so has the line.
            os._exit(0)
        # Bytes that wait behind others go out back to back, timed from when they came, so
        # that a late wake-up of this relay does not slow the line down.
        arrived = time.monotonic()
        for byte in data:
            line_free_at = max(line_free_at, arrived) + character_seconds
            delay = line_free_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            os.write(sink, bytes([byte]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--line", required=True)
    parser.add_argument("--device-link", required=True)
    parser.add_argument("--baud", type=int, default=1200)
    parser.add_argument("--bits", type=int, default=10)
    args = parser.parse_args()
    character_seconds = args.bits / args.baud

    line = os.open(args.line, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(line)
    device, device_end = os.openpty()
    tty.setraw(device_end)
    # The relay keeps the device end open too, so that the line reads no hang-up before the
    # device has opened it.
    os.symlink(os.ttyname(device_end), args.device_link)

    for source, sink in ((line, device), (device, line)):
        threading.Thread(target=pace, args=(source, sink, character_seconds),
                         daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
