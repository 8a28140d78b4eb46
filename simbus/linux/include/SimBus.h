/*
 * SimBus client for Linux: the six operations of libsimbus.so, for C and C++.
 *
 * A program opens a connection to the simulator with SimBus_Open, asks for
 * events with the three request operations, and receives the simulator's
 * records only inside SimBus_CallDispatch, on its own thread. To learn when
 * records are waiting without polling, it hands SimBus_Open an eventfd
 * (SIMBUS_EVENT_FD); the client adds to its counter whenever records arrive.
 * The program waits for the descriptor to become readable (poll, epoll,
 * select), reads its 8-byte counter to reset it, then calls
 * SimBus_CallDispatch. There are no windows on this platform: SimBus_Open's
 * window argument must be null (anything else answers SIMBUS_E_INVALIDARG).
 *
 * Where the client finds the simulator: SimBus.cfg in the current folder,
 * then in $XDG_CONFIG_HOME/simbus/ (or ~/.config/simbus/), and the port in
 * SIMBUS_PORT when no file gives one. SIMBUS_DEBUG=1 writes the client's
 * diagnostics lines to standard error (otherwise they go to syslog).
 *
 * Every operation answers a 32-bit result code: SIMBUS_OK, one of the
 * SIMBUS_E_ codes below, or, once a connection's link has broken, the status
 * the link broke with.
 */
#ifndef SIMBUS_H
#define SIMBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SimBusResult;
typedef void* SimBusHandle;

#define SIMBUS_OK ((SimBusResult)0)
#define SIMBUS_E_FAIL ((SimBusResult)0x80004005u)
#define SIMBUS_E_INVALIDARG ((SimBusResult)0x80070057u)
/* A name does not fit its 256-byte field of the request. */
#define SIMBUS_E_NAME_TOO_LONG ((SimBusResult)0x8007007Au)
/* The simulator has not read what the connection already holds for it: the
 * request was not taken; later ones are, once the simulator reads. */
#define SIMBUS_E_SEND_BACKLOG_FULL ((SimBusResult)0x80070718u)

/* An eventfd as SimBus_Open's event argument. Descriptor 0 cannot be passed:
 * it reads as no event. */
#define SIMBUS_EVENT_FD(fd) ((void*)(intptr_t)(fd))

/* The application's dispatch procedure: one received record's bytes (valid
 * until the procedure returns), their length, and the context given to
 * SimBus_CallDispatch. */
typedef void (*DispatchProc)(void* record, uint32_t length, void* context);

/* Every received record begins with this header (little-endian). */
typedef struct SimBusRecordHeader {
  uint32_t size;
  uint32_t version;
  uint32_t kind;
} SimBusRecordHeader;

#define SIMBUS_RECORD_EXCEPTION 1u
#define SIMBUS_RECORD_EVENT 4u

/* A record of kind SIMBUS_RECORD_EVENT: a client event of a notification
 * group was raised with a value. */
typedef struct SimBusEventRecord {
  SimBusRecordHeader header;
  uint32_t groupId;
  uint32_t eventId;
  int32_t data;
} SimBusEventRecord;

#ifdef __cplusplus
static_assert(sizeof(SimBusRecordHeader) == 12, "wire layout");
static_assert(sizeof(SimBusEventRecord) == 24, "wire layout");
#else
_Static_assert(sizeof(SimBusRecordHeader) == 12, "wire layout");
_Static_assert(sizeof(SimBusEventRecord) == 24, "wire layout");
#endif

/* configIndex selects the section of SimBus.cfg: 0 "SimBus", N "SimBus.N"
 * (which must exist), 0xFFFFFFFF none (the defaults). */
SimBusResult SimBus_Open(SimBusHandle* handle, const char* name, void* window, uint32_t windowMessage,
                         void* event, uint32_t configIndex);
SimBusResult SimBus_MapClientEventToSimEvent(SimBusHandle handle, uint32_t clientEventId,
                                             const char* simEventName);
SimBusResult SimBus_AddClientEventToNotificationGroup(SimBusHandle handle, uint32_t groupId,
                                                      uint32_t clientEventId, int32_t maskable);
SimBusResult SimBus_SetNotificationGroupPriority(SimBusHandle handle, uint32_t groupId, uint32_t priority);
/* Hands every record queued so far to the procedure, oldest first, on the
 * calling thread. */
SimBusResult SimBus_CallDispatch(SimBusHandle handle, DispatchProc procedure, void* context);
/* Ends the connection; the handle is not valid afterwards. */
SimBusResult SimBus_Close(SimBusHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* SIMBUS_H */
