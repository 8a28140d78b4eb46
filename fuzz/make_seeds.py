#!/usr/bin/env python3
"""Writes the framing fuzzer's seed corpus (fuzz/corpus/framing/).

Each seed: max-size index, allocation to fail, flags with the read-size
count, read sizes, then the stream (layout in framing_fuzzer.cpp)."""
import os
import shutil
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "framing")

# Indexes into kMaxSizes.
MAX_0, MAX_4, MAX_24, MAX_1024, MAX_4096, MAX_41088, MAX_1MIB, MAX_ANY = range(8)

# Flags beside the read-size count.
CHANNEL, SOCKET, DISPATCH_AT_END, PEER_CLOSES = 0x10, 0x20, 0x40, 0x80


def record(length, seed=1):
    body = bytes((seed + i) & 0xFF for i in range(4, length))
    return struct.pack("<I", length) + body


def event(length=24, seed=1):
    """A record the application is shown: length, version 1, kind 4."""
    body = bytes((seed + i) & 0xFF for i in range(12, length))
    return struct.pack("<III", length, 1, 4) + body


def seed(max_index, fail_nth, sizes, stream, flags=0):
    assert 1 <= len(sizes) <= 16
    return bytes([max_index, fail_nth, (len(sizes) - 1) | flags, *sizes]) + stream


# Read-size codes: below 192 a code c means c + 1 bytes; from 192 up,
# (c - 191) * 256. On a pipe an odd code completes as part of a longer message.
FRAMING = {
    "one_record_byte_by_byte": seed(MAX_41088, 0, [0], record(24)),
    "three_records_odd_reads": seed(MAX_41088, 0, [6, 2, 99, 0], record(24) + record(276, 7) + record(4)),
    "two_records_one_read": seed(MAX_41088, 0, [199], record(24) + record(276, 3)),
    "length_split": seed(MAX_41088, 0, [1, 21], record(24)),
    "too_large": seed(MAX_24, 0, [3], struct.pack("<I", 25)),
    "too_large_at_limit_0": seed(MAX_0, 0, [7], struct.pack("<II", 1, 0)),
    "bad_length": seed(MAX_41088, 0, [7], struct.pack("<II", 2, 0)),
    "zero_run_then_record": seed(MAX_41088, 0, [29], bytes(6) + record(24)),
    "zero_runs_across_reads": seed(MAX_41088, 0, [3, 1, 8], bytes(4) + bytes(2) + record(12) + bytes(9) + record(8)),
    "grows_to_fit_a_record": seed(MAX_41088, 0, [196], record(3000, 9)),
    "doubles_when_reads_fill_it": seed(MAX_ANY, 0, [255], record(5000, 1) + record(5000, 2)),
    "moves_to_front": seed(MAX_41088, 0, [199, 51], record(1000, 1) + record(1000, 2) + record(100, 3)),
    "no_memory_for_record": seed(MAX_41088, 1, [23], record(24)),
    "no_memory_for_a_later_block": seed(MAX_41088, 2, [255], b"".join(record(276, i) for i in range(12))),
    "no_memory_growing": seed(MAX_41088, 1, [199, 199], record(3000, 5)),
    "big_limit_large_record": seed(MAX_ANY, 0, [255], record(9000, 4) + record(12)),
    "limit_1mib": seed(MAX_1MIB, 0, [0, 255], record(1500) + struct.pack("<I", 0x100001)),
    "small_limit_many": seed(MAX_1024, 0, [10, 3], b"".join(record(4 + 8 * i, i) for i in range(20))),
    "dispatched_at_end": seed(MAX_41088, 0, [40, 3], record(24) + record(100, 2) + record(300, 3), DISPATCH_AT_END),
    "limit_4096_edge": seed(MAX_4096, 0, [254], record(4096, 6)),
    "limit_4_records_of_4": seed(MAX_4, 0, [2], record(4) * 5 + bytes(4)),
}

CHANNELS = {
    "channel_pipe_events": seed(MAX_41088, 0, [6, 22, 255], event(24) + event(276, 2) + record(8) + event(12), CHANNEL),
    "channel_pipe_partial_messages": seed(MAX_41088, 0, [5, 23, 1], event(308, 3) + event(24) + event(40, 4), CHANNEL),
    "channel_socket_events": seed(MAX_41088, 0, [10, 199], event(24) + bytes(5) + event(100, 7), CHANNEL | SOCKET),
    "channel_peer_closes": seed(MAX_41088, 0, [255], event(24) + event(24, 2), CHANNEL | PEER_CLOSES),
    "channel_socket_peer_closes_mid_record": seed(MAX_41088, 0, [9], event(24) + event(24)[:10],
                                                  CHANNEL | SOCKET | PEER_CLOSES),
    "channel_too_large_after_events": seed(MAX_1024, 0, [30], event(24) + struct.pack("<I", 1025), CHANNEL),
    "channel_bad_length": seed(MAX_41088, 0, [15], event(24) + struct.pack("<II", 3, 0), CHANNEL | SOCKET),
    "channel_no_memory_mid_read": seed(MAX_41088, 2, [255, 255], b"".join(event(276, i) for i in range(12)), CHANNEL),
    "channel_no_memory_growing": seed(MAX_ANY, 1, [255], event(9000, 4) + event(24), CHANNEL | SOCKET),
    "channel_dispatched_at_end": seed(MAX_41088, 0, [0, 40], b"".join(event(24 + 4 * i, i) for i in range(10)),
                                      CHANNEL | DISPATCH_AT_END),
    "channel_large_record_grows": seed(MAX_ANY, 0, [200, 255], event(11000, 5) + event(24), CHANNEL | PEER_CLOSES),
}

if os.path.isdir(HERE):
    shutil.rmtree(HERE)
os.makedirs(HERE)
for name, data in {**FRAMING, **CHANNELS}.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
