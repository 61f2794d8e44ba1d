#!/usr/bin/env python3
"""Writes a deterministic game-like tree for the publish and install benchmarks.

Mixed content, in roughly the shares a game has: already-compressed assets
(random bytes), text and scripts, structured binary data (meshes, tables),
and padded archives with long zero runs. File sizes are log-uniform between
4 KiB and 16 MiB; one executable, bin/game, is the launch file.

usage: gen_tree.py OUT_DIR TOTAL_BYTES [SEED]
"""
import array
import itertools
import math
import os
import random
import sys

KINDS = [("assets", 0.40), ("text", 0.20), ("tables", 0.30), ("packs", 0.10)]
WORDS_SEED = 7


def text_pool(rng, size):
    syllables = ["ka", "ri", "vo", "war", "den", "el", "sha", "tor", "um", "ix", "le", "no", "gra", "th", "qu"]
    vocab = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(5000)]
    cumulative = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(vocab))))  # Zipf-like use
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choices(vocab, cum_weights=cumulative, k=rng.randint(4, 14)))
        if rng.random() < 0.3:
            line = f'{{"id": {rng.randint(0, 99999)}, "name": "{line}", "value": {rng.random():.4f}}},'
        out.append(line)
        length += len(line) + 1
    return "\n".join(out).encode()[:size]


def table_pool(rng, size):
    # Smooth float fields with a little noise and small integer indices,
    # like vertex buffers and lookup tables.
    floats = array.array("f")
    count = size // 8
    phase = rng.random()
    for i in range(count):
        floats.append(math.sin(i * 0.001 + phase) * 100.0 + rng.random() * 0.01)
    ints = array.array("I", (i // 3 + rng.randint(0, 3) for i in range(count)))
    return (floats.tobytes() + ints.tobytes())[:size]


def random_bytes(rng, size):
    step = 16 << 20  # randbytes takes at most 2^31 bits at once
    return b"".join(rng.randbytes(min(step, size - i)) for i in range(0, size, step))


def slices(rng, pool, size):
    out, length = [], 0
    while length < size:
        n = min(rng.randint(4096, 65536), size - length)
        start = rng.randint(0, len(pool) - n)
        out.append(pool[start:start + n])
        length += n
    return b"".join(out)


def content(rng, kind, size, pools):
    if kind == "assets":
        return random_bytes(rng, size)
    if kind == "packs":
        parts, length = [], 0
        while length < size:
            n = min(rng.randint(16384, 262144), size - length)
            body = random_bytes(rng, n // 2) + bytes(n - n // 2)  # entry, then padding
            parts.append(body)
            length += n
        return b"".join(parts)
    return slices(rng, pools[kind], size)


def main():
    out, total = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rng = random.Random(seed)
    pools = {"text": text_pool(random.Random(WORDS_SEED), 16 << 20),
             "tables": table_pool(random.Random(WORDS_SEED), 16 << 20)}
    os.makedirs(os.path.join(out, "bin"), exist_ok=True)
    game = os.path.join(out, "bin", "game")
    with open(game, "wb") as f:
        f.write(b"\x7fELF" + rng.randbytes(1 << 20))
    os.chmod(game, 0o755)
    written, index = 1 << 20, 0
    while written < total:
        kind = rng.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
        size = min(int(math.exp(rng.uniform(math.log(4096), math.log(16 << 20)))), total - written)
        path = os.path.join(out, kind, f"{index // 100:03}", f"{kind}_{index:05}.dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(rng, kind, size, pools))
        written += size
        index += 1
    print(f"{out}: {index + 1} files, {written} bytes")


if __name__ == "__main__":
    main()
