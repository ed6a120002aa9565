#include "common/socket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// The test comes before the subtraction because unsigned values would wrap: with now 1500 and
// deadline 1200 the result is 0, which makes poll look once without waiting.
int remaining_ms(uint64_t deadline) {
    uint64_t now = socket_clock_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out
// or poll failed.
bool wait_for(int fd, short events, uint64_t deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        // The time left is worked out again each round, so a signal that interrupts poll doesn't
        // restart the full wait.
        int n = poll(&p, 1, remaining_ms(deadline));
        // An error or hang-up also counts as ready; the caller's next call on the descriptor tells
        // which it was.
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

int open_stream(int family) {
    // Setting both flags in the same call leaves no moment in which another thread's fork and exec
    // could pass the descriptor on.
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

SocketHandle finish_connect(int fd, const struct sockaddr* address, socklen_t length, uint64_t deadline,
                            const char* shown, FailReason* why) {
    if (connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            // errno is used before close, which may change it.
            fail_reason_set(why, "cannot connect to", shown, errno);
            close(fd);
            return kNoSocket;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (!wait_for(fd, POLLOUT, deadline)) {
            fail_reason_detail(why, "cannot connect to", shown, "no answer in time");
            close(fd);
            return kNoSocket;
        }
        // Writable means only that the attempt has ended. SO_ERROR holds how: 0 when connected,
        // otherwise an error such as ECONNREFUSED.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            fail_reason_set(why, "cannot connect to", shown, error);
            close(fd);
            return kNoSocket;
        }
    }
    return fd;
}

}  // namespace

uint64_t socket_clock_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

SocketHandle socket_connect_local(const char* path, uint64_t deadline, FailReason* why) {
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    size_t length = std::strlen(path);
    // A path as long as sun_path would leave no room for its final zero. The same bound makes the
    // copy into `folder` fit.
    if (length >= sizeof address.sun_path) {
        fail_reason_detail(why, "cannot connect to", path, "the path is too long for a socket");
        return kNoSocket;
    }
    char folder[sizeof address.sun_path];
    std::memcpy(folder, path, length + 1);
    char* slash = std::strrchr(folder, '/');
    // "/run/app.sock" gives "/run", "/app.sock" keeps its slash and gives "/", and a bare
    // "app.sock" gives ".".
    if (slash == folder)
        slash[1] = '\0';
    else if (slash)
        *slash = '\0';
    else
        std::strcpy(folder, ".");
    struct stat info;
    if (stat(folder, &info) != 0) {
        fail_reason_set(why, "cannot examine", folder, errno);
        return kNoSocket;
    }
    // The sticky bit makes no exception: a folder of mode 1777, as /tmp usually has, is refused
    // too.
    if (info.st_mode & S_IWOTH) {
        fail_reason_detail(why, "refused", path, "its folder is writable by others");
        return kNoSocket;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length + 1);
    int fd = open_stream(AF_UNIX);
    if (fd < 0) {
        fail_reason_set(why, "cannot connect to", path, errno);
        return kNoSocket;
    }
    return finish_connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address, deadline, path, why);
}

SocketHandle socket_connect_loopback(unsigned port, uint64_t deadline, FailReason* why) {
    char shown[32];
    std::strcpy(shown, "127.0.0.1:");
    size_t at = std::strlen(shown);
    char digits[8];
    size_t count = 0;
    // Digits come out last first: 8025 is stored as 5, 2, 0, 8 and copied back in reverse. The
    // count test lets port 0 still give one digit.
    for (unsigned rest = port; count == 0 || rest > 0; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    while (count > 0)
        shown[at++] = digits[--count];
    shown[at] = '\0';
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = open_stream(AF_INET);
    if (fd < 0) {
        fail_reason_set(why, "cannot connect to", shown, errno);
        return kNoSocket;
    }
    return finish_connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address, deadline, shown, why);
}

bool socket_send_all(SocketHandle socket, const char* data, size_t length, uint64_t deadline, FailReason* why) {
    int fd = static_cast<int>(socket);
    while (length > 0) {
        // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends
        // the process; with it, send fails with EPIPE.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            fail_reason_set(why, "cannot send on", "the connection", errno);
            return false;
        }
        // Reached when the send buffer is full. After a false return, part of the data may already
        // have been sent.
        if (!wait_for(fd, POLLOUT, deadline)) {
            fail_reason_detail(why, "cannot send on", "the connection", "no room in time");
            return false;
        }
    }
    return true;
}

long socket_receive(SocketHandle socket, char* buffer, size_t capacity, uint64_t deadline, FailReason* why) {
    int fd = static_cast<int>(socket);
    for (;;) {
        // Tried before any wait, so bytes that have already come are returned even when the
        // deadline has passed.
        ssize_t n = recv(fd, buffer, capacity, 0);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fail_reason_set(why, "cannot receive on", "the connection", errno);
            return -1;
        }
        if (!wait_for(fd, POLLIN, deadline)) {
            fail_reason_detail(why, "cannot receive on", "the connection", "no answer in time");
            return -1;
        }
    }
}

void socket_close(SocketHandle socket) {
    close(static_cast<int>(socket));
}
