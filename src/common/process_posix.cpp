#include "common/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.h"

extern char** environ;

static bool is_executable_file(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

// The working directory first: that is where the webmaster puts the mailer
// beside the gateway.
static bool find_program(const char* program, char* path, size_t capacity) {
    if (static_cast<size_t>(snprintf(path, capacity, "./%s", program)) < capacity && is_executable_file(path))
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
        if (static_cast<size_t>(snprintf(path, capacity, "%s/%s", base, program)) < capacity &&
            is_executable_file(path))
            return true;
        if (!colon)
            return false;
        dir = colon + 1;
    }
}

bool process_run(const char* program, const char* const* argv, FileHandle output, int* exit_status) {
    char path[4096];
    if (!find_program(program, path, sizeof path))
        return false;

    // vfork, not posix_spawn: posix_spawn's child resets every signal's
    // action, a hundred system calls before its exec, where the gateway has
    // no handler to reset. The child shares our memory until its exec and
    // does nothing but move the output into place and exec; it leaves the
    // exec's error behind for us when the exec fails.
    volatile int exec_error = 0;
    pid_t child = vfork();
    if (child == 0) {
        // Every descriptor of ours is opened close-on-exec, so the child gets
        // only the output file on 1 and the inherited 0 and 2. An output that
        // is already 1 only loses its close-on-exec flag.
        int fd = static_cast<int>(output);
        if (fd == STDOUT_FILENO ? fcntl(fd, F_SETFD, 0) >= 0 : dup2(fd, STDOUT_FILENO) >= 0)
            execve(path, const_cast<char* const*>(argv), environ);
        exec_error = errno;
        _exit(127);
    }
    if (child < 0)
        return false;

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    if (exec_error != 0)
        return false;
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}
