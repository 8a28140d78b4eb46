// The I/O of one kind of transport: starting an overlapped read or write,
// closing the handle so that whatever is outstanding completes, which
// completion statuses let bytes through, and what a new connection needs.
// A channel picks its transport when it is made and never looks at its kind
// again for I/O. Another platform's backend would give the same operations
// over plain sockets.
#pragma once

#include <cstdint>

#include "simbus/channel_types.h"
#include "simbus/os/os_seam.h"

namespace simbus {

// What one overlapped call is given. It lives beside the OVERLAPPED, as long
// as the operation: the system may still use the buffer record and the
// flags after the call has returned.
struct IoCall {
  os::Overlapped* Overlapped;
  os::WsaBuf* Buffer;  // the bytes to read into or write
  std::uint32_t* Flags;
};

struct Transport {
  IoStart (*StartRead)(os::OsHandle handle, const IoCall& call);
  IoStart (*StartWrite)(os::OsHandle handle, const IoCall& call);
  // Every operation outstanding on the handle then completes, failing.
  void (*CloseHandle)(os::OsHandle handle);
  bool (*CompletionPasses)(std::uint32_t status);
  void (*OnConnected)(os::OsHandle handle, bool disableNagle);
  // Whether calls on this handle that finish at once are to be handled where
  // they were started, without a completion
  // (FILE_SKIP_COMPLETION_PORT_ON_SUCCESS). Asked once, when the channel
  // takes the handle; only true where the system honours the mode, since a
  // completion queued all the same would handle the operation twice.
  bool (*SkipsCompletionOnSuccess)(os::OsHandle handle);
  // The completion status a call that failed at once with this Win32 error
  // would have been reported with, had the failure reached its completion
  // instead; 0 when there is none to speak of. So a link that breaks closes
  // with the same reason and status whichever way it is noticed.
  std::uint32_t (*CompletionStatusOf)(std::uint32_t error);
  // Each operation carries an event of the channel's in its OVERLAPPED.
  bool UsesEvents;
  // Each write reaches the server as one message (a message-mode pipe), so a
  // flush must stay one write; on a byte stream writes may be joined.
  bool KeepsWriteBoundaries;
};

extern const Transport kPipeTransport;
extern const Transport kSocketTransport;

inline const Transport& TransportFor(ChannelKind kind) {
  return kind == ChannelKind::Pipe ? kPipeTransport : kSocketTransport;
}

// What a call that answered `succeeded` (and otherwise `error`) started. The
// calls are given no byte-count output: with an OVERLAPPED the system may
// write it after the call has returned. A call that succeeded at once has
// its count in the OVERLAPPED.
inline IoStart StartedAs(bool succeeded, const IoCall& call, std::uint32_t error) {
  if (succeeded) return {IoStart::Outcome::Done, static_cast<std::uint32_t>(call.Overlapped->InternalHigh)};
  if (error == os::kErrorIoPending) return {IoStart::Outcome::Pending, 0};
  return {IoStart::Outcome::Failed, error};
}

}  // namespace simbus
