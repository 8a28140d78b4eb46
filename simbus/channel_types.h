// The values a channel and its callers speak in: the transport kind, the
// channel's state, why it closed and with which status, and what the start
// of an overlapped call gave at once.
#pragma once

#include <cstdint>

namespace simbus {

enum class ChannelKind : std::uint32_t { Socket = 0, Pipe = 1 };
enum class ChannelState : std::uint32_t { Closed = 0, Connected = 1 };

// Only zero versus non-zero is examined; the values say who closed and why.
enum class CloseReason : std::uint32_t {
  Orderly = 0,
  RecordTooLarge = 1,
  BadRecordLength = 2,
  OutOfMemory = 3,
  PeerClosed = 4,
  Disconnected = 5,
  Cancelled = 8,
  IoFailed = 9,
};

inline constexpr std::int32_t kStatusEAbort = static_cast<std::int32_t>(0x80004004);
inline constexpr std::int32_t kStatusEOutOfMemory = static_cast<std::int32_t>(0x8007000E);

// A Win32 error as the HRESULT an application is answered with.
constexpr std::int32_t StatusFromWin32Error(std::uint32_t error) {
  return error == 0 ? 0 : static_cast<std::int32_t>((error & 0xFFFFu) | 0x80070000u);
}

// Bytes that keep what one thread writes all the time off the cache lines
// another thread writes all the time: sharing a line makes each write wait
// for the other core. 64 bytes is a line on every target; the gap holds
// whatever the object's own alignment.
struct CacheLineGap {
  unsigned char Bytes[64];
};

// A reason together with the status recorded with it.
struct CloseCause {
  CloseReason Reason;
  std::int32_t Status;
};

// What starting an overlapped read or write gave at once.
struct IoStart {
  enum class Outcome : std::uint8_t {
    NotStarted,  // the channel was not connected; nothing was called
    Pending,     // a completion will come
    Done,        // finished at once and no completion will come; Value is the byte count
    Failed,      // failed at once; Value is the Win32 error; no completion will come
  };
  Outcome Result = Outcome::NotStarted;
  std::uint32_t Value = 0;
};

// What EnqueueSend did with a block.
enum class EnqueueResult { Queued, Refused };

}  // namespace simbus
