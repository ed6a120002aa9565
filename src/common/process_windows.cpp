#include "common/process.h"

#include <cstdio>
#include <cstring>

#include <windows.h>

#include "common/command_line.h"
#include "common/env.h"

// The longest command line CreateProcessA accepts, and its terminator.
static const size_t kCommandLineRoom = 32768;

static bool is_plain_file(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

static bool join_path(char* path, size_t capacity, const char* dir, size_t dir_length, const char* file) {
    bool has_separator = dir_length > 0 && (dir[dir_length - 1] == '\\' || dir[dir_length - 1] == '/');
    int length =
        snprintf(path, capacity, "%.*s%s%s", static_cast<int>(dir_length), dir, has_separator ? "" : "\\", file);
    return length > 0 && static_cast<size_t>(length) < capacity;
}

// The working directory first: that is where the webmaster puts the mailer
// beside the gateway. SearchPathA is not used, since it would look in the
// gateway's own and the system's directories before PATH.
static bool find_program(const char* file, char* path, size_t capacity) {
    char dir[MAX_PATH];
    DWORD dir_length = GetCurrentDirectoryA(sizeof dir, dir);
    if (dir_length > 0 && dir_length < sizeof dir && join_path(path, capacity, dir, dir_length, file) &&
        is_plain_file(path))
        return true;

    static char search[32768];
    long length = env_get("PATH", search, sizeof search);
    if (length < 0 || static_cast<size_t>(length) >= sizeof search)
        return false;
    for (const char* entry = search;;) {
        const char* semicolon = std::strchr(entry, ';');
        size_t entry_length = semicolon ? static_cast<size_t>(semicolon - entry) : std::strlen(entry);
        // PATH may quote a directory whose name holds a semicolon or space.
        const char* name = entry;
        size_t name_length = entry_length;
        if (name_length >= 2 && name[0] == '"' && name[name_length - 1] == '"') {
            ++name;
            name_length -= 2;
        }
        if (name_length > 0 && join_path(path, capacity, name, name_length, file) && is_plain_file(path))
            return true;
        if (!semicolon)
            return false;
        entry = semicolon + 1;
    }
}

// Only handles marked inheritable reach the child; ours are all opened
// without that mark, so the child gets these three and nothing else of ours.
static HANDLE inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

static void close_if_open(HANDLE handle) {
    if (handle)
        CloseHandle(handle);
}

// The system's own variables, which a Windows program needs to start and
// find its files; in the order of names that the system keeps a block in.
static const char* const kChildVariables[] = {"ComSpec", "PATH", "PATHEXT",     "SystemDrive", "SystemRoot",
                                              "TEMP",    "TMP",  "USERPROFILE", "windir"};

// "NAME=value" strings one after the other, each ended by a byte 0, and one
// byte 0 more at the end. False when they do not fit.
static bool build_environment(char* block, size_t capacity) {
    size_t used = 0;
    for (const char* name : kChildVariables) {
        char value[4096];
        long length = env_get(name, value, sizeof value);
        if (length < 0 || static_cast<size_t>(length) >= sizeof value)
            continue;
        int written = snprintf(block + used, capacity - used, "%s=%s", name, value);
        if (written < 0 || used + static_cast<size_t>(written) + 2 > capacity)
            return false;
        used += static_cast<size_t>(written) + 1;
    }
    block[used] = '\0';
    if (used == 0)
        block[1] = '\0';
    return true;
}

static HANDLE open_null_input() {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE handle = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void child_status_prepare() {}

bool process_run(const char* program, const char* const* argv, FileHandle output, ProcessEnd* end, FailReason* why) {
    char file[MAX_PATH];
    if (static_cast<size_t>(snprintf(file, sizeof file, "%s.exe", program)) >= sizeof file) {
        fail_reason_detail(why, "cannot run", program, "name too long");
        return false;
    }
    char path[MAX_PATH * 2];
    if (!find_program(file, path, sizeof path)) {
        fail_reason_detail(why, "cannot run", file, "not found in the working directory or on PATH");
        return false;
    }

    // Each value must arrive as one argument, whatever it holds: no shell
    // sees this line, and the child's C runtime splits it by these rules.
    static char command_line[kCommandLineRoom];
    if (!command_line_build(argv, command_line, sizeof command_line)) {
        fail_reason_detail(why, "cannot run", path, "the arguments do not fit one command line");
        return false;
    }
    static char environment[32768];
    if (!build_environment(environment, sizeof environment)) {
        fail_reason_detail(why, "cannot run", path, "the environment does not fit");
        return false;
    }

    HANDLE child_output = inheritable_copy(reinterpret_cast<HANDLE>(output));
    if (!child_output) {
        fail_reason_set(why, "cannot pass the output file to", path, static_cast<int>(GetLastError()));
        return false;
    }
    // The request's body is ours; the mailer reads its message from a file.
    HANDLE child_input = open_null_input();
    HANDLE child_error = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));

    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    startup.hStdError = child_error;
    PROCESS_INFORMATION child;
    // The found path is named as the program, so CreateProcessA does no
    // search of its own in the command line.
    BOOL started =
        CreateProcessA(path, command_line, nullptr, nullptr, TRUE, 0, environment, nullptr, &startup, &child);
    DWORD start_error = GetLastError();
    close_if_open(child_output);
    close_if_open(child_input);
    close_if_open(child_error);
    if (!started) {
        fail_reason_set(why, "cannot start", path, static_cast<int>(start_error));
        return false;
    }

    CloseHandle(child.hThread);
    DWORD code = 1;
    bool ended =
        WaitForSingleObject(child.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(child.hProcess, &code);
    DWORD wait_error = GetLastError();
    CloseHandle(child.hProcess);
    if (!ended) {
        fail_reason_set(why, "cannot wait for", path, static_cast<int>(wait_error));
        return false;
    }
    end->exited = true;
    end->code = static_cast<int>(code);
    return true;
}
