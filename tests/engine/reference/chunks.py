# Reference chunking of a host buffer: reads "<n> <m>" a line and prints the chunk lengths in the
# engine's order, separated by spaces ("0" for an empty buffer). Works chunk by chunk: as few
# chunks of whole 4-frame units as the limit allows, the units shared out evenly, the shorter
# chunks first, and the frames that rounding up to whole units added taken off the last chunk.
import sys


def chunks(n, m):
    if n <= 0:
        return [0]
    units = -(-n // 4)
    limit = max(m // 4, 1)
    count = -(-units // limit)
    lengths = []
    left = units
    for i in range(count):
        share = left // (count - i)
        lengths.append(share * 4)
        left -= share
    lengths[-1] -= units * 4 - n
    return lengths


for line in sys.stdin if len(sys.argv) < 2 else open(sys.argv[1]):
    n, m = map(int, line.split())
    print(" ".join(map(str, chunks(n, m))))
