#!/usr/bin/env python3
"""Writes COUNT files of 4 KiB that zstd cannot shrink (one chunk object
each), 100 to a directory, bin/game among them: the tree where an install's
time is its round trips.

usage: gen_small_files.py OUT_DIR COUNT
"""
import os
import random
import sys

root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(3)
os.makedirs(os.path.join(root, "bin"), exist_ok=True)
with open(os.path.join(root, "bin", "game"), "wb") as f:
    f.write(b"\x7fELF" + rng.randbytes(4092))
os.chmod(os.path.join(root, "bin", "game"), 0o755)
for i in range(count - 1):
    d = os.path.join(root, "data", f"{i // 100:02}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:04}.bin"), "wb") as f:
        f.write(rng.randbytes(4096))
