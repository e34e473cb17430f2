#!/usr/bin/python3
"""A Modbus device that misbehaves on purpose, for the driver's fault-injection tests and
the soak run. It answers functions 1 to 6 and 16 itself (no Modbus library), so every byte
it sends is under its control.

Usage:
  fault_device.py (--port N [--host ADDR] | --device PATH) --fault FAULT [--seed S]
                  [--silent-slave N]...

TCP devices speak Modbus/TCP (MBAP); a serial device (a pty end) speaks RTU.
Holding and input register r (protocol address) holds (r + 1000) % 65536, coil and input
bit r is r % 2, so a stored value shows which reply it came from.

FAULT is one of
  none             every reply correct
  garbage          bytes that are no reply
  partial          the first half of the reply, then nothing
  wrong-tid        the reply under another transaction identifier (TCP)
  wrong-unit       the reply from another unit or slave address
  exception:N      exception code N for every request
  exception:unit   the exception code is the request's unit identifier or slave address
  delay:MS         the correct reply after MS milliseconds
  trickle:MS       the correct reply a byte at a time, each MS milliseconds after the last
  drop             half the reply, then the connection is closed (TCP)
  silent           accepts and reads, never answers
  mbap-len:N       a header whose length field is N, then the PDU (TCP)
  noise            line noise before every second reply (serial)
  random           each request picks one of the faults above or a good reply
  scan-counter     correct replies, but every register holds the number of reads that
                   started at address 0 so far: one scan's values all carry one number
  stale-flood      instead of the reply, well-formed replies under the previous transaction
                   identifier without end (TCP), faster than a master reads them
  junk-after-reply the correct reply, then bytes that are no reply without end (TCP)
  reply-ahead      the correct reply, and 50 ms later a reply to the next transaction
                   identifier, before that request was sent, with every register 0xDEAD (TCP)
The two endless faults keep sending until the master closes the connection.
--silent-slave N (again for more) leaves every request to that unit identifier or slave
address unanswered, as a device that is not there; the others get FAULT.
Prints "ready PORT" (TCP) or "ready" (serial) once it serves.
"""

import argparse
import os
import random
import select
import socket
import struct
import sys
import tempfile
import threading
import time

# Bytes an endless fault hands to the socket at a time: enough to keep the master's input
# from ever running dry.
FLOOD_BLOCK = 65536
FLOOD_FILE = 16 * FLOOD_BLOCK

