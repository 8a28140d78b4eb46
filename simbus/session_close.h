// The close sequence of a connection, used by SimBus_Close and, for every
// attempt that failed, by the open.
#pragma once

namespace simbus {

class ClientConnection;

// 1 for a null connection, else 0. The connection must not be used again.
int CloseConnection(ClientConnection* connection);

}  // namespace simbus
