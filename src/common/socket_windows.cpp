#include "common/socket.h"

#include <cstdio>
#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

bool g_started = false;

// Runs WSAStartup until it succeeds once; a failure leaves g_started false, so the next connect
// tries again. The error is the return value itself, as WSAGetLastError can't be relied on before
// Winsock has started.
bool start(FailReason* why) {
    if (g_started)
        return true;
    WSADATA data;
    int code = WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0) {
        fail_reason_set(why, "cannot start", "Windows Sockets", code);
        return false;
    }
    g_started = true;
    return true;
}

SOCKET as_socket(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

long remaining_ms(uint64_t deadline) {
    uint64_t now = socket_clock_ms();
    return now >= deadline ? 0 : static_cast<long>(deadline - now);
}

// Waits until `s` may be written (or read) or the deadline passes; a failed
// connect shows in the exception set.
bool wait_for(SOCKET s, bool write, uint64_t deadline) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    long wait = remaining_ms(deadline);
    // timeval takes seconds and microseconds: 2500 ms becomes 2 and 500000.
    timeval limit = {wait / 1000, (wait % 1000) * 1000};
    int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit);
    // A refused connect makes n positive too, so the exception set must be tested. False therefore
    // means either failure or no time left.
    return n > 0 && !FD_ISSET(s, &failed);
}

}  // namespace

uint64_t socket_clock_ms() {
    // The 64-bit count doesn't wrap after about 49.7 days, as the 32-bit GetTickCount does.
    return GetTickCount64();
}

SocketHandle socket_connect_local(const char* path, uint64_t, FailReason* why) {
    fail_reason_detail(why, "cannot connect to", path, "Unix sockets are not used on Windows");
    return kNoSocket;
}

SocketHandle socket_connect_loopback(unsigned port, uint64_t deadline, FailReason* why) {
    char shown[32];
    snprintf(shown, sizeof shown, "127.0.0.1:%u", port);
    if (!start(why))
        return kNoSocket;
    // The flag keeps child processes from inheriting the socket, which would hold the connection
    // open after it is closed here.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        fail_reason_set(why, "cannot connect to", shown, WSAGetLastError());
        return kNoSocket;
    }
    u_long nonblocking = 1;
    // Must come before connect, which would otherwise block with no regard to the deadline.
    ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int code = WSAGetLastError();
        // Winsock reports a connect still under way with this code, where POSIX uses EINPROGRESS.
        if (code != WSAEWOULDBLOCK) {
            fail_reason_set(why, "cannot connect to", shown, code);
            closesocket(s);
            return kNoSocket;
        }
        if (!wait_for(s, true, deadline)) {
            int error = 0;
            int size = sizeof error;
            // Tells the two causes of a false wait apart: a failed connect leaves its code here,
            // while `error` stays 0 when the time ran out.
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
            if (error != 0)
                fail_reason_set(why, "cannot connect to", shown, error);
            else
                fail_reason_detail(why, "cannot connect to", shown, "no answer in time");
            closesocket(s);
            return kNoSocket;
        }
    }
    return static_cast<SocketHandle>(s);
}

bool socket_send_all(SocketHandle socket, const char* data, size_t length, uint64_t deadline, FailReason* why) {
    SOCKET s = as_socket(socket);
    while (length > 0) {
        // send takes an int length, so large data goes in pieces: 150000 bytes go as 65536, 65536
        // and 18928 when each piece is accepted whole.
        int piece = length > 65536 ? 65536 : static_cast<int>(length);
        int n = send(s, data, piece, 0);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            fail_reason_set(why, "cannot send on", "the connection", code);
            return false;
        }
        if (!wait_for(s, true, deadline)) {
            fail_reason_detail(why, "cannot send on", "the connection", "no room in time");
            return false;
        }
    }
    return true;
}

long socket_receive(SocketHandle socket, char* buffer, size_t capacity, uint64_t deadline, FailReason* why) {
    SOCKET s = as_socket(socket);
    // recv takes an int as well, so one call returns at most 65536 bytes, however large the
    // buffer.
    int room = capacity > 65536 ? 65536 : static_cast<int>(capacity);
    for (;;) {
        int n = recv(s, buffer, room, 0);
        if (n >= 0)
            return n;
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            fail_reason_set(why, "cannot receive on", "the connection", code);
            return -1;
        }
        if (!wait_for(s, false, deadline)) {
            fail_reason_detail(why, "cannot receive on", "the connection", "no answer in time");
            return -1;
        }
    }
}

void socket_close(SocketHandle socket) {
    // A SOCKET is not a C runtime descriptor, so it needs closesocket and not close.
    closesocket(as_socket(socket));
}
