#!/usr/bin/env python3
"""Writes the framing fuzzer's seed corpus (fuzz/corpus/framing/).

Each seed: max-size index, allocation to fail, piece-size count, piece
sizes, then the stream (layout in framing_fuzzer.cpp)."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "framing")

# Indexes into kMaxSizes.
MAX_24, MAX_1024, MAX_4096, MAX_41088, MAX_1MIB, MAX_ANY = 2, 3, 4, 5, 6, 7


def record(length, seed=1):
    body = bytes((seed + i) & 0xFF for i in range(4, length))
    return struct.pack("<I", length) + body


def seed(max_index, fail_nth, pieces, stream, keep_holder=False):
    assert 1 <= len(pieces) <= 16
    flags = (len(pieces) - 1) | (0x80 if keep_holder else 0)
    return bytes([max_index, fail_nth, flags, *pieces]) + stream


# Piece codes: below 192 a code c means c + 1 bytes; from 192 up, (c - 191) * 256.
SEEDS = {
    "one_record_byte_by_byte": seed(MAX_41088, 0, [0], record(24)),
    "three_records_odd_pieces": seed(MAX_41088, 0, [6, 2, 99, 0], record(24) + record(276, 7) + record(4)),
    "two_records_one_receive": seed(MAX_41088, 0, [199], record(24) + record(276, 3)),
    "length_split": seed(MAX_41088, 0, [1, 21], record(24)),
    "too_large": seed(MAX_24, 0, [3], struct.pack("<I", 25)),
    "bad_length": seed(MAX_41088, 0, [7], struct.pack("<II", 2, 0)),
    "zero_run_then_record": seed(MAX_41088, 0, [29], bytes(6) + record(24)),
    "grows_to_4096": seed(MAX_41088, 0, [196], record(3000, 9)),
    "moves_to_front": seed(MAX_41088, 0, [199, 51], record(1000, 1) + record(1000, 2) + record(100, 3)),
    "no_memory_for_record": seed(MAX_41088, 1, [23], record(24)),
    "no_memory_growing": seed(MAX_41088, 2, [199, 199], record(3000, 5)),
    "big_limit_large_record": seed(MAX_ANY, 0, [255], record(9000, 4) + record(12)),
    "limit_1mib": seed(MAX_1MIB, 0, [0, 255], record(1500) + struct.pack("<I", 0x100001)),
    "small_limit_many": seed(MAX_1024, 0, [10, 3], b"".join(record(4 + 8 * i, i) for i in range(20))),
    "holder_kept_grows": seed(MAX_41088, 0, [40, 3], record(24) + record(100, 2) + record(300, 3), True),
    "holder_kept_reused": seed(MAX_41088, 0, [17], record(300) + record(24, 2) + bytes(5) + record(8, 3), True),
    "holder_kept_no_memory": seed(MAX_41088, 2, [63], record(24) + record(64, 5), True),
    "limit_4096_edge": seed(MAX_4096, 0, [254], record(4096, 6)),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
