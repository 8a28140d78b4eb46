/*
 * Stands in for the SimBus library: the extern "C" functions log each call as text and answer by
 * the handle they are given. SimBus_Open hands out the address of one dummy object, and the other
 * calls succeed for that handle alone. SimBus_CallDispatch keeps the procedure and context, which
 * Deliver then calls directly on the test's thread, until SimBus_Close or Reset drops the
 * procedure.
 */
#include "fake_simbus.h"

#include <string>

#include "failing_new.h"
#include "gauge/simbus_record.h"

namespace {
// Its value is never used; only its address serves, as the one valid session handle.
int gSessionObject;
SimBusResult gOpenResult = kSimBusOk;
std::vector<std::string> gCalls;
DispatchProc gProc = nullptr;
void* gContext = nullptr;

std::string HandleName(SimBusHandle h) {
  if (h == nullptr) return "null";
  return h == &gSessionObject ? "session" : "other";
}

// A null handle, as a failed open leaves it, gets kSimBusFail, so steps taken without a session
// fail but are still logged.
SimBusResult Answer(SimBusHandle h) { return h == &gSessionObject ? kSimBusOk : kSimBusFail; }
}  // namespace

namespace fake_simbus {

// The session handle itself stays valid across a reset, since it is only the address of
// gSessionObject.
void Reset(SimBusResult openResult) {
  gOpenResult = openResult;
  gCalls.clear();
  gProc = nullptr;
  gContext = nullptr;
}

const std::vector<std::string>& Calls() { return gCalls; }

bool Deliver(const void* record, std::uint32_t length) {
  if (gProc == nullptr) return false;
  // The cast only fits the procedure's signature. DeliverEvent passes a const local, so a
  // procedure that wrote to the record would be undefined behaviour.
  gProc(const_cast<void*>(record), length, gContext);
  return true;
}

bool DeliverEvent(std::uint32_t eventId, std::int32_t data, std::uint32_t kind, std::uint32_t groupId) {
  // The header carries the record's size, the number 1 and the kind; group, event id and data
  // follow. The record lives on the stack, so it must not be kept after the procedure returns.
  const kvo::SimBusEventRecord r{{sizeof r, 1, kind}, groupId, eventId, data};
  return Deliver(&r, sizeof r);
}

}  // namespace fake_simbus

extern "C" {

SimBusResult KVO_CALL SimBus_Open(SimBusHandle* handle, const char* name, void* window,
                                  std::uint32_t windowMessage, void* event, std::uint32_t configIndex) {
  const failing_new::Exempt exempt;  // a C interface: it never throws
  gCalls.push_back("Open(" + std::string(name ? name : "(null)") + "," +
                   std::to_string(reinterpret_cast<std::uintptr_t>(window)) + "," +
                   std::to_string(windowMessage) + "," +
                   std::to_string(reinterpret_cast<std::uintptr_t>(event)) + "," +
                   std::to_string(configIndex) + ")");
  *handle = gOpenResult == kSimBusOk ? &gSessionObject : nullptr;
  // The call is logged and the handle written whether or not the open succeeds, so a test can
  // check the arguments of a refused open too.
  return gOpenResult;
}

SimBusResult KVO_CALL SimBus_MapClientEventToSimEvent(SimBusHandle handle, std::uint32_t clientEventId,
                                                      const char* simEventName) {
  const failing_new::Exempt exempt;  // a C interface: it never throws
  gCalls.push_back("Map(" + HandleName(handle) + "," + std::to_string(clientEventId) + "," +
                   simEventName + ")");
  return Answer(handle);
}

SimBusResult KVO_CALL SimBus_AddClientEventToNotificationGroup(SimBusHandle handle, std::uint32_t groupId,
                                                               std::uint32_t clientEventId,
                                                               std::int32_t maskable) {
  const failing_new::Exempt exempt;  // a C interface: it never throws
  gCalls.push_back("Add(" + HandleName(handle) + "," + std::to_string(groupId) + "," +
                   std::to_string(clientEventId) + "," + std::to_string(maskable) + ")");
  return Answer(handle);
}

SimBusResult KVO_CALL SimBus_SetNotificationGroupPriority(SimBusHandle handle, std::uint32_t groupId,
                                                          std::uint32_t priority) {
  const failing_new::Exempt exempt;  // a C interface: it never throws
  gCalls.push_back("Priority(" + HandleName(handle) + "," + std::to_string(groupId) + "," +
                   std::to_string(priority) + ")");
  return Answer(handle);
}

SimBusResult KVO_CALL SimBus_CallDispatch(SimBusHandle handle, DispatchProc procedure, void* context) {
  const failing_new::Exempt exempt;  // a C interface: it never throws
  // The procedure is logged only as "proc" or "null", since its address differs from build to
  // build; the context is logged as a number, 0 for null.
  gCalls.push_back("Dispatch(" + HandleName(handle) + "," +
                   std::string(procedure ? "proc" : "null") + "," +
                   std::to_string(reinterpret_cast<std::uintptr_t>(context)) + ")");
  // Like the real layer, only an open session goes on delivering.
  if (handle == &gSessionObject) {
    gProc = procedure;
    gContext = context;
  }
  return Answer(handle);
}

SimBusResult KVO_CALL SimBus_Close(SimBusHandle handle) {
  const failing_new::Exempt exempt;  // a C interface: it never throws
  gCalls.push_back("Close(" + HandleName(handle) + ")");
  // From here Deliver answers false and calls nothing, so a record sent after the close cannot
  // reach the gauge.
  gProc = nullptr;
  return Answer(handle);
}

}  // extern "C"
