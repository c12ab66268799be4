"""Companion of bench/proto_parser_bench: the same streams through the public face,
MessageParser.receive_data, with the package's loggers set above Error (nobody takes the
parser's records). Prints one line per stream: "<name> <MB/s>"."""
import logging
import sys
import time

import vx_dodo_sdk._vx_dodo_sdk as sdk


def rate(stream, chunk, rounds=3):
    best = float("inf")
    pieces = [stream[at:at + chunk] for at in range(0, len(stream), chunk)]
    for _ in range(rounds):
        parser = sdk.MessageParser("bench", sdk.MsgType.EEGCap)
        start = time.perf_counter()
        for piece in pieces:
            parser.receive_data(piece)
        best = min(best, time.perf_counter() - start)
    return len(stream) / best / 1e6


def stray_prefixes(announced, size):
    unit = b"VLTR\x02\x0b" + announced.to_bytes(2, "little")
    return unit * (size // len(unit))


def main():
    clean_path, chunk, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    logging.getLogger("vx_dodo_sdk").setLevel(logging.CRITICAL)
    clean = open(clean_path, "rb").read()
    print(f"clean {rate(clean, chunk):.3f}")
    for announced in map(int, sys.argv[4:]):
        print(f"stray-{announced} {rate(stray_prefixes(announced, size), chunk):.3f}")


if __name__ == "__main__":
    main()
