// A recording stand-in for the simulator's SimBus.dll, built as SimBus.dll in
// a private side-by-side assembly folder. It serves the six operations by
// logging each call with its arguments, answers Open with a chosen result,
// and hands records a test gives it to the dispatch procedure it was given.
//
// Besides the six operations it exports the Recorder_ functions below, which
// a host finds with GetProcAddress on the loaded SimBus.dll.
//
// Logged calls read, for example:
//   SimBus_Open(out,"KVOGauge",0,0,0,0)
//   SimBus_MapClientEventToSimEvent(session,1,"AXIS_THROTTLE1_SET")
//   SimBus_CallDispatch(session,proc,0)
// where "session" is the handle Open gave out, "null" a null handle, "out"
// a non-null place for the handle, "proc" a non-null procedure; anything
// else is written in hexadecimal.
//
// The environment variable KVO_RECORDER_OPEN_RESULT (decimal or 0x-hex) sets
// the result Open answers from process start; a failed Open leaves the handle
// null and no record is ever delivered.
#pragma once

#include <cstdint>

#include "simbus/simbus_api.h"

extern "C" {
// Forgets the log, the procedure and queued records; Open answers 0 again
// (or what the environment says).
using RecorderResetFn = void(KVO_CALL*)();
// The result Open answers from now on.
using RecorderSetOpenResultFn = void(KVO_CALL*)(std::int32_t result);
using RecorderCallCountFn = std::uint32_t(KVO_CALL*)();
// Copies call `index` of the log, terminated, into buffer; answers the text's
// full length, or 0 for no such call.
using RecorderCallTextFn = std::uint32_t(KVO_CALL*)(std::uint32_t index, char* buffer, std::uint32_t size);
// Hands a copy of the record to the dispatch procedure at once when one is
// registered (answers 1), or queues it for the next SimBus_CallDispatch
// (answers 0). A session that failed to open or is closed takes nothing
// (answers -1).
using RecorderDeliverFn = std::int32_t(KVO_CALL*)(const void* record, std::uint32_t length);
}

inline constexpr const char* kRecorderReset = "Recorder_Reset";
inline constexpr const char* kRecorderSetOpenResult = "Recorder_SetOpenResult";
inline constexpr const char* kRecorderCallCount = "Recorder_CallCount";
inline constexpr const char* kRecorderCallText = "Recorder_CallText";
inline constexpr const char* kRecorderDeliver = "Recorder_Deliver";
inline constexpr const wchar_t* kRecorderOpenResultVariable = L"KVO_RECORDER_OPEN_RESULT";
