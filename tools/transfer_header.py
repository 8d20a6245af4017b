"""The header that opens every transfer, for the Python tools (the
benchmark, the soak test, the fuzz seeds): its numbers are read from
src/common/transfer_format.h, where the programs take them from, so that
they are written in one place.

Python 3's standard library only.
"""

import os
import re
import struct

_FORMAT_HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "src", "common", "transfer_format.h")


def _constants():
    with open(_FORMAT_HEADER) as f:
        text = f.read()
    found = {name: int(value, 0)
             for name, value in re.findall(r"constexpr std::\w+ (\w+) = (0x[0-9A-Fa-f]+|[0-9]+);", text)}
    wanted = ["header_magic", "magic_offset", "file_name_offset", "file_name_size", "file_size_offset",
              "header_size", "default_port"]
    missing = [name for name in wanted if name not in found]
    if missing:
        raise RuntimeError(f"{_FORMAT_HEADER} does not define {', '.join(missing)}")
    return found


_C = _constants()
MAGIC = _C["header_magic"]
NAME_FIELD = _C["file_name_size"]  # bytes, the name's NUL included
HEADER_SIZE = _C["header_size"]
DEFAULT_PORT = _C["default_port"]
LONGEST_NAME = NAME_FIELD - 1  # the receiver ends the name at the field's last byte


def header(name, size, magic=MAGIC):
    """The header bytes announcing name (bytes, cut to the field) and size,
    little-endian, every byte after the name NUL."""
    name = name[:NAME_FIELD]
    data = bytearray(HEADER_SIZE)
    struct.pack_into("<H", data, _C["magic_offset"], magic)
    data[_C["file_name_offset"]:_C["file_name_offset"] + len(name)] = name
    struct.pack_into("<Q", data, _C["file_size_offset"], size)
    return bytes(data)
