#!/usr/bin/env python3
"""Writes every fuzz target's seed corpus (fuzz/corpus/<target>/) and the
regression inputs of client faults reported and not fixed yet
(fuzz/regressions/<target>/). Each input layout is described at the top of
its target's source. Run it after changing a layout; the files are
committed, so the seed replay (ctest --preset fuzz) needs no Python."""
import os
import shutil
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))

# ---- framing and channel (framing_reference.h) ---------------------------------

# Indexes into kMaxSizes.
MAX_0, MAX_4, MAX_24, MAX_1024, MAX_4096, MAX_41088, MAX_64KIB, MAX_ANY = range(8)

# Flags beside the read-size count; the framing target ignores the channel's.
SOCKET, DISPATCH_AT_END, PEER_CLOSES = 0x20, 0x40, 0x80


def record(length, seed=1):
    body = bytes((seed + i) & 0xFF for i in range(4, length))
    return struct.pack("<I", length) + body


def event(length=24, seed=1):
    """A record the application is shown: length, version 1, kind 4."""
    body = bytes((seed + i) & 0xFF for i in range(12, length))
    return struct.pack("<III", length, 1, 4) + body


def stream(max_index, fail_nth, sizes, data, flags=0):
    assert 1 <= len(sizes) <= 16
    return bytes([max_index, fail_nth, (len(sizes) - 1) | flags, *sizes]) + data


# Read-size codes: below 192 a code c means c + 1 bytes; from 192 up,
# (c - 191) * 256. On a pipe an odd code completes as part of a longer message.
FRAMING = {
    "one_record_byte_by_byte": stream(MAX_41088, 0, [0], record(24)),
    "three_records_odd_reads": stream(MAX_41088, 0, [6, 2, 99, 0], record(24) + record(276, 7) + record(4)),
    "two_records_one_read": stream(MAX_41088, 0, [199], record(24) + record(276, 3)),
    "length_split": stream(MAX_41088, 0, [1, 21], record(24)),
    "too_large": stream(MAX_24, 0, [3], struct.pack("<I", 25)),
    "too_large_at_limit_0": stream(MAX_0, 0, [7], struct.pack("<II", 1, 0)),
    "bad_length": stream(MAX_41088, 0, [7], struct.pack("<II", 2, 0)),
    "zero_run_then_record": stream(MAX_41088, 0, [29], bytes(6) + record(24)),
    "zero_runs_across_reads": stream(MAX_41088, 0, [3, 1, 8], bytes(4) + bytes(2) + record(12) + bytes(9) + record(8)),
    # A read that ends inside a run, the next one's zero still the run's: read
    # alone, it and the record's first bytes would be a length too large.
    "zero_run_split_before_a_record": stream(MAX_1024, 0, [3, 24], bytes(5) + record(24)),
    "zero_run_split_within_the_limit": stream(MAX_41088, 0, [3, 199], bytes(5) + record(24) + record(276, 3)),
    "grows_to_fit_a_record": stream(MAX_41088, 0, [196], record(3000, 9)),
    "grows_to_the_limit": stream(MAX_ANY, 0, [5], struct.pack("<I", 0x100000) + bytes(40)),
    "grows_to_64kib": stream(MAX_64KIB, 0, [3, 255], struct.pack("<I", 0x10000) + bytes(3000)),
    "past_64kib": stream(MAX_64KIB, 0, [3], struct.pack("<I", 0x10001)),
    "doubles_when_reads_fill_it": stream(MAX_ANY, 0, [255], record(5000, 1) + record(5000, 2)),
    "moves_to_front": stream(MAX_41088, 0, [199, 51], record(1000, 1) + record(1000, 2) + record(100, 3)),
    "no_memory_for_record": stream(MAX_41088, 1, [23], record(24)),
    "no_memory_for_a_later_block": stream(MAX_41088, 2, [255], b"".join(record(276, i) for i in range(12))),
    "no_memory_growing": stream(MAX_41088, 1, [199, 199], record(3000, 5)),
    "big_limit_large_record": stream(MAX_ANY, 0, [255], record(9000, 4) + record(12)),
    "past_1mib": stream(MAX_ANY, 0, [0, 255], record(1500) + struct.pack("<I", 0x100001)),
    "small_limit_many": stream(MAX_1024, 0, [10, 3], b"".join(record(4 + 8 * i, i) for i in range(20))),
    "dispatched_at_end": stream(MAX_41088, 0, [40, 3], record(24) + record(100, 2) + record(300, 3), DISPATCH_AT_END),
    "limit_4096_edge": stream(MAX_4096, 0, [254], record(4096, 6)),
    "limit_4_records_of_4": stream(MAX_4, 0, [2], record(4) * 5 + bytes(4)),
    "past_the_sized_reads": stream(MAX_41088, 0, [0], b"".join(record(8, i) for i in range(40)) + record(3000, 2)),
}

