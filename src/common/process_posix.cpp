#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.h"
#include "common/strings.h"

extern char** environ;

void child_status_prepare() {
    signal(SIGCHLD, SIG_DFL);
}

static bool is_executable_file(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

// The working directory first: that is where the webmaster puts the mailer
// beside the gateway.
static bool find_program(const char* program, char* path, size_t capacity) {
    if (!TextBuilder(path, capacity).add("./").add(program).cut() && is_executable_file(path))
        return true;
    static char search[32768];
    long length = env_get("PATH", search, sizeof search);
    if (length < 0 || static_cast<size_t>(length) >= sizeof search)
        return false;
    for (char* dir = search;;) {
        char* colon = std::strchr(dir, ':');
        if (colon)
            *colon = '\0';
        const char* base = *dir ? dir : ".";
        if (!TextBuilder(path, capacity).add(base).add('/').add(program).cut() && is_executable_file(path))
            return true;
        if (!colon)
            return false;
        dir = colon + 1;
    }
}

static bool passed_to_child(const char* entry) {
    // Most of a web server's variables start otherwise: HTTP_, SERVER_, ...
    if (entry[0] != 'P' && entry[0] != 'T' && entry[0] != 'L')
        return false;
    static const char* const kNames[] = {"PATH=", "TZ=", "LANG=", "TOVANEL_SETTINGS="};
    for (const char* name : kNames) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return true;
    }
    return std::strncmp(entry, "LC_", 3) == 0 && std::strchr(entry, '=') != nullptr;
}

// Pointers into our own environment, which lives until we exit.
static char* const* child_environment() {
    static char* kept[64];
    size_t count = 0;
    for (char** entry = environ; entry && *entry && count + 1 < sizeof kept / sizeof kept[0]; ++entry) {
        if (passed_to_child(*entry))
            kept[count++] = *entry;
    }
    kept[count] = nullptr;
    return kept;
}

// A descriptor that already is the target only loses its close-on-exec flag.
static bool move_to(int fd, int target) {
    return fd == target ? fcntl(fd, F_SETFD, 0) >= 0 : dup2(fd, target) >= 0;
}

bool process_run(const char* program, const char* const* argv, FileHandle output, ProcessEnd* end, FailReason* why) {
    char path[4096];
    if (!find_program(program, path, sizeof path)) {
        fail_reason_detail(why, "cannot run", program, "not found in the working directory or on PATH");
        return false;
    }
    char* const* environment = child_environment();

    // vfork, not posix_spawn: posix_spawn's child resets every signal's
    // action, a hundred system calls before its exec, where the gateway has
    // no handler to reset. The child shares our memory until its exec and
    // does nothing but move its input and output into place and exec; it
    // leaves the exec's error behind for us when the exec fails.
    volatile int exec_error = 0;
    volatile bool input_failed = false;
    pid_t child = vfork();
    if (child == 0) {
        // The request's body is ours; the mailer reads its message from a
        // file. Every descriptor is opened close-on-exec, so the child keeps
        // only the null device on 0, the output file on 1 and the inherited 2.
        int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        input_failed = null_input < 0;
        if (!input_failed && move_to(static_cast<int>(output), STDOUT_FILENO) && move_to(null_input, STDIN_FILENO))
            execve(path, const_cast<char* const*>(argv), environment);
        exec_error = errno;
        _exit(127);
    }
    int fork_error = errno;
    if (child < 0) {
        fail_reason_set(why, "cannot start", path, fork_error);
        return false;
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fail_reason_set(why, "cannot wait for", path, errno);
            return false;
        }
    }
    if (input_failed) {
        fail_reason_set(why, "cannot open", "/dev/null", exec_error);
        return false;
    }
    if (exec_error != 0) {
        fail_reason_set(why, "cannot start", path, exec_error);
        return false;
    }
    end->exited = WIFEXITED(status);
    end->code = end->exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    return true;
}
