/* Prints the throttle lever's moves, which the simulator does not apply while
 * this runs. Usage: levers [configuration index]; Ctrl-C ends it. */
#define _POSIX_C_SOURCE 200809L
#include <SimBus.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;
static int fd = -1;

/* Wakes the poll below wherever the loop is. */
static void OnSignal(int signal) {
  uint64_t one = 1;
  ssize_t written;
  (void)signal;
  stopping = 1;
  written = write(fd, &one, sizeof one);
  (void)written;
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
  SimBusHandle bus = NULL;
  SimBusResult r;
  struct sigaction action;
  uint64_t count;
  fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    perror("levers: eventfd");
    return 1;
  }
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, NULL);
  r = SimBus_Open(&bus, "levers", NULL, 0, SIMBUS_EVENT_FD(fd), argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : 0);
  if (r != SIMBUS_OK) {
    fprintf(stderr, "levers: SimBus_Open answered 0x%08X (SIMBUS_DEBUG=1 says why)\n", (unsigned)r);
    return 1;
  }
  /* Client event 0, maskable in group 0 at the gauge's priority: the moves
   * come here instead of to the aircraft. */
  SimBus_MapClientEventToSimEvent(bus, 0, "AXIS_THROTTLE_SET");
  SimBus_AddClientEventToNotificationGroup(bus, 0, 0, 1);
  SimBus_SetNotificationGroupPriority(bus, 0, 10000000);
  while (!stopping && r == SIMBUS_OK) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, -1) == 1 && read(fd, &count, sizeof count) == sizeof count && !stopping)
      r = SimBus_CallDispatch(bus, OnRecord, NULL);
  }
  if (r != SIMBUS_OK) fprintf(stderr, "levers: the link broke (0x%08X)\n", (unsigned)r);
  SimBus_Close(bus);
  close(fd);
  return r == SIMBUS_OK ? 0 : 1;
}
