// The in-process link with the simulator's main window: the records sent to
// it with WM_COMMAND, the host's functions, and the client's entries that the
// simulator calls once a connection has registered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simbus/simbus_api.h"

namespace simbus {

class ClientConnection;

enum class HostLinkState : std::uint32_t { Unlinked = 0, HostFound = 1, Registered = 2 };

// WM_COMMAND's wParam for every link record (high word 2, low word 42); the
// lParam is the record's address.
inline constexpr std::uintptr_t HostLinkCommand = 0x2002A;

inline constexpr std::uint32_t kHostRecordRegisterConnection = 1;
inline constexpr std::uint32_t kHostRecordHostFunctions = 2;
inline constexpr std::uint32_t kHostRecordDispatchEntry = 4;
inline constexpr std::uint32_t kHostRecordTeardownQuery = 5;

// The simulator's Open reply, as far as the link reads it.
inline constexpr std::uint32_t kOpenReplyKind = 2;
inline constexpr std::uint32_t kOpenReplyLength = 308;
inline constexpr std::size_t kOpenReplyLinkIdOffset = 300;

// Link records: little-endian, 32-bit fields, pointers in 64-bit fields in
// every build, as the simulator reads them.
struct TeardownQuery {
  std::uint32_t Size;  // 24
  std::uint32_t Type;  // 5
  std::uint64_t Zero;
  std::uint64_t HostTeardown;  // written by the simulator before SendMessageW returns
};
static_assert(sizeof(TeardownQuery) == 24);
static_assert(offsetof(TeardownQuery, Size) == 0 && offsetof(TeardownQuery, Type) == 4 &&
              offsetof(TeardownQuery, Zero) == 8 && offsetof(TeardownQuery, HostTeardown) == 16);

struct DispatchEntry {
  std::uint32_t Size;  // 24
  std::uint32_t Type;  // 4
  std::uint64_t Zero;
  std::uint64_t Dispatch;  // SimBus_CallDispatch
};
static_assert(sizeof(DispatchEntry) == 24);
static_assert(offsetof(DispatchEntry, Size) == 0 && offsetof(DispatchEntry, Type) == 4 &&
              offsetof(DispatchEntry, Zero) == 8 && offsetof(DispatchEntry, Dispatch) == 16);

struct RegisterConnection {
  std::uint32_t Size;  // 32
  std::uint32_t Type;  // 1
  std::uint32_t LinkId;
  std::uint32_t ConnectionSerial;
  std::uint64_t AcceptHostFunctions;
  std::uint64_t DeliverHostRecord;
};
static_assert(sizeof(RegisterConnection) == 32);
static_assert(offsetof(RegisterConnection, Size) == 0 && offsetof(RegisterConnection, Type) == 4 &&
              offsetof(RegisterConnection, LinkId) == 8 && offsetof(RegisterConnection, ConnectionSerial) == 12 &&
              offsetof(RegisterConnection, AcceptHostFunctions) == 16 &&
              offsetof(RegisterConnection, DeliverHostRecord) == 24);

// From the simulator: its buffer functions for one connection.
struct HostFunctions {
  std::uint32_t Size;  // 48
  std::uint32_t Type;  // 2
  std::uint32_t LinkId;
  std::uint32_t ConnectionSerial;
  std::uint64_t HostAllocate;
  std::uint64_t HostDiscard;
  std::uint64_t HostSend;
  std::uint64_t HostRelease;
};
static_assert(sizeof(HostFunctions) == 48);
static_assert(offsetof(HostFunctions, Size) == 0 && offsetof(HostFunctions, Type) == 4 &&
              offsetof(HostFunctions, LinkId) == 8 && offsetof(HostFunctions, ConnectionSerial) == 12 &&
              offsetof(HostFunctions, HostAllocate) == 16 && offsetof(HostFunctions, HostDiscard) == 24 &&
              offsetof(HostFunctions, HostSend) == 32 && offsetof(HostFunctions, HostRelease) == 40);

// The simulator's functions, as the client calls them.
typedef void*(KVO_CALL* HostAllocateFn)(std::uint32_t linkId, std::uint32_t serial, std::uint32_t size);
typedef void(KVO_CALL* HostDiscardFn)(std::uint32_t linkId, std::uint32_t serial, void* buffer);
typedef void(KVO_CALL* HostSendFn)(std::uint32_t linkId, std::uint32_t serial, std::uint32_t length,
                                   void* buffer);
typedef void(KVO_CALL* HostReleaseFn)(std::uint32_t linkId, std::uint32_t serial, void* buffer);
typedef void(KVO_CALL* HostTeardownFn)(void* dispatchEntry);

// Inside the simulator's process: sends the teardown query (and, for the only
// connection, the dispatch entry) to its main window. Elsewhere nothing.
void RegisterWithHost(ClientConnection& connection);

// Called by dispatch for every record of at least 12 bytes, before the
// application's procedure: the Open reply's link id completes registration.
void OnOpenReply(ClientConnection& connection, const std::uint8_t* record, std::uint32_t length);

// A buffer the simulator delivered under that connection serial, consumed
// by dispatch or dropped by a close: it goes back to the simulator with the
// serial it came with, which a simulator may match its buffers by.
void GiveBackHostBuffer(ClientConnection& connection, void* buffer, std::uint32_t serial);

// Entries for the simulator, reached through the addresses in
// RegisterConnection (not exported). Either may run on any of its threads.
// 1 when the functions were taken for the connection meant, 0 otherwise.
std::uint32_t KVO_CALL AcceptHostFunctions(const HostFunctions* record);
// Queues one record that lives in the simulator's buffer.
void KVO_CALL DeliverHostRecord(std::uint32_t linkId, std::uint32_t serial, std::uint32_t length, void* buffer);

}  // namespace simbus
