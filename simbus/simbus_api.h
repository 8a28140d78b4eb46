// The six SimBus operations the gauge module calls. The x86 gauges import them
// from the simulator's SimBus.dll; the x64 gauges link our client, which
// defines them with these same signatures.
#pragma once

#include <cstdint>

// Everything that crosses a module boundary uses the Windows API convention;
// on x64 (and natively) there is only one convention.
#if defined(_WIN32) && !defined(_WIN64)
#define KVO_CALL __stdcall
#else
#define KVO_CALL
#endif

using SimBusResult = std::int32_t;
using SimBusHandle = void*;

// Result codes every operation answers with (besides a broken link's status).
inline constexpr SimBusResult kSimBusOk = 0;
inline constexpr SimBusResult kSimBusFail = static_cast<SimBusResult>(0x80004005);        // E_FAIL
inline constexpr SimBusResult kSimBusInvalidArg = static_cast<SimBusResult>(0x80070057);  // E_INVALIDARG
inline constexpr SimBusResult kSimBusNameTooLong = static_cast<SimBusResult>(0x8007007A);
// The server has not read what the connection already holds for it (several
// MiB): the request was not taken; later ones are, once the server reads.
// HRESULT of ERROR_NOT_ENOUGH_QUOTA.
inline constexpr SimBusResult kSimBusSendBacklogFull = static_cast<SimBusResult>(0x80070718);

// The application's dispatch procedure: the record's bytes (valid until it
// returns), their length, and the context given to SimBus_CallDispatch.
typedef void(KVO_CALL* DispatchProc)(void* record, std::uint32_t length, void* context);

extern "C" {
SimBusResult KVO_CALL SimBus_Open(SimBusHandle* handle, const char* name, void* window,
                                  std::uint32_t windowMessage, void* event,
                                  std::uint32_t configIndex);
SimBusResult KVO_CALL SimBus_MapClientEventToSimEvent(SimBusHandle handle, std::uint32_t clientEventId,
                                                      const char* simEventName);
SimBusResult KVO_CALL SimBus_AddClientEventToNotificationGroup(SimBusHandle handle,
                                                               std::uint32_t groupId,
                                                               std::uint32_t clientEventId,
                                                               std::int32_t maskable);
SimBusResult KVO_CALL SimBus_SetNotificationGroupPriority(SimBusHandle handle, std::uint32_t groupId,
                                                          std::uint32_t priority);
SimBusResult KVO_CALL SimBus_CallDispatch(SimBusHandle handle, DispatchProc procedure, void* context);
SimBusResult KVO_CALL SimBus_Close(SimBusHandle handle);
}
