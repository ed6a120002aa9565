#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fail_reason.h"

/// A stream socket: a descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

/// Milliseconds on a clock that never steps back, for deadlines.
uint64_t socket_clock_ms();

/// Connects to the Unix socket at `path` by `deadline` (socket_clock_ms).
/// A socket in a folder that others may write in is not used: anyone could
/// have put it there. Windows has none: kNoSocket, with `why`.
SocketHandle socket_connect_local(const char* path, uint64_t deadline, FailReason* why);

/// Connects to 127.0.0.1 at `port` by `deadline`; no name is resolved.
SocketHandle socket_connect_loopback(unsigned port, uint64_t deadline, FailReason* why);

/// Sends all `length` bytes by `deadline`; false, with `why`, when the peer
/// goes away or the time runs out.
bool socket_send_all(SocketHandle socket, const char* data, size_t length, uint64_t deadline, FailReason* why);

/// Receives what has come, up to `capacity` bytes, waiting until `deadline`
/// for the first: the count, 0 when the peer closed, -1 (with `why`) on a
/// failure or when the time ran out.
long socket_receive(SocketHandle socket, char* buffer, size_t capacity, uint64_t deadline, FailReason* why);

void socket_close(SocketHandle socket);
