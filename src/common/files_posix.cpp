#include "common/files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

const char kPathSeparator = '/';
const char kDefaultTempDir[] = "/tmp";

// Visitors' words live in these files: owner only.
static const mode_t kPrivateMode = 0600;
static const int kReopenAttempts = 4;

void fail_reason_set(FailReason* why, const char* what, const char* path, int code) {
    if (why)
        snprintf(why->text, sizeof why->text, "%s %s: %s", what, path, std::strerror(code));
}

CreateResult file_create_new(const char* path, FileHandle* out, FailReason* why) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    if (fd < 0) {
        int code = errno;
        *out = kNoFile;
        if (code == EEXIST)
            return CreateResult::Exists;
        fail_reason_set(why, "cannot create", path, code);
        return CreateResult::Failed;
    }
    *out = fd;
    return CreateResult::Created;
}

// A file that is already there is opened without following a link or
// blocking on a FIFO, then checked by its descriptor, so that nothing can be
// swapped in between the check and the use.
FileHandle file_open_private(const char* path, bool empty, FailReason* why, const char* shown) {
    const char* named = shown ? shown : path;
    // A file with no link left was removed, or replaced by a rename
    // (tovanel-admin's rewrite of the state file), between the open and the
    // check: the name is opened again.
    for (int attempt = 0;; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST) {
            fail_reason_set(why, "cannot create", named, errno);
            return kNoFile;
        }
        fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fail_reason_set(why, "cannot open", named, errno);
            return kNoFile;
        }
        struct stat info;
        bool examined = fstat(fd, &info) == 0;
        if (examined && S_ISREG(info.st_mode) && info.st_nlink == 0 && attempt < kReopenAttempts) {
            close(fd);
            continue;
        }
        const char* refusal = nullptr;
        if (!examined)
            refusal = "cannot be examined";
        else if (!S_ISREG(info.st_mode))
            refusal = "is not a regular file";
        else if (info.st_nlink == 0)
            refusal = "was replaced again and again as it was opened";
        else if (info.st_nlink != 1)
            refusal = "has more than one link";
        else if (info.st_uid != geteuid())
            refusal = "belongs to another user";
        if (!refusal && empty && ftruncate(fd, 0) != 0) {
            fail_reason_set(why, "cannot empty", named, errno);
            close(fd);
            return kNoFile;
        }
        if (refusal) {
            fail_reason_detail(why, "refused", named, refusal);
            close(fd);
            return kNoFile;
        }
        return fd;
    }
}

bool file_exists(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0;
}

bool file_replaced(FileHandle file, const char* path) {
    struct stat open_file, named;
    if (fstat(static_cast<int>(file), &open_file) != 0 || lstat(path, &named) != 0)
        return true;
    return open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino;
}

FileHandle file_open_regular(const char* path, FailReason* why, const char* shown) {
    const char* named = shown ? shown : path;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail_reason_set(why, "cannot open", named, errno);
        return kNoFile;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        fail_reason_detail(why, "refused", named, "is not a regular file");
        close(fd);
        return kNoFile;
    }
    return fd;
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

bool file_write(FileHandle file, const char* data, size_t size, int* error_code) {
    while (size > 0) {
        ssize_t n = write(static_cast<int>(file), data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error_code)
                *error_code = errno;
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

bool file_resolve(const char* path, char* out, size_t capacity) {
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return false;
    size_t length = std::strlen(resolved);
    bool fits = length < capacity;
    if (fits)
        std::memcpy(out, resolved, length + 1);
    free(resolved);
    return fits;
}

bool dir_create_private(const char* path, FailReason* why) {
    if (mkdir(path, 0700) != 0) {
        fail_reason_set(why, "cannot create", path, errno);
        return false;
    }
    return true;
}

bool dir_remove(const char* path) {
    return rmdir(path) == 0;
}

// Judged by the descriptor of the directory that was opened, so that a
// directory swapped in under the name afterwards is not the one judged.
DirAccess dir_access(const char* dir, FailReason* why) {
    // One stat, on every submission: a link is judged by the directory it
    // names, which is what the files land in, so a spool moved behind a link
    // stays private while one in another user's folder does not.
    struct stat info;
    if (stat(dir, &info) != 0) {
        fail_reason_set(why, "cannot examine", dir, errno);
        return DirAccess::Unknown;
    }
    if (!S_ISDIR(info.st_mode)) {
        fail_reason_format(why, "%s: is not a directory", dir);
        return DirAccess::Unknown;
    }
    const char* refusal = nullptr;
    if (info.st_uid != geteuid())
        refusal = "belongs to another user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "is writable by group or others";
    if (refusal) {
        fail_reason_format(why, "%s: %s", dir, refusal);
        return DirAccess::Shared;
    }
    return DirAccess::Private;
}

bool file_free_space(const char* dir, FreeSpace* out, FailReason* why) {
    struct statvfs info;
    if (statvfs(dir, &info) != 0) {
        fail_reason_set(why, "cannot measure the free space of", dir, errno);
        return false;
    }
    out->bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    out->inodes = static_cast<uint64_t>(info.f_favail);
    out->inodes_known = info.f_files != 0;
    return true;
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
}
