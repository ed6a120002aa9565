#include "common/files.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char kPathSeparator = '/';
const char kDefaultTempDir[] = "/tmp";

// Visitors' words live in these files: owner only.
static const mode_t kPrivateMode = 0600;

CreateResult file_create_new(const char* path, FileHandle* out) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    if (fd < 0) {
        *out = kNoFile;
        return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
    }
    *out = fd;
    return CreateResult::Created;
}

FileHandle file_create_or_empty(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    return fd < 0 ? kNoFile : fd;
}

bool file_exists(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0;
}

FileHandle file_open_read(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? kNoFile : fd;
}

long file_read(FileHandle file, char* buffer, size_t size) {
    for (;;) {
        ssize_t n = read(static_cast<int>(file), buffer, size);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR)
            return -1;
    }
}

bool file_write(FileHandle file, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(static_cast<int>(file), data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool file_close(FileHandle file) {
    return close(static_cast<int>(file)) == 0;
}

bool file_remove(const char* path) {
    return unlink(path) == 0;
}

FileHandle standard_input() {
    return STDIN_FILENO;
}

FileHandle standard_output() {
    return STDOUT_FILENO;
}

void standard_streams_prepare() {
    // A browser that hangs up must not cost the record or the hand-off.
    signal(SIGPIPE, SIG_IGN);
    // A web server that ignores SIGCHLD would leave us unable to learn how
    // the mailer ended.
    signal(SIGCHLD, SIG_DFL);
}
