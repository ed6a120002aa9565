#include "common/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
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

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    bool started = false;
    pid_t child = -1;
    // Every descriptor of ours is opened close-on-exec, so the child gets
    // only the output file on 1 and the inherited 0 and 2.
    if (posix_spawn_file_actions_adddup2(&actions, static_cast<int>(output), STDOUT_FILENO) == 0) {
        started = posix_spawn(&child, path, &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (!started)
        return false;

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}
