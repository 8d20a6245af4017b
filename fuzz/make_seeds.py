#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/seeds/: whole
transfers (good, split, refused, odd names) for receive_file_fuzzer, and
headers and names for header_fuzzer. Run it again after changing a seed."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from transfer_header import HEADER_SIZE, MAGIC, NAME_FIELD, header  # noqa: E402


def transfer(name, content, size=None):
    return header(name, len(content) if size is None else size) + content


RECEIVE_FILE = {
    "small": transfer(b"a.txt", b"hello"),
    "empty": transfer(b"empty", b""),
    "extra_after_content": transfer(b"exact", b"12345EXTRA", size=5),
    "truncated_content": transfer(b"doc", b"only forty bytes of a hundred, then gone", size=100),
    "one_byte_short": transfer(b"short", b"12345", size=6),
    "huge_size": transfer(b"huge", b"abc", size=0x8000000000000001),
    "nothing": b"",
    "short_header": b"x" * 100,
    "header_minus_one": header(b"a", 1)[:HEADER_SIZE - 1],
    "wrong_magic": header(b"a", 1, magic=0x1234) + b"x",
    "network_order_magic": header(b"a", 1, magic=int.from_bytes(MAGIC.to_bytes(2, "little"), "big")) + b"x",
    "separators": transfer(b"dir/sub\\file:1.txt", b"sep"),
    "all_cleaned_bytes": transfer(b"\n\r\"*/:<>?\\|", b"c"),
    "dot": transfer(b".", b"d"),
    "dot_dot": transfer(b"..", b"dd"),
    "dot_dot_slash": transfer(b"../../escape", b"e"),
    "empty_name": transfer(b"", b"n"),
    "name_518_no_nul": transfer(b"n" * NAME_FIELD, b"x"),
    "name_255": transfer(b"m" * 255, b"x"),
    "name_250_incomplete": transfer(b"q" * 250, b"abc", size=10),
    "nul_in_name": transfer(b"safe\0/../../etc/passwd", b"s"),
    "control_bytes": transfer(b"red\x1b[31m\x01\x7f\tname", b"x"),
    "high_bytes": transfer("café".encode() + b"\t'$\x80\xff", b"h"),
    "staging_name": transfer(b".filerecv:1:0", b"stage"),
    "several_reads": transfer(b"big.bin", bytes(range(256)) * 560),
}

HEADER = {
    "good": header(b"a.txt", 5),
    "all_cleaned_bytes": header(b"\n\r\"*/:<>?\\|", 1),
    "control_bytes": header(b"\x01\x1b\x7f\t\x80\xff", 7),
    "full_name": header(b"n" * NAME_FIELD, 0xFFFFFFFFFFFFFFFF),
    "short": MAGIC.to_bytes(2, "little") + b"abc",
}


def write(directory, seeds):
    path = os.path.join(HERE, "seeds", directory)
    os.makedirs(path, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


write("receive_file_fuzzer", RECEIVE_FILE)
write("header_fuzzer", HEADER)
