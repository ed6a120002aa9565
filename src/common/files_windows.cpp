#include "common/files.h"

#include <cstdio>
#include <cstring>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/strings.h"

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

static bool has_one_link(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1;
}

void fail_reason_set(FailReason* why, const char* what, const char* path, int code) {
    if (!why)
        return;
    char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    // The system's text ends in a line end, which a log line must not hold.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        --length;
    if (length == 0)
        snprintf(text, sizeof text, "error %d", code);
    else
        text[length] = '\0';
    // Some texts name the file as an insert ("%1 is not a valid Win32
    // application"), which is left in place above: it is the path.
    TextBuilder line(why->text, sizeof why->text);
    line.add(what).add(' ').add(path).add(": ");
    for (const char* p = text; *p;) {
        const char* insert = std::strstr(p, "%1");
        if (!insert) {
            line.add(p);
            break;
        }
        line.add(p, static_cast<size_t>(insert - p));
        // %10 and on are other inserts.
        if (is_ascii_digit(insert[2]))
            line.add("%1");
        else
            line.add(path);
        p = insert + 2;
    }
}

CreateResult file_create_new(const char* path, FileHandle* out, FailReason* why) {
    *out = kNoFile;
    HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return CreateResult::Exists;
        fail_reason_set(why, "cannot create", path, static_cast<int>(error));
        return CreateResult::Failed;
    }
    *out = as_file(handle);
    return CreateResult::Created;
}

// Opened first and emptied only once it is known to be a plain file of one
// link: emptying at open, as CREATE_ALWAYS does, would already have reached
// through a link.
FileHandle file_open_private(const char* path, bool empty, FailReason* why, const char* shown) {
    const char* named = shown ? shown : path;
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail_reason_set(why, "cannot open", named, static_cast<int>(GetLastError()));
        return kNoFile;
    }
    const char* refusal = nullptr;
    if (!is_plain_file(handle) || GetFileType(handle) != FILE_TYPE_DISK)
        refusal = "is not a plain file";
    else if (!has_one_link(handle))
        refusal = "has more than one link";
    if (refusal) {
        fail_reason_detail(why, "refused", named, refusal);
        CloseHandle(handle);
        return kNoFile;
    }
    if (empty &&
        (SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(handle))) {
        fail_reason_set(why, "cannot empty", named, static_cast<int>(GetLastError()));
        CloseHandle(handle);
        return kNoFile;
    }
    return as_file(handle);
}

bool file_exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool file_replaced(FileHandle, const char*) {
    return false;
}

FileHandle file_open_regular(const char* path, FailReason* why, const char* shown) {
    const char* named = shown ? shown : path;
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail_reason_set(why, "cannot open", named, static_cast<int>(GetLastError()));
        return kNoFile;
    }
    if (!is_plain_file(handle) || GetFileType(handle) != FILE_TYPE_DISK) {
        fail_reason_detail(why, "refused", named, "is not a regular file");
        CloseHandle(handle);
        return kNoFile;
    }
    return as_file(handle);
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

bool file_write(FileHandle file, const char* data, size_t size, int* error_code) {
    while (size > 0) {
        DWORD chunk = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(as_handle(file), data, chunk, &written, nullptr) || written == 0) {
            if (error_code)
                *error_code = static_cast<int>(GetLastError());
            return false;
        }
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

bool file_resolve(const char* path, char* out, size_t capacity) {
    if (capacity > MAXDWORD)
        capacity = MAXDWORD;
    DWORD length = GetFullPathNameA(path, static_cast<DWORD>(capacity), out, nullptr);
    return length > 0 && length < capacity;
}

// Who may enter it is left to the ACL it inherits from the temporary
// directory, as for the message files.
bool dir_create_private(const char* path, FailReason* why) {
    if (!CreateDirectoryA(path, nullptr)) {
        fail_reason_set(why, "cannot create", path, static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

bool dir_remove(const char* path) {
    return RemoveDirectoryA(path) != 0;
}

namespace {

// What lets someone add, replace or remove what a directory holds, or give
// themselves that right: deleting a child is counted too, since a removed
// file can be planted again.
const ACCESS_MASK kOthersMayChange = FILE_WRITE_DATA | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_APPEND_DATA |
                                     FILE_DELETE_CHILD | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

// The groups that hold every local account.
const WELL_KNOWN_SID_TYPE kEveryoneGroups[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid};

struct Sid {
    alignas(SID) unsigned char bytes[SECURITY_MAX_SID_SIZE];
};

bool is_everyone_group(PSID sid) {
    for (WELL_KNOWN_SID_TYPE type : kEveryoneGroups) {
        Sid group;
        DWORD size = sizeof group.bytes;
        if (CreateWellKnownSid(type, nullptr, group.bytes, &size) && EqualSid(sid, group.bytes))
            return true;
    }
    return false;
}

// Entries that only what is created inside inherits count as well: the
// files kept there would take them.
bool others_may_change(const ACL* dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry))
            return true;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        // A callback entry allows as a plain one does, under a condition
        // that may well hold.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue;
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kOthersMayChange) != 0 && is_everyone_group(const_cast<DWORD*>(&allowed->SidStart)))
            return true;
    }
    return false;
}

bool process_user(Sid* user, DWORD* error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        *error = GetLastError();
        return false;
    }
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    bool got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) &&
               CopySid(sizeof user->bytes, user->bytes, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    if (!got)
        *error = GetLastError();
    CloseHandle(token);
    return got;
}

// Why the directory open as `handle` is not private, or null when it is or
// when a call failed, which leaves its error in `error`.
const char* directory_refusal(HANDLE handle, DWORD* error) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        *error = GetLastError();
        return nullptr;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return "is a symbolic link or junction";
    // Not a directory is no question of sharing: the record reports it.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = ERROR_DIRECTORY;
        return nullptr;
    }
    Sid user;
    if (!process_user(&user, error))
        return nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        *error = status;
        return nullptr;
    }
    const char* refusal = nullptr;
    if (!owner || !EqualSid(owner, user.bytes))
        refusal = "belongs to another user";
    else if (!dacl)
        refusal = "has no access list";
    else if (others_may_change(dacl))
        refusal = "is writable by Everyone, Users or Authenticated Users";
    LocalFree(descriptor);
    return refusal;
}

}  // namespace

// The name is opened once, without following a link or junction in its last
// component, and everything is judged through that handle.
DirAccess dir_access(const char* dir, FailReason* why) {
    HANDLE handle =
        CreateFileA(dir, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail_reason_set(why, "cannot open", dir, static_cast<int>(GetLastError()));
        return DirAccess::Unknown;
    }
    DWORD error = ERROR_SUCCESS;
    const char* refusal = directory_refusal(handle, &error);
    CloseHandle(handle);
    if (error != ERROR_SUCCESS) {
        fail_reason_set(why, "cannot examine", dir, static_cast<int>(error));
        return DirAccess::Unknown;
    }
    if (refusal) {
        fail_reason_format(why, "%s: %s", dir, refusal);
        return DirAccess::Shared;
    }
    return DirAccess::Private;
}

// NTFS makes file records as it needs them: no count stands in for inodes.
bool file_free_space(const char* dir, FreeSpace* out, FailReason* why) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(dir, &available, nullptr, nullptr)) {
        fail_reason_set(why, "cannot measure the free space of", dir, static_cast<int>(GetLastError()));
        return false;
    }
    out->bytes = available.QuadPart;
    out->inodes = 0;
    out->inodes_known = false;
    return true;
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
