/*
 * Fills a buffer from getrandom, resuming after short or interrupted calls, and hands the unfilled
 * rest to /dev/urandom when the kernel lacks that call.
 */
#include "common/random.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

// getrandom needs no file, so it works in a chroot without /dev; a kernel
// older than it leaves /dev/urandom.
static bool read_urandom(unsigned char* out, size_t count) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file stops the loop as an error does; done then stays below count, so the result
        // is false.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == count;
}

bool random_bytes(void* out, size_t count) {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < count) {
        // Flags 0 waits until the kernel's pool is seeded. A signal can cut a large request short:
        // 256 of 1000 bytes leaves 744.
        ssize_t n = getrandom(bytes + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOSYS)
                return read_urandom(bytes + done, count - done);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
