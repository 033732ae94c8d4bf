#!/usr/bin/python3.11
"""Writes the expected bytes of the binary document form with the struct module, independently
of the C++ writer, for the binary stream tests to compare with cmp.

Usage: golden.py OUTPUT_FOLDER
"""
import pathlib
import struct
import sys


def values(order):
    """The table of values of the stream test, in the byte order '<' or '>'."""
    out = b""
    out += struct.pack("B", 1)                                   # Bool true
    out += struct.pack(order + "i", -2)                          # Int
    out += struct.pack(order + "f", 1.5)                         # Float
    out += struct.pack(order + "H", 0xE9)                        # Char
    text = "H\u00e9\U0001F600"                                   # String with a pair
    units = text.encode("utf-16-le")
    out += struct.pack(order + "i", len(units) // 2)
    out += struct.pack(order + "%dH" % (len(units) // 2), *struct.unpack("<%dH" % (len(units) // 2), units))
    out += struct.pack(order + "2i", 1, -1)                      # Point
    out += struct.pack(order + "4i", 1, 2, 3, 4)                 # Rect
    out += struct.pack(order + "d", -0.25)                       # Double
    out += struct.pack(order + "q", 0x0102030405060708)          # Int64
    out += struct.pack("B", 17)                                  # ClassId Int
    out += struct.pack("BB", 0, 4) + b"Item"                     # ClassId Item
    out += struct.pack("BB", 0, 0)                               # empty ClassId
    out += struct.pack(order + "i2b", 2, -1, 2)                  # Array8
    out += struct.pack(order + "iB", 1, 255)                     # ArrayU8
    out += struct.pack(order + "ih", 1, -2)                      # Array16
    out += struct.pack(order + "i2H", 2, 65535, 1)               # ArrayU16
    out += struct.pack(order + "ii", 1, -3)                      # Array32
    out += struct.pack(order + "iI", 1, 0xFFFFFFFF)              # ArrayU32
    out += struct.pack(order + "if", 1, 0.5)                     # ArrayFloat
    out += struct.pack(order + "i2B", 2, 1, 0)                   # ArrayBool
    out += struct.pack(order + "i", 0)                           # empty Array32
    return out


def string(order, text):
    units = text.encode("utf-16-le")
    count = len(units) // 2
    return struct.pack(order + "i", count) + struct.pack(
        order + "%dH" % count, *struct.unpack("<%dH" % count, units))


def models(order):
    """Models of Bag (byte bag), Item (Size: Int, Label: String) and List (list), by name."""
    out = struct.pack(order + "i", 3)
    out += struct.pack("BB", 0, 3) + b"Bag" + struct.pack(order + "i", -2)
    out += struct.pack("BB", 0, 4) + b"Item" + struct.pack(order + "i", 2)
    out += string(order, "Size") + struct.pack("B", 17)
    out += string(order, "Label") + struct.pack("B", 20)
    out += struct.pack("BB", 0, 4) + b"List" + struct.pack(order + "i", -1)
    return out


def class_ids(version):
    """Item, then Int, then the empty class id, as a document of the format version stores them."""
    if version == 1:
        return string("<", "Item") + string("<", "Int") + string("<", "")
    extra = b"\x07" if version in (2, 3) else b""
    return (b"\x00" + extra + b"\x04Item") + b"\x11" + (b"\x00" + extra + b"\x00")


def main():
    folder = pathlib.Path(sys.argv[1])
    folder.joinpath("values-le.bin").write_bytes(values("<"))
    folder.joinpath("values-be.bin").write_bytes(values(">"))
    folder.joinpath("models-le.bin").write_bytes(models("<"))
    folder.joinpath("models-be.bin").write_bytes(models(">"))
    for version in (1, 2, 3, 4):
        folder.joinpath("classids-%d.bin" % version).write_bytes(class_ids(version))


main()