CHANNEL = {
    "pipe_events": stream(MAX_41088, 0, [6, 22, 255], event(24) + event(276, 2) + record(8) + event(12)),
    "pipe_partial_messages": stream(MAX_41088, 0, [5, 23, 1], event(308, 3) + event(24) + event(40, 4)),
    "socket_events": stream(MAX_41088, 0, [10, 199], event(24) + bytes(5) + event(100, 7), SOCKET),
    "socket_zero_run_split_by_a_read": stream(MAX_1024, 0, [27, 199], event(24) + bytes(5) + event(100, 7), SOCKET),
    "peer_closes": stream(MAX_41088, 0, [255], event(24) + event(24, 2), PEER_CLOSES),
    "socket_peer_closes_mid_record": stream(MAX_41088, 0, [9], event(24) + event(24)[:10], SOCKET | PEER_CLOSES),
    "too_large_after_events": stream(MAX_1024, 0, [30], event(24) + struct.pack("<I", 1025)),
    "bad_length": stream(MAX_41088, 0, [15], event(24) + struct.pack("<II", 3, 0), SOCKET),
    "no_memory_mid_read": stream(MAX_41088, 2, [255, 255], b"".join(event(276, i) for i in range(12))),
    "no_memory_growing": stream(MAX_ANY, 1, [255], event(9000, 4) + event(24), SOCKET),
    "dispatched_at_end": stream(MAX_41088, 0, [0, 40], b"".join(event(24 + 4 * i, i) for i in range(10)),
                                DISPATCH_AT_END),
    "large_record_grows": stream(MAX_ANY, 0, [200, 255], event(11000, 5) + event(24), PEER_CLOSES),
    "past_the_sized_reads": stream(MAX_41088, 0, [1], b"".join(event(12, i) for i in range(60)), PEER_CLOSES),
}

# ---- config (config_fuzzer.cpp) ----------------------------------------------------

INDEX_0, INDEX_1, INDEX_2, INDEX_7, INDEX_10, INDEX_123456, INDEX_LARGE, INDEX_NONE = range(8)
FOLDERS_ALL, FOLDERS_NO_PUBLIC, FOLDERS_LONG_DOCUMENTS, FOLDERS_LONG_CURRENT = range(4)
REG_NONE, REG_PORTS, REG_UNTERMINATED, REG_KEY_ONLY = (n << 2 for n in range(4))
OPEN = 0x10
PUBLIC, DOCUMENTS, CURRENT = 0x20, 0x40, 0x80


def config(index, flags, *files):
    return bytes([index, flags]) + b"\x1e".join(files)


README_EXAMPLE = b"[SimBus]\nProtocol=IPv4\nAddress=127.0.0.1\nPort=5000\nMaxReceiveSize=100000\nDisableNagle=1\n"

