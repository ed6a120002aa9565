#include "admin/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_lock.h"
#include "record/state_file.h"

namespace {

// The gateway waits kStateLockWaitMs for the lock; this rewrite waits
// longer, since it runs rarely and must not give up on a busy spool.
const int kRewriteLockWaitMs = 5000;
const char kNewStateName[] = "tovanel.state.new";

std::string system_words(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

bool read_all(int fd, std::string* out) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        out->append(buffer, static_cast<size_t>(got));
    }
}

// What was appended from `offset` on.
bool read_from(int fd, size_t offset, std::string* out) {
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    return read_all(fd, out);
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// The message file that a state line names: its second field.
std::string line_file(const std::string& line) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos)
        return "";
    size_t end = line.find('\t', tab + 1);
    return line.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1);
}

}  // namespace

Spool::~Spool() {
    if (fd_ >= 0)
        close(fd_);
}

bool Spool::open(const std::string& path, std::string* why) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        *why = system_words("cannot open the spool " + path, errno);
        return false;
    }
    struct stat info;
    if (fstat(fd_, &info) != 0) {
        *why = system_words("cannot examine the spool " + path, errno);
        return false;
    }
    if (info.st_mode & 022) {
        *why = "the spool " + path + " is writable by group or others: nothing is removed there";
        return false;
    }
    return true;
}

bool Spool::entries(std::vector<Entry>* out, std::string* why) const {
    int copy = dup(fd_);
    DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
    if (!dir) {
        if (copy >= 0)
            close(copy);
        *why = system_words("cannot read the spool " + path_, errno);
        return false;
    }
    rewinddir(dir);
    while (const dirent* found = readdir(dir)) {
        Entry entry;
        entry.name = found->d_name;
        if (entry.name == "." || entry.name == "..")
            continue;
        struct stat info;
        if (fstatat(fd_, found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entry.regular = S_ISREG(info.st_mode);
        entry.directory = S_ISDIR(info.st_mode);
        entry.changed = info.st_mtime;
        out->push_back(entry);
    }
    closedir(dir);
    std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

bool Spool::remove_name(const std::string& name, std::string* why) const {
    if (unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    *why = system_words("cannot remove " + path_ + "/" + name, errno);
    return false;
}

bool Spool::remove_folder(const std::string& name, std::string* why) const {
    int folder = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        if (errno == ENOENT)
            return true;
        // A link, or anything else that is no folder: the name alone goes.
        if (errno == ELOOP || errno == ENOTDIR)
            return remove_name(name, why);
        *why = system_words("cannot open " + path_ + "/" + name, errno);
        return false;
    }
    DIR* dir = fdopendir(folder);
    if (!dir) {
        close(folder);
        *why = system_words("cannot read " + path_ + "/" + name, errno);
        return false;
    }
    bool removed = true;
    while (const dirent* found = readdir(dir)) {
        std::string inner = found->d_name;
        if (inner == "." || inner == "..")
            continue;
        if (unlinkat(dirfd(dir), found->d_name, 0) != 0) {
            *why = system_words("cannot remove " + path_ + "/" + name + "/" + inner, errno);
            removed = false;
        }
    }
    closedir(dir);
    if (removed && unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        *why = system_words("cannot remove " + path_ + "/" + name, errno);
        removed = false;
    }
    return removed;
}

// The state file, open and locked; -1 when there is none. Another rewrite
// may have renamed a new file over the one opened before its lock came:
// then the one named now is opened.
// The lines of `text` to keep: not those of a message file in `drop`, nor,
// with `present`, of one that is not among its names.
std::string Spool::kept_lines(const std::string& text, const std::set<std::string>& drop,
                              const std::set<std::string>* present, size_t* dropped) {
    std::string kept;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string file = line_file(text.substr(start, next - start));
        if (!file.empty() && (drop.count(file) || (present && !present->count(file))))
            ++*dropped;
        else
            kept.append(text, start, next - start);
        start = next;
    }
    return kept;
}

// The gateway waits at most kStateLockWaitMs for the state file's lock, so
// the work is done beside it: the lines there now are read and the new
// file written and synced without the lock; under it, only the lines that
// came meanwhile are added and the new file renamed over the old. Rewrites
// take turns by a lock on the spool itself, which the gateway never takes.
bool Spool::rewrite_state(const std::set<std::string>& drop, size_t* dropped, std::string* why) const {
    *dropped = 0;
    const std::string state_path = path_ + "/" + kStateFileName;
    const std::string new_path = path_ + "/" + kNewStateName;
    if (flock(fd_, LOCK_EX) != 0) {
        *why = system_words("cannot lock the spool " + path_, errno);
        return false;
    }
    int old_file = openat(fd_, kStateFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old_file < 0) {
        bool absent = errno == ENOENT;
        if (!absent)
            *why = system_words("cannot open " + state_path, errno);
        flock(fd_, LOCK_UN);
        return absent;
    }
    struct stat info;
    std::string text;
    bool done = fstat(old_file, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid();
    if (!done)
        *why = state_path + " is not a regular file of the spool's owner with one link";
    else if (!(done = read_all(old_file, &text)))
        *why = system_words("cannot read " + state_path, errno);
    // A line being appended as it was read ends after the last line end.
    size_t whole = done ? text.rfind('\n') + 1 : 0;
    text.resize(whole);
    // Names listed after the lines were read: a file that a line names was
    // made before its line, so one missing from the list is gone.
    std::vector<Entry> names;
    std::set<std::string> present;
    if (done && (done = entries(&names, why)))
        for (const Entry& entry : names)
            present.insert(entry.name);
    std::string kept = done ? kept_lines(text, drop, &present, dropped) : "";
    int new_file = -1;
    if (done && *dropped > 0) {
        // A new file left by a rewrite that was ended midway is ours to replace.
        unlinkat(fd_, kNewStateName, 0);
        new_file = openat(fd_, kNewStateName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        done = new_file >= 0 && write_all(new_file, kept) && fsync(new_file) == 0;
        if (!done)
            *why = system_words("cannot write " + new_path, errno);
    }
    if (done && new_file >= 0) {
        if (!file_lock_exclusive(old_file, kRewriteLockWaitMs)) {
            *why = state_path + " not locked within 5 s";
            done = false;
        } else {
            std::string since;
            done = read_from(old_file, whole, &since);
            if (!done)
                *why = system_words("cannot read " + state_path, errno);
            std::string added = done ? kept_lines(since, drop, nullptr, dropped) : "";
            if (done && !(done = write_all(new_file, added) && fdatasync(new_file) == 0))
                *why = system_words("cannot write " + new_path, errno);
            if (done && renameat(fd_, kNewStateName, fd_, kStateFileName) != 0) {
                *why = system_words("cannot rename " + new_path, errno);
                done = false;
            }
            file_unlock(old_file);
        }
    }
    if (new_file >= 0) {
        close(new_file);
        if (!done)
            unlinkat(fd_, kNewStateName, 0);
    }
    if (!done)
        *dropped = 0;
    close(old_file);
    flock(fd_, LOCK_UN);
    return done;
}
