// What the flood server and the Wine bench share: the round a connection is
// for, the records the server streams and the counting of a byte stream into
// records. The round travels in the Open request's application name, so the
// client under test and the baseline ask for it with the very same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "standin/simulator/sim_wire_records.h"

namespace floodbench {

// The most one write of the server carries, and one read of the baseline asks for.
inline constexpr std::size_t kChunkBytes = 65536;
// The client cuts no record longer than its configured receive size (41088 by default).
inline constexpr std::uint32_t kLargestRecord = 41088;
inline constexpr std::uint32_t kSmallestRecord = sizeof(simstandin::EventRecord);

inline constexpr std::uint32_t kRequestVersion = 28;
inline constexpr std::uint32_t kSimulatorTag = 0x50334400;

// Why the server refused a round, in the exception record it sends instead.
inline constexpr std::uint32_t kRefusedWrongTransport = 1;
inline constexpr std::uint32_t kRefusedBadRound = 2;

enum class RoundKind { Flood, Sink, Idle, Quit };
enum class Transport { Pipe, Tcp };

// flood: the server streams Count records of Size bytes after the Open reply.
// sink: it counts Count requests, then answers with one event record.
// idle: it holds the connection until the client closes it.
// quit: the server ends.
struct Round {
  RoundKind Kind = RoundKind::Idle;
  Transport Over = Transport::Pipe;
  std::uint32_t Size = kSmallestRecord;
  std::uint32_t Count = 0;
  bool Packed = true;  // whole records packed into writes of up to kChunkBytes
};

inline const char* TransportName(Transport t) { return t == Transport::Pipe ? "pipe" : "tcp"; }

inline const char* KindName(RoundKind k) {
  switch (k) {
    case RoundKind::Flood: return "flood";
    case RoundKind::Sink: return "sink";
    case RoundKind::Idle: return "idle";
    case RoundKind::Quit: return "quit";
  }
  return "?";
}

// The application name that asks for a round; it fits the 256-byte field.
inline void FormatRound(const Round& r, char (&out)[simstandin::kNameFieldSize]) {
  std::snprintf(out, sizeof out, "%s %s %u %u %s", KindName(r.Kind), TransportName(r.Over),
                static_cast<unsigned>(r.Size), static_cast<unsigned>(r.Count),
                r.Packed ? "packed" : "single");
}

inline bool ParseRound(const char* text, Round* r) {
  char kind[16] = {}, over[16] = {}, write[16] = {};
  unsigned size = 0, count = 0;
  if (std::sscanf(text, "%15s %15s %u %u %15s", kind, over, &size, &count, write) != 5) return false;
  if (!std::strcmp(kind, "flood")) r->Kind = RoundKind::Flood;
  else if (!std::strcmp(kind, "sink")) r->Kind = RoundKind::Sink;
  else if (!std::strcmp(kind, "idle")) r->Kind = RoundKind::Idle;
  else if (!std::strcmp(kind, "quit")) r->Kind = RoundKind::Quit;
  else return false;
  if (!std::strcmp(over, "pipe")) r->Over = Transport::Pipe;
  else if (!std::strcmp(over, "tcp")) r->Over = Transport::Tcp;
  else return false;
  if (!std::strcmp(write, "packed")) r->Packed = true;
  else if (!std::strcmp(write, "single")) r->Packed = false;
  else return false;
  if (size < kSmallestRecord || size > kLargestRecord) return false;
  r->Size = size;
  r->Count = count;
  return true;
}

// The Open request exactly as the client writes it (its first send number is 1).
inline simstandin::OpenRequest MakeOpenRequest(const Round& r) {
  simstandin::OpenRequest open;
  std::memset(&open, 0, sizeof open);
  open.Header.Size = sizeof open;
  open.Header.Version = kRequestVersion;
  open.Header.RecordId = simstandin::kRecordIdOpen;
  open.Header.SendNumber = 1;
  FormatRound(r, open.ApplicationName);
  open.Reserved = 0;
  open.SimulatorTag = kSimulatorTag;
  open.ClientVersion[0] = 4;
  open.ClientVersion[1] = 2;
  return open;
}

// The set-priority request as SimBus_SetNotificationGroupPriority writes it.
inline simstandin::SetGroupPriorityRequest MakePriorityRequest(std::uint32_t sendNumber,
                                                               std::uint32_t group,
                                                               std::uint32_t priority) {
  simstandin::SetGroupPriorityRequest q;
  q.Header.Size = sizeof q;
  q.Header.Version = kRequestVersion;
  q.Header.RecordId = simstandin::kRecordIdSetGroupPriority;
  q.Header.SendNumber = sendNumber;
  q.GroupId = group;
  q.Priority = priority;
  return q;
}

// A flood record: an event record of `size` bytes whose Data field carries
// its sequence number, the rest filled with a pattern.
inline void FillFloodRecord(std::uint8_t* at, std::uint32_t size, std::uint32_t sequence) {
  simstandin::EventRecord e;
  e.Header.Size = size;
  e.Header.Version = simstandin::kReplyVersion;
  e.Header.Kind = simstandin::kRecordKindEvent;
  e.GroupId = 1;
  e.ClientEventId = 1;
  e.Data = static_cast<std::int32_t>(sequence);
  std::memcpy(at, &e, sizeof e);
  for (std::uint32_t i = sizeof e; i < size; ++i) at[i] = static_cast<std::uint8_t>(i * 7u);
}

inline void SetFloodSequence(std::uint8_t* at, std::uint32_t sequence) {
  std::memcpy(at + offsetof(simstandin::EventRecord, Data), &sequence, sizeof sequence);
}

inline std::uint32_t ReadU32(const void* at, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(at) + offset, sizeof v);
  return v;
}

// Counts whole records in a byte stream that arrives in arbitrary pieces,
// by their length fields alone (which may themselves be split).
class StreamCounter {
 public:
  // False once a length below 4 arrived: nothing after it can be cut.
  bool Feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && !bad_) {
      if (left_ == 0) {
        while (have_ < 4 && n > 0) {
          head_[have_++] = *data++;
          --n;
        }
        if (have_ < 4) break;
        have_ = 0;
        const std::uint32_t length = ReadU32(head_, 0);
        if (length < 4) {
          bad_ = true;
          break;
        }
        if (records_ == 0 && bytes_ == 0) first_length_ = length;
        bytes_ += length;
        left_ = length - 4;
        if (left_ == 0) ++records_;
        continue;
      }
      const std::size_t take = n < left_ ? n : static_cast<std::size_t>(left_);
      left_ -= take;
      data += take;
      n -= take;
      if (left_ == 0) ++records_;
    }
    return !bad_;
  }

  std::uint64_t Records() const { return records_; }
  // Bytes of the records begun so far, by their length fields.
  std::uint64_t Bytes() const { return bytes_; }
  std::uint32_t FirstLength() const { return first_length_; }
  bool Bad() const { return bad_; }

 private:
  std::uint8_t head_[4] = {};
  std::uint32_t have_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint32_t first_length_ = 0;
  bool bad_ = false;
};

}  // namespace floodbench
