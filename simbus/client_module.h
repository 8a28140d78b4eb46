// Module load and unload of the SimBus client: called from the hosting DLL's
// DllMain on process attach and detach (and by test programs around their
// tests). Attach creates ClientLock and the connection list's lock; Detach
// deletes them, unless a connection or channel is still alive and may use
// them as it goes.
#pragma once

void SimBusClientAttach();
void SimBusClientDetach();
