#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

Seeds are named after what they hold; files found by fuzzing are kept beside
them under their own names (crash-*, regression-*) and are never rewritten here.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# --- TFTP client: flag byte, source length, then [stranger bit + length][bytes] ---
GET, PUT = 0, 1
BS512, BS1450, BS2904, BS8 = 0 << 1, 1 << 1, 2 << 1, 3 << 1
RETRY3 = 2 << 3
OFFSET = 0x20


def dgram(payload, stranger=False):
    return struct.pack(">H", len(payload) | (0x8000 if stranger else 0)) + payload


def tftp(flags, datagrams, source_length=0):
    return bytes([flags]) + struct.pack(">H", source_length) + b"".join(datagrams)


def oack(value=b"1450", name=b"blksize", terminated=True):
    return b"\x00\x06" + name + b"\x00" + value + (b"\x00" if terminated else b"")


def data(block, payload):
    return b"\x00\x03" + struct.pack(">H", block) + payload


def ack(block):
    return b"\x00\x04" + struct.pack(">H", block)


def error(code, text=b"nope"):
    return b"\x00\x05" + struct.pack(">H", code) + text + b"\x00"


def pattern(n, seed=1):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


T = "tftp_client"
# Ordinary transfers.
write(T, "get-one-short-block", tftp(GET | BS1450 | RETRY3, [dgram(oack()), dgram(data(1, b"7010"))]))
write(T, "get-three-blocks", tftp(GET | BS1450 | RETRY3, [
    dgram(oack()), dgram(data(1, pattern(1450))), dgram(data(2, pattern(1450, 2))),
    dgram(data(3, pattern(100, 3)))]))
write(T, "get-reordered", tftp(GET | BS8 | RETRY3, [
    dgram(oack(b"8")), dgram(data(2, pattern(8, 2))), dgram(data(1, pattern(8))),
    dgram(data(3, b"end"))]))
write(T, "get-empty-answer", tftp(GET | BS1450, [dgram(oack()), dgram(data(1, b""))]))
write(T, "get-duplicate-blocks", tftp(GET | BS8 | RETRY3, [
    dgram(oack(b"8")), dgram(data(1, pattern(8))), dgram(data(1, pattern(8))),
    dgram(data(2, b"xy")), dgram(data(2, b"xy"))]))
write(T, "get-offset-start", tftp(GET | BS8 | OFFSET, [dgram(oack(b"8")), dgram(data(1, pattern(8))),
                                                      dgram(data(2, b"z"))]))
write(T, "get-repeated-oack", tftp(GET | BS1450 | RETRY3, [dgram(oack()), dgram(oack()),
                                                          dgram(data(1, b"abc"))]))
write(T, "get-gap", tftp(GET | BS8, [dgram(oack(b"8")), dgram(data(1, pattern(8))), dgram(data(3, b"x"))]))
write(T, "get-nine-copies", tftp(GET | BS8, [dgram(oack(b"8"))] + [dgram(data(1, pattern(8)))] * 9))
write(T, "get-timeouts", tftp(GET | BS1450 | RETRY3, [dgram(oack())]))
write(T, "put-three-blocks", tftp(PUT | BS1450 | RETRY3, [dgram(oack()), dgram(ack(1)), dgram(ack(2)),
                                                         dgram(ack(3))], 2900))
write(T, "put-plain-ack", tftp(PUT | BS512, [dgram(ack(0)), dgram(ack(1))], 100))
write(T, "put-wrong-acks", tftp(PUT | BS8, [dgram(oack(b"8")), dgram(ack(0)), dgram(ack(0)), dgram(ack(1)),
                                           dgram(ack(7)), dgram(ack(2))], 12))
write(T, "put-repeated-oack", tftp(PUT | BS8, [dgram(oack(b"8")), dgram(ack(1)), dgram(oack(b"8")),
                                              dgram(ack(1)), dgram(ack(2))], 12))
# Every acknowledgement duplicated: the copies must not make blocks go out again.
write(T, "put-duplicated-acks", tftp(PUT | BS8, [dgram(oack(b"8")), dgram(ack(1)), dgram(ack(1)), dgram(ack(2)),
                                                dgram(ack(2)), dgram(ack(3)), dgram(ack(3))], 20))
