// BlueZ RFCOMM listener (no libbluetooth needed: the few kernel constants are defined here).
#pragma once

#include <string>

namespace tess
{

struct RfcommListenResult
{
    int Fd = -1;        // non-blocking, close-on-exec listening socket; -1 on failure
    int Channel = 0;    // the channel the kernel chose (known only after listen)
    int Error = 0;      // errno of the failing step
    bool NoBluetooth = false; // the kernel has no Bluetooth (EAFNOSUPPORT and the like)
    bool RecordRegistered = false;
};

// One attempt: RFCOMM stream socket, bound to the local adapter on any channel, listening.
RfcommListenResult OpenRfcommListener();
// Accepts one pending terminal: a non-blocking, close-on-exec socket, or -1.
int AcceptRfcomm(int listenFd);

} // namespace tess
