/*
 * Reads a password from the first line of a file, after checking the opened file's type, owner and
 * read permissions. Each path past the open closes the descriptor, and `secret` is left non-empty
 * only on success.
 */
#include "blat/secret_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t kMaxSecretFile = 4096;

}  // namespace

bool read_secret_file(const std::string& path, std::string* secret, std::string* err) {
    secret->clear();
    // O_CLOEXEC keeps the descriptor out of programs executed later; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *err = "Password file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Judge the file that was opened, not whatever the path names a moment later.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *err = "Password file " + path + ": not a regular file";
        close(fd);
        return false;
    }
    if (info.st_uid != geteuid()) {
        *err = "Password file " + path + ": belongs to another user";
        close(fd);
        return false;
    }
    if (info.st_mode & (S_IRGRP | S_IROTH)) {
        *err = "Password file " + path + ": readable by group or others (chmod 600 it)";
        close(fd);
        return false;
    }
    // The extra byte tells a full line from one too long: 4096 bytes and a line end pass, 4097
    // bytes without one are refused.
    char buffer[kMaxSecretFile + 1];
    size_t length = 0;
    ssize_t got;
    while (length < sizeof buffer && (got = read(fd, buffer + length, sizeof buffer - length)) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *err = "Password file " + path + ": " + std::strerror(errno);
            // Closed after the message is built, since close may change errno.
            close(fd);
            return false;
        }
        length += static_cast<size_t>(got);
    }
    close(fd);
    size_t end = 0;
    while (end < length && buffer[end] != '\n' && buffer[end] != '\r')
        ++end;
    bool too_long = end > kMaxSecretFile;
    if (!too_long)
        secret->assign(buffer, end);
    // Leave no copy of the password on the stack.
    volatile char* wipe = buffer;
    // Volatile writes must be carried out, though the buffer is not read again.
    for (size_t i = 0; i < length; ++i)
        wipe[i] = 0;
    if (too_long) {
        *err = "Password file " + path + ": first line too long";
        return false;
    }
    if (secret->empty()) {
        *err = "Password file " + path + ": empty";
        return false;
    }
    return true;
}
