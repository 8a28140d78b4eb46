// The I/O of one kind of transport: starting an overlapped read or write,
// closing the handle so that whatever is outstanding completes, which
// completion statuses let bytes through, and what a new connection needs.
// A channel picks its transport when it is made and never looks at its kind
// again for I/O. Another platform's backend would give the same five
// operations over plain sockets.
#pragma once

#include <cstdint>

#include "simbus/channel_types.h"
#include "simbus/os/os_seam.h"

namespace simbus {

struct Transport {
  IoStart (*StartRead)(os::OsHandle handle, os::Overlapped* overlapped, std::uint8_t* buffer,
                       std::uint32_t length);
  IoStart (*StartWrite)(os::OsHandle handle, os::Overlapped* overlapped, const std::uint8_t* bytes,
                        std::uint32_t length);
  // Every operation outstanding on the handle then completes, failing.
  void (*CloseHandle)(os::OsHandle handle);
  bool (*CompletionPasses)(std::uint32_t status);
  void (*OnConnected)(os::OsHandle handle, bool disableNagle);
  // Each operation carries an event of the channel's in its OVERLAPPED.
  bool UsesEvents;
};

extern const Transport kPipeTransport;
extern const Transport kSocketTransport;

inline const Transport& TransportFor(ChannelKind kind) {
  return kind == ChannelKind::Pipe ? kPipeTransport : kSocketTransport;
}

// What a call that answered `succeeded` (and otherwise `error`) started.
inline IoStart StartedAs(bool succeeded, std::uint32_t bytes, std::uint32_t error) {
  if (succeeded) return {IoStart::Outcome::Done, bytes};
  if (error == os::kErrorIoPending) return {IoStart::Outcome::Pending, 0};
  return {IoStart::Outcome::Failed, error};
}

}  // namespace simbus
