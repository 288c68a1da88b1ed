#pragma once
// The two steps of the peer's user on Windows, open to the unit tests: the process that owns a TCP
// connection, and whether a process runs as this process's user.
#include <winsock2.h>
#include <windows.h>

#include "common/error.h"

namespace platform {

// The process that owns the IPv4 TCP connection whose local end is `own` and whose remote end is
// `peer` (the connection table with owner process ids, connected rows only).
native::Result<DWORD> tcpOwnerProcess(const sockaddr_in& own, const sockaddr_in& peer);

// True when the process's token user is this process's token user, false when it is another; an error
// when the process cannot be opened for a limited query or its token cannot be read.
native::Result<bool> processIsOwnUser(DWORD pid);

}  // namespace platform
