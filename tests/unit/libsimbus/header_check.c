/* A C11 program against SimBus.h alone, built with warnings as errors: every
 * declaration is used with its exact type, so a header that is not clean C,
 * or whose types drift, fails the build; run, it shows the library answers
 * through its exported names. */
#include <SimBus.h>
#include <stddef.h>
#include <stdio.h>

static void OnRecord(void* record, uint32_t length, void* context) {
  (void)record;
  (void)length;
  (void)context;
}

int main(void) {
  SimBusResult (*open)(SimBusHandle*, const char*, void*, uint32_t, void*, uint32_t) = SimBus_Open;
  SimBusResult (*map)(SimBusHandle, uint32_t, const char*) = SimBus_MapClientEventToSimEvent;
  SimBusResult (*add)(SimBusHandle, uint32_t, uint32_t, int32_t) = SimBus_AddClientEventToNotificationGroup;
  SimBusResult (*priority)(SimBusHandle, uint32_t, uint32_t) = SimBus_SetNotificationGroupPriority;
  SimBusResult (*dispatch)(SimBusHandle, DispatchProc, void*) = SimBus_CallDispatch;
  SimBusResult (*close)(SimBusHandle) = SimBus_Close;
  SimBusHandle handle = NULL;
  SimBusEventRecord event;
  _Static_assert(offsetof(SimBusEventRecord, data) == 20, "event value");
  event.header.kind = SIMBUS_RECORD_EVENT;
  (void)event;
  /* No section 7 anywhere this test looks: refused before any attempt. */
  printf("open 0x%08X\n", (unsigned)open(&handle, "check", NULL, 0, SIMBUS_EVENT_FD(-1), 7));
  printf("map 0x%08X\n", (unsigned)map(NULL, 0, "AXIS_THROTTLE_SET"));
  printf("add 0x%08X\n", (unsigned)add(NULL, 0, 0, 1));
  printf("priority 0x%08X\n", (unsigned)priority(NULL, 0, 10000000));
  printf("dispatch 0x%08X\n", (unsigned)dispatch(NULL, OnRecord, NULL));
  printf("close 0x%08X\n", (unsigned)close(NULL));
  printf("handle %s\n", handle == NULL ? "null" : "set");
  return 0;
}
