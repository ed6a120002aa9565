#include "common/files.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

const char kPathSeparator = '\\';
const char kDefaultTempDir[] = "\\temp";

// Who may read the files is left to the directory's ACL, which the webmaster
// sets for the temporary directory; the handles are never inherited, since
// no security attributes are passed.

static HANDLE as_handle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

static FileHandle as_file(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
}

// Opened with FILE_FLAG_OPEN_REPARSE_POINT, a symbolic link or junction is
// the handle's own file, so its attributes tell it apart from a plain file.
static bool is_plain_file(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

CreateResult file_create_new(const char* path, FileHandle* out) {
    *out = kNoFile;
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateResult::Exists
                                                                           : CreateResult::Failed;
    }
    *out = as_file(handle);
    return CreateResult::Created;
}

// Opened first and emptied only once it is known to be a plain file: emptying
// at open, as CREATE_ALWAYS does, would already have reached through a link.
FileHandle file_create_or_empty(const char* path) {
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return kNoFile;
    if (!is_plain_file(handle) || SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(handle)) {
        CloseHandle(handle);
        return kNoFile;
    }
    return as_file(handle);
}

bool file_exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

FileHandle file_open_read(const char* path) {
    return as_file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
}

long file_read(FileHandle file, char* buffer, size_t size) {
    DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(as_handle(file), buffer, want, &got, nullptr)) {
        // A pipe whose writer has closed it has simply ended.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
}

bool file_write(FileHandle file, const char* data, size_t size) {
    while (size > 0) {
        DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(as_handle(file), data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool file_close(FileHandle file) {
    return CloseHandle(as_handle(file)) != 0;
}

bool file_remove(const char* path) {
    return DeleteFileA(path) != 0;
}

FileHandle standard_input() {
    return as_file(GetStdHandle(STD_INPUT_HANDLE));
}

FileHandle standard_output() {
    return as_file(GetStdHandle(STD_OUTPUT_HANDLE));
}

void standard_streams_prepare() {
    // Line ends are translated by the gateway itself; the C runtime must not
    // translate them a second time.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // A web server's process has no one to answer a "no disk in drive" box,
    // which would hold the request forever.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}