CONFIG = {
    "readme_example": config(INDEX_0, PUBLIC | OPEN, README_EXAMPLE),
    "readme_example_crlf_current": config(INDEX_0, CURRENT | OPEN | REG_PORTS, b"", b"",
                                          README_EXAMPLE.replace(b"\n", b"\r\n")),
    "later_files_override": config(INDEX_0, PUBLIC | DOCUMENTS | CURRENT | OPEN | REG_PORTS,
                                   b"[SimBus]\nProtocol=Pipe\nPort=6000\nMaxReceiveSize=50000\n",
                                   b"[simbus]\nprotocol=ipv6\n",
                                   b"[SimBus]\nMaxReceiveSize=42000\nDisableNagle=7\n"),
    "switch_to_tcp_takes_registry_port": config(INDEX_0, PUBLIC | DOCUMENTS | OPEN | REG_PORTS,
                                                b"[SimBus]\nPort=6000\n", b"[SimBus]\nProtocol=IPv4\n"),
    "switch_to_tcp_unterminated_registry": config(INDEX_0, PUBLIC | DOCUMENTS | OPEN | REG_UNTERMINATED,
                                                  b"[SimBus]\nPort=6000\n", b"[SimBus]\nProtocol=IPv6\n"),
    "numbered_section_in_documents": config(INDEX_1, DOCUMENTS | OPEN, b"", b"[SimBus.1]\nAddress=far\n"),
    "numbered_section_missing": config(INDEX_2, DOCUMENTS | OPEN, b"", b"[SimBus.1]\nAddress=far\n"),
    "numbered_section_empty": config(INDEX_7, PUBLIC | OPEN, b"[SimBus.7]\n[SimBus]\nPort=x\n"),
    "large_index": config(INDEX_LARGE, CURRENT | OPEN, b"", b"", b"[SimBus.4294967294]\nProtocol=IPv6\nPort=1\n"),
    "no_config_index": config(INDEX_NONE, PUBLIC | OPEN | REG_PORTS, b"[SimBus]\nProtocol=IPv4\n"),
    "utf16_with_bom": config(INDEX_0, CURRENT | OPEN,
                             b"", b"", "\ufeff[SimBus]\r\nProtocol=Pipe\r\nPort=mine\r\n".encode("utf-16-le")),
    "utf16be_with_bom": config(INDEX_0, PUBLIC | OPEN, "\ufeff[SimBus]\nAddress=server\n".encode("utf-16-be")),
    "utf8_with_bom": config(INDEX_10, PUBLIC | OPEN, "\ufeff[SimBus.10]\nAddress=s\u00e9rver\nPort=\u2603\n".encode()),
    "quotes_comments_blanks": config(INDEX_0, PUBLIC | OPEN,
                                     b"; a comment\n  [ SimBus ]  \n\tAddress = \"quoted\" \nPort='single'\n"
                                     b";Protocol=IPv4\nDisableNagle\n"),
    "first_section_and_key_win": config(INDEX_0, PUBLIC | OPEN,
                                        b"[SimBus]\nPort=first\nPort=second\n[SIMBUS]\nAddress=never\n"),
    "long_values_are_cut": config(INDEX_0, PUBLIC | OPEN, b"[SimBus]\nAddress=" + b"a" * 1500 + b"\nPort=" +
                                  b"p" * 2100 + b"\n"),
    "long_pipe_name_is_cut": config(INDEX_0, PUBLIC | OPEN, b"[SimBus]\nAddress=.\nPort=" + b"n" * 300 + b"\n"),
    "numbers": config(INDEX_0, PUBLIC | DOCUMENTS | CURRENT,
                      b"[SimBus]\nMaxReceiveSize=-1\nDisableNagle=0\n",
                      b"[SimBus]\nMaxReceiveSize= +99999999999\nDisableNagle= 12abc\n",
                      b"[SimBus]\nMaxReceiveSize=41089x\nDisableNagle=-0\n"),
    "unknown_protocol_keeps_it": config(INDEX_0, PUBLIC | DOCUMENTS | OPEN,
                                        b"[SimBus]\nProtocol=IPv6\n", b"[SimBus]\nProtocol=IPv5\nPort=7\n"),
    "remote_pipe_stops_the_chain": config(INDEX_0, PUBLIC | OPEN, b"[SimBus]\nAddress=server\n"),
    "ipv6_to_another_host": config(INDEX_0, PUBLIC | OPEN, b"[SimBus]\nProtocol=IPv6\nAddress=::2\nPort=9\n"),
    "no_public_folder": config(INDEX_0, FOLDERS_NO_PUBLIC | PUBLIC | DOCUMENTS | OPEN,
                               b"[SimBus]\nPort=never\n", b"[SimBus]\nAddress=.\n"),
    "documents_path_too_long": config(INDEX_1, FOLDERS_LONG_DOCUMENTS | DOCUMENTS | CURRENT | OPEN,
                                      b"", b"[SimBus.1]\nPort=never\n", b"[SimBus.1]\nPort=current\n"),
    "current_directory_too_long": config(INDEX_0, FOLDERS_LONG_CURRENT | CURRENT | PUBLIC | OPEN | REG_KEY_ONLY,
                                         b"[SimBus]\nProtocol=IPv4\nPort=1\n", b"", b"[SimBus]\nPort=never\n"),
    "nul_in_a_value": config(INDEX_0, PUBLIC | OPEN, b"[SimBus]\nAddress=ab\x00cd\nProtocol=IPv4\x00x\n"),
    "ports_no_port_has": config(INDEX_0, PUBLIC | DOCUMENTS | OPEN | REG_PORTS,
                                b"[SimBus]\nProtocol=IPv6\nAddress=::1\nPort=0\n",
                                b"[SimBus]\nPort=99999\nColour=blue\nMaxReceiveSize=-5\nDisableNagle=yes\n"),
    "not_text_at_all": config(INDEX_0, CURRENT | OPEN, b"", b"",
                              b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR[SimBus]\nPort=7\n"),
}

# ---- registry_port (registry_port_fuzzer.cpp) -----------------------------------

IPV6, NO_KEY, NO_VALUE, OTHER_NAME = 1, 2, 4, 8


def wide(text, terminated=True):
    """UTF-32LE, as wchar_t is natively."""
    return (text + ("\0" if terminated else "")).encode("utf-32-le")


REGISTRY_PORT = {
    "ipv4_port": bytes([0]) + wide("5000"),
    "ipv6_port": bytes([IPV6]) + wide("5001"),
    "unterminated_short": bytes([0]) + wide("123", False),
    "fills_the_window": bytes([0]) + wide("1234567890", False),
    "terminated_at_the_end": bytes([IPV6]) + wide("123456789"),
    "too_long": bytes([0]) + wide("12345678901"),
    "odd_byte_count": bytes([0]) + wide("42", False) + b"\x33",
    "empty": bytes([0]),
    "zero_inside": bytes([0]) + wide("12\x0034"),
    "no_key": bytes([NO_KEY]) + wide("5000"),
    "no_value": bytes([IPV6 | NO_VALUE]) + wide("5000"),
    "other_protocol_only": bytes([OTHER_NAME]) + wide("5000"),
    "dword": bytes([0]) + struct.pack("<I", 5000),
}

# ---- host_link (host_link_fuzzer.cpp) ---------------------------------------------

# Setup byte.
ONE, TWO, THREE = 0, 1, 2
WINDOW_HERE, WINDOW_NONE, WINDOW_ELSEWHERE = 0 << 2, 2 << 2, 3 << 2
NO_TEARDOWN_ANSWER = 0x10

# Operation kinds (bits 0-2), connection (bits 3-5), a failed allocation (bit 6).
REPLY, DISPATCH, PUMP, ACCEPT, DELIVER, CLOSE, PEER_CLOSES_PIPE, EXACT = range(8)
EXACT_ACCEPT = EXACT | 0x80
FAILS = 0x40


def op(kind, connection=0, *params):
    return bytes([kind | (connection << 3), *params])


# Reply variants (low 3 bits) and link ids (bits 3-5: 1, 2, 41, 0, 0xFFFFFFFF, 7, 41, from the input).
WHOLE, LENGTH_304, LENGTH_312, KIND_4, RAW = 0, 4, 5, 6, 7
ID_1, ID_2, ID_41, ID_0, ID_MAX = (n << 3 for n in range(5))


def reply(connection=0, variant=WHOLE | ID_41):
    return op(REPLY, connection, variant)


def registered(connection=0, variant=WHOLE | ID_41):
    return reply(connection, variant) + op(DISPATCH, connection)


# Picks for link id (bits 2-3) and serial (bits 4-5): the connection's, one
# more, zero, from the input.
OWN, NEAR, ZERO, GIVEN = range(4)


def pick(target, link=OWN, serial=OWN, spoil=0):
    return target | (link << 2) | (serial << 4) | (spoil << 6)


def accept_exact(target=0, table=0):
    return op(EXACT_ACCEPT, 0, target, table << 4)


def header(length, kind=4):
    return struct.pack("<III", length, 1, kind)[:length].ljust(length, b"\x5a") if length else b""


def deliver_exact(target=0, size_code=0, body=None):
    lengths = [12, 16, 24, 308, 8, 4, 0]
    data = body if body is not None else header(lengths[size_code])
    return op(EXACT, 0, target, size_code) + data


HOST_LINK = {
    "register_accept_deliver_dispatch": bytes([ONE | WINDOW_HERE]) + registered() + accept_exact() +
    deliver_exact() + op(DISPATCH) + op(CLOSE),
    "two_connections_pumped": bytes([TWO | WINDOW_HERE]) + registered(0) + registered(1, WHOLE | ID_2) +
    accept_exact(0) + accept_exact(1, 1) + deliver_exact(0) + deliver_exact(1, 3) + reply(0, KIND_4) +
    deliver_exact(0, 4) + op(PUMP) + op(CLOSE, 0) + op(CLOSE, 1),
    "same_link_id_told_apart_by_serial": bytes([TWO | WINDOW_HERE]) + registered(0) + registered(1) +
    accept_exact(1) + deliver_exact(1) + deliver_exact(0) + op(DISPATCH, 0) + op(DISPATCH, 1),
    "delivered_without_table_stays": bytes([ONE | WINDOW_HERE]) + registered() + deliver_exact() +
    op(DISPATCH) + accept_exact() + deliver_exact(0, 2) + op(CLOSE),
    "queued_at_close_goes_back": bytes([THREE | WINDOW_HERE]) + registered(2) + accept_exact(2) +
    deliver_exact(2) + deliver_exact(2, 5) + op(CLOSE, 2) + op(CLOSE, 0),
    "no_memory_for_a_delivery": bytes([ONE | WINDOW_HERE]) + registered() + accept_exact() +
    bytes([EXACT | FAILS, 0, 0]) + header(12) + b"\x00" + bytes([EXACT | FAILS, 0, 0]) + header(12) + b"\x00" +
    op(DISPATCH),
    "no_memory_for_the_reply": bytes([ONE | WINDOW_HERE]) + bytes([REPLY | FAILS, WHOLE | ID_41, 0]) +
    op(DISPATCH),
    "spoiled_replies_register_nothing": bytes([ONE | WINDOW_HERE]) + reply(0, LENGTH_304) +
    reply(0, LENGTH_312) + reply(0, KIND_4) + reply(0, WHOLE | ID_0) + op(DISPATCH) + registered(0, WHOLE | ID_2) +
    registered(0, WHOLE | ID_1),
    "raw_reply": bytes([ONE | WINDOW_HERE]) + op(REPLY, 0, RAW | ID_MAX) + header(308, 2)[:12] + bytes(288) +
    struct.pack("<I", 99) + bytes(4) + op(DISPATCH),
    "refused_tables": bytes([ONE | WINDOW_HERE]) + op(ACCEPT, 0, pick(0), 0x07) +
    op(ACCEPT, 0, pick(0, spoil=1), 0x20, 1) + op(ACCEPT, 0, pick(0, spoil=2), 0x20, 1) +
    op(ACCEPT, 0, pick(0, spoil=3), 0x60) + registered() + op(ACCEPT, 0, pick(0, NEAR), 0x20) +
    op(ACCEPT, 0, pick(0, OWN, NEAR), 0x20) + op(ACCEPT, 0, pick(0, ZERO), 0x20) + op(ACCEPT, 0, pick(0), 0x0B) +
    op(ACCEPT, 0, pick(0), 0x30) + accept_exact() + deliver_exact() + op(DISPATCH),
    "deliveries_for_no_connection": bytes([TWO | WINDOW_HERE]) + registered(0) + accept_exact(0) +
    op(DELIVER, 0, pick(0, NEAR), 0) + header(12) + op(DELIVER, 0, pick(0, OWN, NEAR), 2) + header(24) +
    op(DELIVER, 0, pick(1), 0) + header(12) + op(DELIVER, 0, pick(0, GIVEN, GIVEN), 7) +
    struct.pack("<IIH", 41, 1, 20) + header(20) + op(DISPATCH, 0),
    "window_of_another_process": bytes([ONE | WINDOW_ELSEWHERE]) + registered() + accept_exact() +
    deliver_exact() + op(DISPATCH),
    "no_window": bytes([TWO | WINDOW_NONE]) + registered(0) + registered(1) + op(PUMP),
    "teardown_unanswered": bytes([TWO | WINDOW_HERE | NO_TEARDOWN_ANSWER]) + registered(1) + op(CLOSE, 1),
    "pipe_closed_after_registration": bytes([ONE | WINDOW_HERE]) + registered() + accept_exact() +
    deliver_exact() + op(PEER_CLOSES_PIPE) + op(DISPATCH) + deliver_exact() + op(DISPATCH),
}

# ---- lever_profile: the file's bytes --------------------------------------------

README_PROFILE = """[Levers]
Throttle=2
Propeller=2

[Throttle]
Min=-15000
Max=15000
DeadZoneLow=5
DeadZoneHigh=5
Reverse=20

[Propeller]
Curve=2

[Propeller2]
Invert=1
"""

LEVER_PROFILE = {
    "empty": b"",
    "readme_example": README_PROFILE.encode(),
    "readme_example_crlf_bom": b"\xef\xbb\xbf" + README_PROFILE.replace("\n", "\r\n").encode(),
    "four_throttles_every_key": b"[Levers]\nThrottle=4\nPropeller=2\nMixture=0\n\n[Throttle]\nMin=-16383\n"
    b"Max=16383\nDeadZoneLow=0\nDeadZoneHigh=0\nReverse=0\nCurve=1\nInvert=0\n",
    "order_and_engine_sections": b"[ levers ]\nMixture = 4\nthrottle=1\n[MIXTURE]\nCurve=0.5\nReverse=12.5\n"
    b"[Mixture3]\nInvert=1\nDeadZoneHigh=2.25\n[Throttle 4]\nMin=-100\n",
    "clamped_values": b"[Levers]\nThrottle=9\nPropeller=-2\n[Throttle]\nMin=-99999\nMax=99999999999999999999\n"
    b"DeadZoneLow=50\nDeadZoneHigh=-1\nReverse=95\nCurve=1e999\n",
    "not_numbers": b"[Levers]\nThrottle=two\nMixture=1.5\n[Throttle]\nCurve=abc\nCurve=nan\nCurve=2 ; x\n"
    b"Min=\nInvert=yes\nMax=0x10\n",
    "unknown_and_broken_lines": b"Throttle=1\n[Levers\n[Levers]\nFlaps=1\n=2\nThrottle 2\n[Flaps]\nCurve=2\n"
    b"[Throttle5]\n[Throttle0]\n[]\n[Throttle]\nFoo=1\n",
    "min_not_below_max": b"[Levers]\nThrottle=2\n[Throttle]\nMin=0\nMax=100\n[Throttle2]\nMax=-5\n"
    b"[Propeller]\nMax=-16383\n",
    "duplicates": b"[Levers]\nThrottle=1\nPropeller=1\nthrottle=3\n[Throttle]\nCurve=2\nCURVE=3\n[Levers]\n"
    b"Propeller=2\n",
    "no_levers_section": b"; calibration only\n[Propeller]\nCurve=3\n",
    "many_issues": b"[Levers]\n" + b"x\n" * 150,
    "trace": b"[Levers]\nThrottle=1\n[ debug ]\ntrace = 1\nTrace=0\nTrace=yes\nLevel=2\n[Throttle]\nCurve=2\n"
    b"[Debug]\nTrace=-3\n",
    "control_bytes": b"[Levers]\nThrottle=1\n[Throttle]\nFo\x00o=1\n" + b"\xc3\xa9" * 30 + b"=\x7f\r\r\nCurve\t=\t2\r",
}

# ---- regressions: client faults reported, not fixed yet ------------------------------

# A connection whose pipe broke (its serial cleared to 0) registers from an
# Open reply queued before the break with serial 0, and the simulator's
# entries then match it by serial 0.
HOST_LINK_REGRESSIONS = {
    "register_after_break": bytes([ONE | WINDOW_HERE]) + reply() + op(PEER_CLOSES_PIPE) + op(DISPATCH),
    "deliver_serial_zero_after_break": bytes([ONE | WINDOW_HERE]) + registered() + accept_exact() +
    op(PEER_CLOSES_PIPE) + op(DELIVER, 0, pick(0, OWN, ZERO), 0) + header(12) + op(DISPATCH),
    "accept_serial_zero_after_break": bytes([ONE | WINDOW_HERE]) + registered() + op(PEER_CLOSES_PIPE) +
    op(ACCEPT, 0, pick(0, OWN, ZERO), 0x20),
}


def write(directory, inputs):
    if os.path.isdir(directory):
        shutil.rmtree(directory)
    os.makedirs(directory)
    for name, data in inputs.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


for target, inputs in {
    "framing": FRAMING,
    "channel": CHANNEL,
    "config": CONFIG,
    "registry_port": REGISTRY_PORT,
    "host_link": HOST_LINK,
    "lever_profile": LEVER_PROFILE,
}.items():
    write(os.path.join(ROOT, "corpus", target), inputs)
write(os.path.join(ROOT, "regressions", "host_link"), HOST_LINK_REGRESSIONS)
