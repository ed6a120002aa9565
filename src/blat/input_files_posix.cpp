#include "blat/input_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blat/plan.h"

namespace {

const size_t kMaxSecretFile = 4096;

std::string failure(const std::string& path, const char* reason) {
    return shown(path) + ": " + reason;
}

// Opens an existing regular file for reading as Postfix's safe_open does:
// without blocking (a FIFO would wait for a writer for ever) and, when
// asked, without following a link; then judges the descriptor, which no
// rename can swap. Returns the descriptor, or -1 with `err` filled.
int open_regular(const std::string& path, Links links, struct stat* info, std::string* err) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    int fd = open(path.c_str(), flags);
    if (fd < 0) {
        int saved = errno;
        *err = failure(path, saved == ELOOP && links == Links::Refuse ? "is a symbolic link" : std::strerror(saved));
        return -1;
    }
    if (fstat(fd, info) != 0) {
        int saved = errno;
        close(fd);
        *err = failure(path, std::strerror(saved));
        return -1;
    }
    if (!S_ISREG(info->st_mode)) {
        close(fd);
        *err = failure(path, "not a regular file");
        return -1;
    }
    return fd;
}

// Reads until the end of the file or until `capacity` bytes are in, the
// interrupted reads retried. Returns the length read, or -1 with errno set.
long read_up_to(int fd, char* buffer, size_t capacity) {
    size_t length = 0;
    while (length < capacity) {
        ssize_t got = read(fd, buffer + length, capacity - length);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        length += static_cast<size_t>(got);
    }
    return static_cast<long>(length);
}

}  // namespace

// Not the settings reader (common/settings_posix.cpp): a password or an
// attachment may grow while it is read, so one byte past the limit is asked
// for, and whether links are followed is the caller's to say.
bool read_regular_file(const std::string& path, size_t max_bytes, Links links, std::string* bytes, std::string* err) {
    bytes->clear();
    struct stat info;
    int fd = open_regular(path, links, &info, err);
    if (fd < 0)
        return false;
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
        close(fd);
        *err = failure(path, too_large.c_str());
        return false;
    }
    // One byte more than allowed tells a file that grew since fstat.
    bytes->resize(static_cast<size_t>(info.st_size) + 1);
    long got = read_up_to(fd, &(*bytes)[0], bytes->size());
    int saved = errno;
    close(fd);
    if (got < 0) {
        bytes->clear();
        *err = failure(path, std::strerror(saved));
        return false;
    }
    if (static_cast<size_t>(got) > static_cast<size_t>(info.st_size)) {
        bytes->clear();
        *err = failure(path, "grew while it was read");
        return false;
    }
    bytes->resize(static_cast<size_t>(got));
    return true;
}

bool read_secret_file(const std::string& path, std::string* secret, std::string* err) {
    secret->clear();
    struct stat info;
    int fd = open_regular(path, Links::Refuse, &info, err);
    if (fd < 0)
        return false;
    const char* refusal = nullptr;
    if (info.st_uid != geteuid())
        refusal = "belongs to another user";
    else if (info.st_mode & (S_IRGRP | S_IROTH))
        refusal = "readable by group or others (chmod 600 it)";
    else if (info.st_mode & (S_IWGRP | S_IWOTH))
        refusal = "writable by group or others (chmod 600 it)";
    if (refusal) {
        close(fd);
        *err = failure(path, refusal);
        return false;
    }
    char buffer[kMaxSecretFile + 1];
    long length = read_up_to(fd, buffer, sizeof buffer);
    int saved = errno;
    close(fd);
    if (length < 0) {
        *err = failure(path, std::strerror(saved));
        return false;
    }
    size_t end = 0;
    while (end < static_cast<size_t>(length) && buffer[end] != '\n' && buffer[end] != '\r')
        ++end;
    bool too_long = end > kMaxSecretFile;
    if (!too_long)
        secret->assign(buffer, end);
    // Leave no copy of the password on the stack.
    volatile char* wipe = buffer;
    for (long i = 0; i < length; ++i)
        wipe[i] = 0;
    if (too_long) {
        *err = failure(path, "first line too long");
        return false;
    }
    if (secret->empty()) {
        *err = failure(path, "empty");
        return false;
    }
    return true;
}
