#!/usr/bin/python3.11
"""Writes the case-mapping ranges of core/casemap.cpp.

Each UTF-16 unit of the Basic Multilingual Plane (surrogates excluded) maps to the single unit
that Python's str.lower() / str.upper() gives for it; a unit whose mapping is more than one unit
or lies outside the plane maps to itself. The mappings are written as ranges
{first, last, delta, stride}: every stride-th unit from first to last maps to unit + delta
(modulo 2^16). The text between the two marker lines of core/casemap.cpp is replaced.

Usage: scripts/gen-casemap.py   (run from anywhere; rewrites core/casemap.cpp in place)
"""
import pathlib
import sys
import unicodedata

BEGIN = "// BEGIN GENERATED RANGES (scripts/gen-casemap.py)\n"
END = "// END GENERATED RANGES\n"


def deltas(convert):
    result = {}
    for unit in range(0x10000):
        if 0xD800 <= unit <= 0xDFFF:
            continue
        mapped = convert(chr(unit))
        if len(mapped) != 1 or ord(mapped) > 0xFFFF or ord(mapped) == unit:
            continue
        result[unit] = (ord(mapped) - unit) & 0xFFFF
    return result


def ranges(mapping):
    """Greedy runs of equal deltas with stride 1 or 2, the longer run (in units) first."""
    units = sorted(mapping)
    taken = set()
    runs = []
    for first in units:
        if first in taken:
            continue
        delta = mapping[first]
        best = (1, first, 1)
        for stride in (1, 2):
            last = first
            while mapping.get(last + stride) == delta and last + stride not in taken:
                last += stride
            count = (last - first) // stride + 1
            if count > best[0]:
                best = (count, last, stride)
        _, last, stride = best
        for unit in range(first, last + 1, stride):
            taken.add(unit)
        runs.append((first, last, delta, stride))
    return runs


def table(name, runs):
    lines = [f"constexpr TCaseRange {name}[] = {{\n"]
    for first, last, delta, stride in runs:
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}, 0x{delta:04X}, {stride}}},\n")
    lines.append("};\n")
    return "".join(lines)


def main():
    target = pathlib.Path(__file__).resolve().parent.parent / "core" / "casemap.cpp"
    source = target.read_text()
    if BEGIN not in source or END not in source:
        sys.exit(f"{target}: marker lines not found")
    head, rest = source.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    body = (
        "// clang-format off\n"
        f"// Unicode {unicodedata.unidata_version}.\n"
        + table("kLowerRanges", ranges(deltas(str.lower)))
        + table("kUpperRanges", ranges(deltas(str.upper)))
        + "// clang-format on\n"
    )
    target.write_text(head + BEGIN + body + END + tail)


if __name__ == "__main__":
    main()
