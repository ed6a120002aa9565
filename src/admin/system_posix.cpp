/*
 * Gives the admin commands what they need of the system: who owns the spool and how to become that
 * user, questions about files and folders, dates, the mailer's path, scratch files, captured error
 * output and the system log. Failures come back as an empty value, false or an exit code, often
 * with the reason in `why`. become_spool_owner changes the whole process and for good, so anything
 * that needs root has to come before it.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "admin/admin.h"

// Follows a link, so the facts are those of the directory it leads to. On failure `exists` stays
// unset and `error` has the reason.
SpoolFacts spool_facts(const std::string& spool) {
    SpoolFacts facts;
    struct stat info;
    if (stat(spool.c_str(), &info) != 0) {
        facts.error = std::strerror(errno);
        return facts;
    }
    facts.exists = true;
    facts.is_directory = S_ISDIR(info.st_mode);
    facts.owner = info.st_uid;
    facts.group = info.st_gid;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    facts.mode = info.st_mode & 07777;
    const passwd* user = getpwuid(info.st_uid);
    facts.owner_name = user ? user->pw_name : std::to_string(info.st_uid);
    return facts;
}

int become_spool_owner(const std::string& spool, std::string* why) {
    SpoolFacts facts = spool_facts(spool);
    // Another user's files here would be refused by the gateway, and the
    // gateway's are unreadable to another user: only the owner or root.
    if (geteuid() != 0) {
        // A spool that does not exist passes here: there is no owner to compare with.
        if (!facts.exists || facts.owner == geteuid())
            return kExitOk;
        *why =
            "the spool " + spool + " belongs to " + facts.owner_name + ": run this as root or as " + facts.owner_name;
        return kExitNoPerm;
    }
    if (!facts.exists) {
        *why = "cannot examine the spool " + spool + ": " + facts.error;
        return kExitNoInput;
    }
    if (!facts.is_directory) {
        *why = "the spool " + spool + " is not a directory";
        return kExitNoInput;
    }
    if (facts.owner == 0) {
        *why = "the spool " + spool + " belongs to root; it must belong to the web server's user";
        return kExitNoPerm;
    }
    // Mode 0775 & 022 leaves 020, the group's write bit, and is refused; 0755 leaves 0 and passes.
    if (facts.mode & 022) {
        *why = "the spool " + spool + " is writable by group or others";
        return kExitNoPerm;
    }
    const passwd* user = getpwuid(facts.owner);
    // An owner without a passwd entry gets the spool's own group.
    gid_t group = user ? user->pw_gid : facts.group;
    // The order matters: setgroups and setgid need root's rights, which setuid gives away, so the
    // user comes last. Without setgroups, root's supplementary groups would remain.
    if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(facts.owner) != 0) {
        *why = "cannot become the spool's owner " + facts.owner_name + ": " + std::strerror(errno);
        return kExitOsErr;
    }
    // Nothing of root may be left: a process that could take it back could
    // also make files the web server cannot use.
    if (setuid(0) == 0 || geteuid() != facts.owner) {
        *why = "root's rights were not given up";
        return kExitOsErr;
    }
    return kExitOk;
}

// Appends to `names` and then sorts the whole vector, with whatever the caller already had in it.
bool folder_names(const std::string& dir, std::vector<std::string>* names, std::string* why) {
    DIR* handle = opendir(dir.c_str());
    if (!handle) {
        *why = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    closedir(handle);
    std::sort(names->begin(), names->end());
    return true;
}

// lstat does not follow links, so a link to a regular file gives false. `size` may be null and is
// left alone on false.
bool is_regular_file(const std::string& path, unsigned long long* size) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (size)
        *size = static_cast<unsigned long long>(info.st_size);
    return true;
}

bool is_directory(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Local time without an offset, unlike the state file's times; "" when the file cannot be
// examined.
std::string file_time(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return "";
    struct tm local;
    if (!localtime_r(&info.st_mtime, &local))
        return "";
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string local_date(int days_back) {
    time_t now = time(nullptr) - static_cast<time_t>(days_back) * 86400;
    struct tm local;
    char text[16];
    if (!localtime_r(&now, &local) || strftime(text, sizeof text, "%Y-%m-%d", &local) == 0)
        return "";
    return text;
}

bool readable(const std::string& path, std::string* why) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// Looks beside the CGI first, where a link named blat does not count, then along PATH, where links
// are followed. When none is found the result is "" and `in_cgi_dir` false.
std::string find_mailer(const std::string& cgi_dir, bool* in_cgi_dir) {
    *in_cgi_dir = true;
    std::string here = cgi_dir + "/blat";
    if (access(here.c_str(), X_OK) == 0 && is_regular_file(here))
        return here;
    *in_cgi_dir = false;
    const char* path = getenv("PATH");
    std::string search = path ? path : "";
    size_t start = 0;
    // The `<=` lets the empty entry after a trailing colon be tried: in "/usr/bin:" the second
    // start is 9, the size itself. An empty entry means the current directory.
    while (start <= search.size()) {
        size_t colon = search.find(':', start);
        std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/blat";
        struct stat info;
        if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return candidate;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

std::string absolute_path(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return path;
    char here[4096];
    if (!getcwd(here, sizeof here))
        return path;
    return std::string(here) + "/" + path;
}

bool change_dir(const std::string& dir) {
    return chdir(dir.c_str()) == 0;
}

std::string make_temp_file(const std::string& dir, const std::string& text, std::string* why) {
    std::string name = dir + "/tovanel-admin-test-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable copy with its own
    // terminator.
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    int fd = mkstemp(path.data());
    if (fd < 0) {
        *why = "cannot make a file in " + dir + ": " + std::strerror(errno);
        return "";
    }
    // A short write counts as a failure, and the file is then removed. On success it stays, for
    // the caller to remove.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        unlink(path.data());
        *why = "cannot write a file in " + dir;
        return "";
    }
    return path.data();
}

FileHandle scratch_file(const std::string& dir, std::string* why) {
    std::string name = dir + "/tovanel-admin-output-XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot make a file in " + dir + ": " + std::strerror(errno);
        return kNoFile;
    }
    // With its name gone, the file lives until its last descriptor is closed, so nothing is left
    // behind even if the process dies.
    unlink(path.data());
    return fd;
}

// Closes the handle, so it can be called once for each file. It rewinds first, since writing
// leaves the offset at the end.
std::string scratch_text(FileHandle file) {
    int fd = static_cast<int>(file);
    std::string text;
    char buffer[4096];
    ssize_t got;
    if (lseek(fd, 0, SEEK_SET) == 0)
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

std::string capture_standard_error(void (*run)(void* context), void* context) {
    // Text buffered earlier must reach the real standard error, not the capture.
    fflush(stderr);
    FILE* capture = tmpfile();
    int saved = dup(STDERR_FILENO);
    if (!capture || saved < 0 || dup2(fileno(capture), STDERR_FILENO) < 0) {
        if (capture)
            fclose(capture);
        if (saved >= 0)
            close(saved);
        // Without a capture `run` is still called, once, and its errors go where they normally
        // would.
        run(context);
        return "";
    }
    run(context);
    // Flushed before the descriptor is put back, or the last of the text would miss the capture.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    rewind(capture);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, capture)) > 0)
        text.append(buffer, got);
    fclose(capture);
    return text;
}

void system_log(const std::string& line) {
    openlog("tovanel-admin", LOG_PID, LOG_USER);
    // The line goes in as an argument, so a % in it is not read as a format.
    syslog(LOG_NOTICE, "%s", line.c_str());
    closelog();
}
