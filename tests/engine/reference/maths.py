# Reference results of the engine's rounding and quantisation, taking the same double steps as
# the engine, with decimal ROUND_HALF_UP where a half is decided. Reads one case a line
# ("<op> <arguments>", doubles in float.hex form) and prints one result a line.
import math
import struct
import sys
from decimal import ROUND_HALF_UP, Decimal

GRID = 3843840.0
TOLERANCE = 1.3007825507825508e-07
MARKERS = (1.7976931348623157e308, 1.7976931348623155e308, -1.7976931348623155e308)


def floor_double(x):
    if not (-9223372036854775808.0 <= x < 9223372036854775808.0):
        return x
    truncated = float(int(x))
    return truncated - 1 if truncated > x else truncated


def sign(x):
    return 1.0 if x > 0 else (-1.0 if x < 0 else 0.0)


def round_to_beat_grid(x):
    if x in MARKERS or x != x:
        return x
    s = 1.0 if x >= 0 else -1.0
    return floor_double(abs(x + s * 0.5 / GRID) * GRID) / GRID * s


def quantize(a, b, kind, t=TOLERANCE):
    if not b > 0:
        return a
    if kind == 0:
        d = (a + sign(a) * t) / b
        return float(math.floor(d) if d >= 0 else math.ceil(d)) * b
    if kind == 1:
        q = a / b
        d = q + 0.5 if q >= 0 else q - 0.5
        return float(math.floor(d) if d >= 0 else math.ceil(d)) * b
    if kind == 2:
        return float(math.ceil((a - t) / b)) * b
    if kind == 3:
        return float(math.floor((a + t) / b)) * b
    return MARKERS[0]


def quantize_swing(a, b, kind, swing, t=TOLERANCE):
    if abs(swing) <= 2.0**-52:
        return quantize(a, b, kind, t)
    period = 2 * b
    start = float(math.trunc(a / period)) * period
    straight = quantize(a - start, period, kind, t) + start
    swung = quantize(a - start, (1 + swing) * b, kind, t) + start
    if kind == 1:
        return straight if abs(straight - a) <= abs(swung - a) else swung
    if kind == 2:
        return min(straight, swung)
    if kind == 3:
        return max(straight, swung)
    if kind == 0:
        return max(straight, swung) if a >= 0 else min(straight, swung)
    return MARKERS[0]


def positive_fmod(a, b):
    rest = math.fmod(a, b)
    return rest if sign(b) * rest >= 0 else rest + b


def c_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def c_mod(a, b):
    return a - b * c_div(a, b)


def round_to_multiple(a, b, kind):
    if kind == 0:
        if a <= 0:
            return c_mod(b // 2 - a, b) + a - b // 2
        return a + b // 2 - c_mod(a + b // 2, b)
    if kind == 1:
        return a - c_mod(a, b)
    if kind == 2:
        rest = c_mod(a, b)
        if rest == 0:
            return a
        return a - rest + b if a > 0 else a - rest - b
    return a


def map_linear_rounded(a, b, c, d, e):
    mapped = d + (a - b) * (e - d) / (c - b)
    return int(Decimal(mapped).quantize(Decimal(1), rounding=ROUND_HALF_UP))


def number(text):
    return float.fromhex(text)


def main():
    out = []
    for line in open(sys.argv[1]):
        op, *args = line.split()
        if op == "grid":
            out.append(round_to_beat_grid(number(args[0])).hex())
        elif op == "quantize":
            out.append(quantize(number(args[0]), number(args[1]), int(args[2])).hex())
        elif op == "swing":
            out.append(quantize_swing(number(args[0]), number(args[1]), int(args[2]),
                                      number(args[3])).hex())
        elif op == "fmod":
            out.append(positive_fmod(number(args[0]), number(args[1])).hex())
        elif op == "multiple":
            out.append(str(round_to_multiple(int(args[0]), int(args[1]), int(args[2]))))
        elif op == "map":
            out.append(str(map_linear_rounded(*[number(a) for a in args])))
        elif op == "noise":
            x = 21563841
            for _ in range(16384):
                x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
                f = struct.unpack("<f", struct.pack("<I", (x & 0x7FFFFF) | 0x3F800000))[0]
                out.append(str(struct.unpack("<I", struct.pack("<f", f * 2 - 3))[0]))
        elif op == "random":
            seed = 0x275B6ACF
            for _ in range(int(args[0])):
                out.append(str(seed))
                seed = (seed * 16807) & 0xFFFFFFFF
    print("\n".join(out))


main()