write(T, "put-error-midway", tftp(PUT | BS8, [dgram(oack(b"8")), dgram(ack(1)), dgram(error(3))], 30))
# The hostile cases that broke other clients.
for n in range(0, 4):
    write(T, f"error-packet-{n}-bytes", tftp(GET | BS1450, [dgram(error(1)[:n])]))
    write(T, f"error-packet-{n}-bytes-midway", tftp(GET | BS1450, [dgram(oack()), dgram(error(1)[:n])]))
    write(T, f"put-error-packet-{n}-bytes", tftp(PUT | BS1450, [dgram(oack()), dgram(error(1)[:n])], 10))
write(T, "oack-unterminated", tftp(GET | BS1450, [dgram(oack(terminated=False)), dgram(data(1, b"x"))]))
write(T, "oack-name-only", tftp(GET | BS1450, [dgram(b"\x00\x06blksize")]))
write(T, "oack-name-cut", tftp(GET | BS1450, [dgram(b"\x00\x06blks")]))
write(T, "oack-empty", tftp(GET | BS1450, [dgram(b"\x00\x06")]))
write(T, "oack-capitals", tftp(GET | BS1450, [dgram(oack(name=b"BLKSIZE")), dgram(data(1, b"x"))]))
write(T, "oack-other-option-first", tftp(GET | BS1450, [dgram(b"\x00\x06tsize\x00" + b"10\x00blksize\x001450\x00")]))
for value in (b"0", b"7", b"65532", b"65533", b"99999999999", b"abc", b"", b"-5", b"14x50", b" 1450"):
    name = value.decode().strip() or "empty"
    write(T, f"oack-blksize-{name}", tftp(GET | BS1450, [dgram(oack(value)), dgram(data(1, b"x"))]))
    write(T, f"put-oack-blksize-{name}", tftp(PUT | BS1450, [dgram(oack(value)), dgram(ack(1))], 5))
write(T, "oack-blksize-7-then-data", tftp(GET | BS1450 | RETRY3, [
    dgram(oack(b"7")), dgram(data(1, pattern(7))), dgram(data(2, pattern(3)))]))
write(T, "data-block-0", tftp(GET | BS1450, [dgram(oack()), dgram(data(0, b"before the start"))]))
write(T, "data-block-65535", tftp(GET | BS1450, [dgram(oack()), dgram(data(65535, b"far"))]))
write(T, "data-block-4096", tftp(GET | BS8, [dgram(oack(b"8")), dgram(data(4096, b"x"))]))
write(T, "data-longer-than-block", tftp(GET | BS8 | RETRY3, [
    dgram(oack(b"8")), dgram(data(1, pattern(20))), dgram(data(2, b"x"))]))
write(T, "data-longer-than-1450", tftp(GET | BS1450 | RETRY3, [
    dgram(oack()), dgram(data(1, pattern(1600))), dgram(data(2, b"x"))]))
write(T, "data-larger-than-work-buffer", tftp(GET | BS1450, [dgram(oack()), dgram(data(1, pattern(17000)))]))
write(T, "data-header-only", tftp(GET | BS1450, [dgram(oack()), dgram(b"\x00\x03\x00")]))
write(T, "packet-of-2-bytes", tftp(GET | BS1450, [dgram(b"\x00\x06")]))
write(T, "packet-empty", tftp(GET | BS1450, [dgram(b"")]))
write(T, "data-instead-of-oack", tftp(GET | BS1450, [dgram(data(1, b"a"))] * 3))
write(T, "ack-to-read-request", tftp(GET | BS1450, [dgram(ack(0))]))
write(T, "opcode-unknown", tftp(GET | BS1450, [dgram(oack()), dgram(b"\x00\x09\x00\x01")]))
write(T, "ack-without-block", tftp(PUT | BS1450, [dgram(oack()), dgram(b"\x00\x04\x00")], 10))
write(T, "stranger-data", tftp(GET | BS8, [dgram(oack(b"8")), dgram(data(1, b"evil"), stranger=True),
                                          dgram(data(1, b"good"))]))
write(T, "short-block-before-higher", tftp(GET | BS8, [dgram(oack(b"8")), dgram(data(2, pattern(8))),
                                                      dgram(data(1, b"x"))]))