TIMED_FAULTS = ("partial", "wrong-tid", "silent", "delay:900", "delay:1100")
QUICK_FAULTS = ("garbage", "wrong-unit", "exception:2", "exception:4", "drop", "mbap-len:0",
                "mbap-len:1", "mbap-len:300")


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def reply_pdu(request, scans=None):
    """The correct reply PDU for a request PDU; with a scan number every register holds it."""
    function = request[0]
    if function in (1, 2, 3, 4) and len(request) >= 5:
        address, quantity = struct.unpack(">HH", request[1:5])
        if function in (3, 4):
            values = [scans % 65536 if scans is not None else (address + i + 1000) % 65536
                      for i in range(quantity)]
            return bytes([function, 2 * quantity]) + struct.pack(">%dH" % quantity, *values)
        bits = bytearray((quantity + 7) // 8)
        for i in range(quantity):
            if (address + i) % 2:
                bits[i // 8] |= 1 << (i % 8)
        return bytes([function, len(bits)]) + bytes(bits)
    if function in (5, 6, 16) and len(request) >= 5:
        return request[:5]
    return bytes([function | 0x80, 1])


class Device:
    def __init__(self, fault, seed, silent_slaves=()):
        self.fault = fault
        self.silent_slaves = set(silent_slaves)
        self.rng = random.Random(seed)
        self.replies = 0
        self.scans = 0
        self.lock = threading.Lock()

    def reply_pdu(self, request):
        if self.fault != "scan-counter":
            return reply_pdu(request)
        with self.lock:
            if request[0] in (3, 4) and request[1:3] == b"\0\0":
                self.scans += 1
            return reply_pdu(request, self.scans)

    def pick(self):
        if self.fault != "random":
            return self.fault
        roll = self.rng.random()
        if roll < 0.6:
            return "none"
        if roll < 0.9:
            return self.rng.choice(QUICK_FAULTS)
        return self.rng.choice(TIMED_FAULTS)

    def answer(self, fault, request, unit, wrap, send, close, flood=None):
        """Sends what `fault` says for one request PDU to `unit`; wrap(pdu, tid_delta,
        unit_delta) frames a reply PDU; flood(block) sends the block again and again until
        the connection fails."""
        if unit in self.silent_slaves:
            return
        pdu = self.reply_pdu(request)
        self.replies += 1
        if fault.startswith("delay:"):
            time.sleep(int(fault[6:]) / 1000)
            fault = "none"
        if fault in ("none", "scan-counter"):
            send(wrap(pdu, 0, 0))
        elif fault.startswith("trickle:"):
            for byte in wrap(pdu, 0, 0):
                time.sleep(int(fault[8:]) / 1000)
                send(bytes([byte]))
        elif fault == "garbage":
            send(bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 40))))
        elif fault == "partial":
            whole = wrap(pdu, 0, 0)
            send(whole[: len(whole) // 2])
        elif fault == "wrong-tid":
            send(wrap(pdu, 1, 0))
        elif fault == "wrong-unit":
            send(wrap(pdu, 0, 1))
        elif fault == "exception:unit":
            send(wrap(bytes([request[0] | 0x80, unit]), 0, 0))
        elif fault.startswith("exception:"):
            send(wrap(bytes([request[0] | 0x80, int(fault[10:])]), 0, 0))
        elif fault == "drop":
            whole = wrap(pdu, 0, 0)
            send(whole[: len(whole) // 2])
            close()
        elif fault.startswith("mbap-len:"):
            whole = bytearray(wrap(pdu, 0, 0))
            whole[4:6] = struct.pack(">H", int(fault[9:]))
            send(bytes(whole))
        elif fault == "stale-flood":
            stale = wrap(pdu, 65535, 0)
            flood(stale * (FLOOD_BLOCK // len(stale)))
        elif fault == "junk-after-reply":
            send(wrap(pdu, 0, 0))
            flood(bytes(self.rng.randrange(256) for _ in range(FLOOD_BLOCK)))
        elif fault == "reply-ahead":
            send(wrap(pdu, 0, 0))
            time.sleep(0.05)
            if pdu[0] in (3, 4):
                send(wrap(pdu[:2] + b"\xde\xad" * (pdu[1] // 2), 1, 0))
            else:
                send(wrap(pdu, 1, 0))
        elif fault == "noise":
            if self.replies % 2:
                send(bytes(self.rng.randrange(256) for _ in range(7)))
            send(wrap(pdu, 0, 0))
        # silent: nothing


def flood_socket(conn, block):
    """Sends `block` without end, from a file through sendfile, so that the kernel, not
    this interpreter, keeps the master's input full."""
    with tempfile.TemporaryFile() as source:
        source.write(block * max(1, FLOOD_FILE // len(block)))
        source.flush()
        size = source.tell()
        while True:
            conn.sendfile(source, 0, size)


def serve_tcp_connection(device, conn):
    closed = []

    def close():
        closed.append(True)
        conn.shutdown(socket.SHUT_RDWR)

    buffer = b""
    with conn:
        while not closed:
            try:
                data = conn.recv(300)
            except OSError:
                return
            if not data:
                return
            buffer += data
            while len(buffer) >= 7 and len(buffer) >= 6 + struct.unpack(">H", buffer[4:6])[0]:
                length = struct.unpack(">H", buffer[4:6])[0]
                tid, unit = struct.unpack(">H", buffer[0:2])[0], buffer[6]
                request = buffer[7 : 6 + length]
                buffer = buffer[6 + length :]

                def wrap(pdu, tid_delta, unit_delta, tid=tid, unit=unit):
                    return struct.pack(">HHHB", (tid + tid_delta) % 65536, 0, len(pdu) + 1,
                                       (unit + unit_delta) % 256) + pdu

                try:
                    device.answer(device.pick(), request, unit, wrap, conn.sendall, close,
                                  lambda block: flood_socket(conn, block))
                except OSError:
                    return
                if closed:
                    return


def serve_tcp(device, host, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(16)
    print("ready", listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tcp_connection, args=(device, conn), daemon=True).start()


def rtu_request_length(frame):
    """Length of an RTU request frame judged from its first bytes, or None for not yet."""
    if len(frame) < 2:
        return None
    if frame[1] in (1, 2, 3, 4, 5, 6):
        return 8
    if frame[1] == 16:
        return 9 + frame[6] if len(frame) >= 7 else None
    return len(frame)


def serve_serial(device, path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    print("ready", flush=True)
    buffer = b""
    while True:
        readable, _, _ = select.select([fd], [], [], 0.05)
        if not readable:
            buffer = b""  # a silence ends whatever came before
            continue
        buffer += os.read(fd, 300)
        need = rtu_request_length(buffer)
        if need is None or len(buffer) < need:
            continue
        frame, buffer = buffer[:need], buffer[need:]
        if crc16(frame[:-2]) != frame[-2:]:
            continue
        slave, request = frame[0], frame[1:-2]

        def wrap(pdu, _tid_delta, slave_delta, slave=slave):
            body = bytes([(slave + slave_delta) % 256]) + pdu
            return body + crc16(body)

        device.answer(device.pick(), request, slave, wrap, lambda data: os.write(fd, data),
                      lambda: None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int)
    parser.add_argument("--device")
    parser.add_argument("--fault", default="none")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--silent-slave", type=int, action="append", default=[])
    args = parser.parse_args()
    device = Device(args.fault, args.seed, args.silent_slave)
    if args.device:
        serve_serial(device, args.device)
    else:
        serve_tcp(device, args.host, args.port)


if __name__ == "__main__":
    sys.exit(main())
