/* Prints the throttle's moves, held from the aircraft while it runs; Ctrl-C ends it.
 * Usage: levers [configuration index] */
#define _POSIX_C_SOURCE 200809L
#include <SimBus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

static int wakeup;
static volatile sig_atomic_t stopping;

/* Ctrl-C also wakes the wait, wherever the loop is. */
static void OnSignal(int signal) {
  uint64_t one = 1;
  stopping = signal;
  if (write(wakeup, &one, sizeof one) < 0) stopping = signal;
}

static void OnRecord(void* record, uint32_t length, void* context) {
  SimBusEventRecord event;
  (void)context;
  if (length < sizeof event) return;
  memcpy(&event, record, sizeof event);
  if (event.header.kind == SIMBUS_RECORD_EVENT) printf("throttle %d\n", (int)event.data);
  fflush(stdout);
}

int main(int argc, char** argv) {
  SimBusHandle bus;
  uint64_t count;
  SimBusResult result;
  wakeup = eventfd(0, EFD_CLOEXEC);
  signal(SIGINT, OnSignal);
  result = SimBus_Open(&bus, "levers", NULL, 0, SIMBUS_EVENT_FD(wakeup),
                       argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : 0);
  if (result != SIMBUS_OK) {
    fprintf(stderr, "levers: SimBus_Open answered 0x%08X (SIMBUS_DEBUG=1 says why)\n", (unsigned)result);
    return 1;
  }
  /* Client event 0, maskable, in group 0 at the gauges' priority. */
  SimBus_MapClientEventToSimEvent(bus, 0, "AXIS_THROTTLE_SET");
  SimBus_AddClientEventToNotificationGroup(bus, 0, 0, 1);
  SimBus_SetNotificationGroupPriority(bus, 0, 10000000);
  while (result == SIMBUS_OK && read(wakeup, &count, sizeof count) == sizeof count && !stopping)
    result = SimBus_CallDispatch(bus, OnRecord, NULL);
  SimBus_Close(bus);
  return result == SIMBUS_OK ? 0 : 1;
}
