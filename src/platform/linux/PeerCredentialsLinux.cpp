/*
 * Reports the user id at the other end of a local socket, taken from the kernel's SO_PEERCRED
 * credentials, and the process's own effective user id to compare it with.
 */
#include "platform/PeerCredentials.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

std::optional<uint> localPeerUserId(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return std::nullopt;
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return std::nullopt;
    return uint(credentials.uid);
}

uint currentUserId()
{
    return uint(geteuid());
}

} // namespace platform
