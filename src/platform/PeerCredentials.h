#pragma once

#include <QtGlobal>

#include <optional>

namespace platform {

// The effective user id of the process at the other end of a connected local socket, read from
// the kernel (SO_PEERCRED on Linux, getpeereid on macOS). Empty when the system cannot tell.
std::optional<uint> localPeerUserId(qintptr socketDescriptor);

// The effective user id of this process.
uint currentUserId();

} // namespace platform