write(T, "oack-shrinks-midway", tftp(GET | BS8 | RETRY3, [dgram(oack(b"8")), dgram(data(1, pattern(8))),
                                                         dgram(oack(b"4")), dgram(data(2, b"ab"))]))

# --- Discovery replies ---
D = "discovery_reply"
PROBE = b"Kelvane_Sorent-KS7000"
reply = PROBE + b"\x01" + bytes.fromhex("020000112233") + bytes([192, 168, 1, 42])
write(D, "reply", reply)
write(D, "reply-with-tail", reply + b"\x00" * 20)
write(D, "reply-kind-2", PROBE + b"\x02" + reply[22:])
write(D, "reply-short", reply[:31])
write(D, "probe-itself", PROBE + b"\x01")
write(D, "text-not-at-start", b"xx" + reply)
write(D, "other-device", b"\x00\x01hello\x00octet\x00")
write(D, "empty", b"")
write(D, "max-length", reply + b"\xff" * (64 - len(reply)))

# --- Settings files ---
I = "ini_reader"
write(I, "saved", b"[misc]\r\nlast_ip=192.168.1.10\r\n\r\n")
write(I, "hand-written", b"\xef\xbb\xbf; settings\n# comment\n[ Misc ]\n  LAST_IP =  10.0.0.7  \n"
      b"last_ip=10.0.0.8\n\n[other]\nkey=\nquoted=\"a b\"\n")
write(I, "no-section", b"last_ip=1.2.3.4\n[misc\nbroken line\n=value\n[]\n")
write(I, "duplicates", b"[a]\nk=1\n[A]\nK=2\nk=3\n[b]\n")
write(I, "no-line-end", b"[misc]\nlast_ip=1.2.3.4")
write(I, "nul-and-cr", b"[mi\x00sc]\rlast_ip=1\r\r\n[x]\x00=\x00\n")

# --- Firmware files ---
F = "firmware_file"
write(F, "words", b"1a2b\n3C4D\nffff\n0\n")
write(F, "crlf-blank-lines", b"0001\r\n\r\n0002\r\n   \t\r\n0003")
write(F, "bad-third", b"1\n2\nxyz\n")
write(F, "too-wide", b"1\n123456789\n")
write(F, "above-16-bits", b"10000\nffffffff\n")
write(F, "signs", b"1\n-1\n+2\n")
write(F, "prefixed", b"0x10\n0X20\n")
write(F, "empty", b"")
write(F, "nul", b"12\x0034\n")

# --- State files ---
S = "state_file"
write(S, "saved", b"".join(b"%d, %d, %d\r\n" % (p, r, (p * 256 + r) & 0xFFFF)
                           for p in range(0, 2) for r in range(0, 4)))
write(S, "no-blanks", b"3,16,300\n")
write(S, "semicolons", b"3;16;300\n")
write(S, "empty-line-midway", b"0, 1, 2\n\n0, 2, 3\n")
write(S, "second-line-short", b"0, 1, 2\n5, 7\n")
write(S, "tail-text", b"0, 1, 2 junk\n0, 2, 3\n")
write(S, "register-above-255", b"3, 368, 1\n")
write(S, "value-above-16-bits", b"3, 16, 70000\n")
write(S, "negative", b"3, -1, 5\n")
write(S, "huge-numbers", b"99999999999, 1, 1\n1, 1, 99999999999999999999\n")
write(S, "line-254", b"1, 2, 3" + b" " * 247 + b"\n")
write(S, "line-255", b"1, 2, 3" + b" " * 248 + b"\n")
write(S, "line-600", b"1, 2, 3" + b" " * 593 + b"\n4, 5, 6\n")
write(S, "no-line-end", b"1, 2, 3")
write(S, "empty", b"")
write(S, "nul", b"1, 2\x00, 3\n")

# Regression cases found by fuzzing (the read ended "successfully" with a wrong file).
write(T, "regression-shorter-copy-of-a-block", tftp(GET | BS8, [
    dgram(oack(b"8")), dgram(data(1, pattern(8))), dgram(data(1, pattern(8))), dgram(data(1, b""))]))
