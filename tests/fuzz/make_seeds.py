#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets: a few small, valid inputs per target, built
byte by byte from the file and frame layouts. Regression inputs found by fuzzing are kept
beside them under names starting with "regression-"."""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def i32(v):
    return struct.pack("<i", v)


def text(s):
    raw = s.encode()
    return bytes([len(raw)]) + raw


def wide_text(s):
    units = s.encode("utf-16-le")
    return b"\xff\xfe\xff" + bytes([len(units) // 2]) + units


def rt3(rows, version=2):
    out = i32(version)
    for row in range(1000):
        address, function, count, point, register = rows.get(row, ("0", 0, 0, 0, "0"))
        out += text(address) + i32(count) + i32(function) + i32(0) + i32(point) + i32(0)
        if version == 2:
            out += i32(row % 8)
        out += text(register) + i32(1)
    for v in (3, 1, 1, 0, 0, 500, 0, 7, 0, 1):
        out += i32(v)
    return out + text("127.0.0.1") + i32(0) + i32(502)


def rt2(rows):
    out = b""
    for row in range(1000):
        address, function, count, point, register = rows.get(row, (0, 0, 0, 0, "0"))
        out += i32(address) + i32(count) + i32(function) + i32(0) + i32(point) + text(register)
    for v in (3, 1, 1, 0, 0, 500, 0, 7, 0, 1):
        out += i32(v)
    return out


def vct(entries, wide=False):
    out = i32(1) + i32(255)
    for i in range(255):
        com, port, address = entries.get(i, (0, 0, ""))
        out += i32(com) + i32(port) + (wide_text(address) if wide else text(address))
        out += i32(0) * 3 + text("") * 3
    return out


def rtu_frame(slave, pdu):
    crc = 0xFFFF
    for b in bytes([slave]) + pdu:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([slave]) + pdu + struct.pack("<H", crc)


def ascii_frame(slave, pdu):
    lrc = (-sum(bytes([slave]) + pdu)) & 0xFF
    return b":" + (bytes([slave]) + pdu + bytes([lrc])).hex().upper().encode() + b"\r\n"


def mbap_frame(transaction, unit, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


# Request header of the reply fuzzers: function selector (index into 1 2 3 4 5 6 16),
# address, raw quantity (quantity - 1 for reads), slave, transaction.
def request(selector, address, raw, slave, transaction):
    return bytes([selector]) + struct.pack(">HHBH", address, raw, slave, transaction)


READ3 = (2, 0x6B, 2)  # read holding registers, 3 registers
READ1 = (0, 0x13, 0x24)  # read coils, 37 coils
WRITE6 = (5, 1, 3)


def replies():
    pdus = {
        "holding": (READ3, bytes.fromhex("0306ae4156524340")),
        "coils": (READ1, bytes.fromhex("0105cd6bb20e1b")),
        "write-echo": (WRITE6, bytes.fromhex("0600010003")),
        "exception": (READ3, bytes.fromhex("8302")),
    }
    for name, (req, pdu) in pdus.items():
        head = request(*req, 17, 0x0102)
        put("reply_rtu_fuzz", name, head + rtu_frame(17, pdu))
        put("reply_ascii_fuzz", name, head + ascii_frame(17, pdu))
        put("reply_mbap_fuzz", name, head + b"\x07" + mbap_frame(0x0102, 17, pdu))
        put("reply_rtu_over_tcp_fuzz", name, head + b"\x03" + rtu_frame(17, pdu))
    head = request(*READ3, 17, 0x0102)
    put("reply_mbap_fuzz", "stale-then-reply",
        head + b"\xff" + mbap_frame(0x0101, 17, b"\x83\x02") +
        mbap_frame(0x0102, 17, bytes.fromhex("0306ae4156524340")))
    put("reply_rtu_fuzz", "bad-crc-then-reply",
        head + rtu_frame(17, bytes.fromhex("0306ae4156524340"))[:-1] + b"\x00" +
        rtu_frame(17, bytes.fromhex("0306ae4156524340")))


def main():
    put("conf_load_fuzz", "rt3-current",
        b"\x00" + rt3({0: ("192.168.1.5", 2, 4, 100, "40"), 1: ("7", 7, 2, 200, "1AH")}))
    put("conf_load_fuzz", "rt3-format-1", b"\x00" + rt3({0: ("10.0.0.1", 0, 8, 10, "1")}, 1))
    put("conf_load_fuzz", "rt2", b"\x01" + rt2({0: (5, 2, 10, 300, "100")}))
    with open(os.path.join(ROOT, "..", "..", "examples", "plant.json"), "rb") as f:
        put("conf_json_fuzz", "plant", f.read())
    put("conf_json_fuzz", "compact-names", b"""{
  "Protocol": "RTU", "ComPort": 2, "BaudIndex": "19200", "ParityIndex": "Even",
  "Commands": [
    {"Row": 0, "Address": "7", "SlaveID": 0, "Function": "3 - Read Holding Register as float", "Count": 2, "DatabasePoint": 10, "FailPoint": 0, "FloatType": "CDAB", "RegisterIsHex": 1, "Register": "1AH"},
    {"Row": 5, "Address": "7", "SlaveID": 0, "Function": "Force Single Coil", "Count": 1, "DatabasePoint": 20, "FailPoint": 3, "FloatType": 0, "RegisterIsHex": 0, "Register": "40"}
  ]
}
""")
    put("conf_json_fuzz", "number-beyond-double", b'{"Commands": [{"Row": 2, "Count": 1e400}]}')
    put("vct_map_fuzz", "two-entries",
        vct({0: (5, 1100, "127.0.0.1"), 1: (6, 1101, "192.168.0.20")}))
    put("vct_map_fuzz", "wide-texts", vct({0: (9, 4001, "10.1.2.3")}, wide=True))
    reg = ("Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\MODBUS]\r\n"
           "\"NoSysMessage\"=dword:00000001\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qelvian\\Trevalo\\Drivers\\Ombrisk]\r\n"
           "\"ConfigPath\"=\"C:\\\\Trevalo\\\\ombrisk.vct\"\r\n@=\"default\"\r\n")
    put("registry_fuzz", "utf8", reg.encode())
    put("registry_fuzz", "utf16", b"\xff\xfe" + reg.encode("utf-16-le"))
    put("registry_fuzz", "regedit4", reg.replace(
        "Windows Registry Editor Version 5.00", "REGEDIT4").encode())
    rtu = (b"; plant\r\nC1,9600,8,N,1\r\nD900\r\nF901\r\nI500\r\n"
           b"1,3,40,10,100\r\n2,17,1A0H,4,200\r\n3,1,10 ,16,300\r\n")
    for target in ("rtu_driver_fuzz", "rtu_import_fuzz"):
        put(target, "plant", rtu)
        put(target, "no-eos", b"N\ns19200\n1,4,1,2,10\n")
        put(target, "bad-parity", b"c2,19200,7,x,2\n")
    replies()


if __name__ == "__main__":
    sys.exit(main())
