#!/usr/bin/env python3
"""Writes a deterministic tree of many small files, as games with loose
scripts, localisation and data tables have: COUNT files of 64 bytes to
8 KiB (log-uniform, about 1.7 KiB on average), half text-like and half
random, 1,000 to a directory, and bin/game as the launch file.

usage: gen_many.py OUT_DIR COUNT [SEED]
"""
import math
import os
import random
import sys


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]
    text = b" ".join(rng.choice(words) for _ in range(400000))
    os.makedirs(os.path.join(out, "bin"), exist_ok=True)
    with open(os.path.join(out, "bin", "game"), "wb") as f:
        f.write(b"\x7fELF" + rng.randbytes(4096))
    os.chmod(os.path.join(out, "bin", "game"), 0o755)
    total = 0
    for i in range(count - 1):
        size = int(math.exp(rng.uniform(math.log(64), math.log(8192))))
        if i % 1000 == 0:
            os.makedirs(os.path.join(out, "data", f"{i // 1000:03}"), exist_ok=True)
        if i % 2:
            start = rng.randrange(len(text) - size)
            body = text[start:start + size]
        else:
            body = rng.randbytes(size)
        with open(os.path.join(out, "data", f"{i // 1000:03}", f"f{i:06}.dat"), "wb") as f:
            f.write(body)
        total += size
    print(f"{out}: {count} files, {total} bytes")


if __name__ == "__main__":
    main()
