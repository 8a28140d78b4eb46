// The overlapped socket operations' steps the reactor shares with the calls
// that start them.
#pragma once

#include "simbus/os/posix/socket_table.h"

namespace simbus::os::posix {

// Under the record's lock: tries the pending read (write) again; true when
// it finished, with its completion filled in and the operation no longer
// pending.
bool TryPendingRead(SocketRecord& record, Completion& completion);
bool TryPendingWrite(SocketRecord& record, Completion& completion);
// Under the record's lock: every pending operation ends as cancelled.
std::vector<Completion> CancelPending(SocketRecord& record);

}  // namespace simbus::os::posix
