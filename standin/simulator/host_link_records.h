// The records of the in-process link, as the simulator's main window receives
// them from a client living in its process, and the functions it hands back.
// Pointers are 64-bit fields in every build, as the link is laid out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simstandin {

// The WM_COMMAND parameter that carries a link record's address.
inline constexpr std::uint32_t kHostLinkCommand = 0x2002A;
inline constexpr wchar_t kHostWindowClass[] = L"SIMHOSTMAIN";

inline constexpr std::uint32_t kLinkRecordRegisterConnection = 1;
inline constexpr std::uint32_t kLinkRecordHostFunctions = 2;
inline constexpr std::uint32_t kLinkRecordDispatchEntry = 4;
inline constexpr std::uint32_t kLinkRecordTeardownQuery = 5;

// The all-connections pump: the dispatch entry called with a null handle and
// these two values.
inline constexpr std::intptr_t kPumpProcedureMarker = -2;
inline constexpr std::intptr_t kPumpContextMarker = -3;

#pragma pack(push, 1)

struct HostLinkRecordHeader {
  std::uint32_t Size;
  std::uint32_t Type;
};
static_assert(sizeof(HostLinkRecordHeader) == 8);

// Type 5: the simulator writes its teardown function into it.
struct TeardownQuery {
  HostLinkRecordHeader Header;  // 24, 5
  std::uint64_t Zero;
  std::uint64_t HostTeardown;   // written by the simulator before the message returns
};
static_assert(sizeof(TeardownQuery) == 24);
static_assert(offsetof(TeardownQuery, HostTeardown) == 16);

// Type 4: the client's dispatch entry, which the simulator calls every frame.
struct DispatchEntry {
  HostLinkRecordHeader Header;  // 24, 4
  std::uint64_t Zero;
  std::uint64_t Dispatch;
};
static_assert(sizeof(DispatchEntry) == 24);
static_assert(offsetof(DispatchEntry, Dispatch) == 16);

// Type 1: a connection whose Open reply carried a link id.
struct RegisterConnection {
  HostLinkRecordHeader Header;  // 32, 1
  std::uint32_t LinkId;
  std::uint32_t ConnectionSerial;
  std::uint64_t AcceptHostFunctions;
  std::uint64_t DeliverHostRecord;
};
static_assert(sizeof(RegisterConnection) == 32);
static_assert(offsetof(RegisterConnection, LinkId) == 8);
static_assert(offsetof(RegisterConnection, ConnectionSerial) == 12);
static_assert(offsetof(RegisterConnection, AcceptHostFunctions) == 16);
static_assert(offsetof(RegisterConnection, DeliverHostRecord) == 24);

// Type 2: the simulator's buffer functions for one connection.
struct HostFunctions {
  HostLinkRecordHeader Header;  // 48, 2
  std::uint32_t LinkId;
  std::uint32_t ConnectionSerial;
  std::uint64_t HostAllocate;
  std::uint64_t HostDiscard;
  std::uint64_t HostSend;
  std::uint64_t HostRelease;
};
static_assert(sizeof(HostFunctions) == 48);
static_assert(offsetof(HostFunctions, LinkId) == 8);
static_assert(offsetof(HostFunctions, ConnectionSerial) == 12);
static_assert(offsetof(HostFunctions, HostAllocate) == 16);
static_assert(offsetof(HostFunctions, HostDiscard) == 24);
static_assert(offsetof(HostFunctions, HostSend) == 32);
static_assert(offsetof(HostFunctions, HostRelease) == 40);

#pragma pack(pop)

// Calls across the link use the Windows API convention, which only 32-bit
// builds tell apart from the default.
#if defined(_WIN32) && !defined(_WIN64)
#define SIM_HOST_CALL __stdcall
#else
#define SIM_HOST_CALL
#endif

// The functions as the client calls them (identifiers 32-bit, buffers
// pointers); the host's side of the link implements these.
using HostAllocateFn = void*(SIM_HOST_CALL*)(std::uint32_t link_id, std::uint32_t serial, std::uint32_t size);
using HostDiscardFn = void(SIM_HOST_CALL*)(std::uint32_t link_id, std::uint32_t serial, void* buffer);
using HostSendFn = void(SIM_HOST_CALL*)(std::uint32_t link_id, std::uint32_t serial, std::uint32_t length,
                                        void* buffer);
using HostReleaseFn = void(SIM_HOST_CALL*)(std::uint32_t link_id, std::uint32_t serial, void* buffer);
using HostTeardownFn = void(SIM_HOST_CALL*)(void* dispatch_entry);
using AcceptHostFunctionsFn = std::uint32_t(SIM_HOST_CALL*)(const HostFunctions* functions);
using DeliverHostRecordFn = void(SIM_HOST_CALL*)(std::uint32_t link_id, std::uint32_t serial,
                                                 std::uint32_t length, void* buffer);
// The client's dispatch entry: handle, procedure, context; the pump is the
// call with a null handle and the two markers.
using DispatchEntryFn = std::int32_t(SIM_HOST_CALL*)(void* handle, void* procedure, void* context);

}  // namespace simstandin
