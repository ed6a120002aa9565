#include "common/file_lock.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// flock, not fcntl: an fcntl lock belongs to the process and ends when any
// descriptor of the file in it closes, and two descriptors of one process
// never exclude each other. An flock lock belongs to the open file, as a
// Windows lock belongs to the handle.

static const long kRetryPauseNs = 1000000;

static long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool file_lock_exclusive(FileHandle file, int max_wait_ms) {
    int fd = static_cast<int>(file);
    long long deadline = monotonic_ms() + (max_wait_ms > 0 ? max_wait_ms : 0);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        if (monotonic_ms() >= deadline)
            return false;
        timespec pause = {0, kRetryPauseNs};
        nanosleep(&pause, nullptr);
    }
}

void file_unlock(FileHandle file) {
    flock(static_cast<int>(file), LOCK_UN);
}

long file_read_at(FileHandle file, uint64_t offset, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(static_cast<int>(file), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

bool file_write_at(FileHandle file, uint64_t offset, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(static_cast<int>(file), data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool file_append(FileHandle file, const char* data, size_t size, int* error_code) {
    int fd = static_cast<int>(file);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
        if (error_code)
            *error_code = errno;
        return false;
    }
    ssize_t n;
    do
        n = write(fd, data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0 && error_code)
        *error_code = errno;
    // A short write leaves a piece of a line: the caller reports it, and the
    // reader of the file skips a line that does not end.
    if (n >= 0 && static_cast<size_t>(n) != size && error_code)
        *error_code = ENOSPC;
    return n >= 0 && static_cast<size_t>(n) == size;
}
