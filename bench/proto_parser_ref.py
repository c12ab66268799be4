"""Reference for bench/proto_parser_bench: python3-protobuf plus a table-driven Python CRC-16
decode the same frame stream. Prints "<seconds> <messages>" for the stream file given."""
import sys
import time

from proto.ref import pb

PREFIX = b"VLTR\x02\x0b"


def make_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


TABLE = make_table()


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ TABLE[(crc ^ b) & 0xFF]
    return crc


def decode(stream, chunk):
    buf = bytearray()
    count = 0
    for at in range(0, len(stream), chunk):
        buf += stream[at:at + chunk]
        start = 0
        while True:
            i = buf.find(PREFIX, start)
            if i < 0:
                start = max(start, len(buf) - len(PREFIX) + 1)  # keep a partial prefix
                break
            start = i
            if len(buf) - i < 11:
                break
            end = i + 11 + (buf[i + 6] | buf[i + 7] << 8) + 2
            if end > len(buf):
                break
            frame = bytes(buf[i:end])
            if crc16(frame[:-2]) == (frame[-2] | frame[-1] << 8):
                pb.MainApp.FromString(frame[11:-2])
                count += 1
                start = end
            else:
                start = i + 1
        del buf[:start]
    return count


def main():
    stream = open(sys.argv[1], "rb").read()
    chunk = int(sys.argv[2])
    start = time.perf_counter()
    count = decode(stream, chunk)
    print(f"{time.perf_counter() - start:.6f} {count}")


if __name__ == "__main__":
    main()
