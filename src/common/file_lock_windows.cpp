/*
 * Works through Win32 calls that take their file position from an OVERLAPPED instead of the
 * handle's own position. Reads and writes loop over partial transfers, while an append is a single
 * call. Locking polls until a deadline.
 */
#include "common/file_lock.h"

#include <windows.h>

// A Windows lock belongs to the handle that took it, and keeps other handles
// from reading or writing the locked bytes until it is released.

static const DWORD kRetryPauseMs = 1;

static HANDLE as_handle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

// Splits the offset into 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
static OVERLAPPED at_offset(uint64_t offset) {
    OVERLAPPED place = {};
    place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return place;
}

bool file_lock_exclusive(FileHandle file, int max_wait_ms) {
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(max_wait_ms > 0 ? max_wait_ms : 0);
    for (;;) {
        // Starting at 0 with both length halves at their maximum, the range also covers bytes the
        // file has yet to grow into.
        OVERLAPPED whole = at_offset(0);
        if (LockFileEx(as_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &whole))
            return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION)
            return false;
        // Checked after a try, so a wait of 0 or less still makes one attempt.
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(kRetryPauseMs);
    }
}

void file_unlock(FileHandle file) {
    // Must name the same range that file_lock_exclusive locked, or the unlock fails.
    OVERLAPPED whole = at_offset(0);
    UnlockFileEx(as_handle(file), 0, MAXDWORD, MAXDWORD, &whole);
}

long file_read_at(FileHandle file, uint64_t offset, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t left = size - done;
        DWORD want = left > MAXDWORD ? MAXDWORD : static_cast<DWORD>(left);
        DWORD got = 0;
        OVERLAPPED place = at_offset(offset + done);
        // With an OVERLAPPED, a read starting at the end of the file can fail with
        // ERROR_HANDLE_EOF; the bytes from earlier rounds still count.
        if (!ReadFile(as_handle(file), buffer + done, want, &got, &place))
            return GetLastError() == ERROR_HANDLE_EOF ? static_cast<long>(done) : -1;
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<long>(done);
}

bool file_write_at(FileHandle file, uint64_t offset, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t left = size - done;
        DWORD chunk = left > MAXDWORD ? MAXDWORD : static_cast<DWORD>(left);
        DWORD written = 0;
        OVERLAPPED place = at_offset(offset + done);
        // A write that succeeds with 0 bytes counts as failure, since the loop would otherwise
        // never advance.
        if (!WriteFile(as_handle(file), data + done, chunk, &written, &place) || written == 0)
            return false;
        done += written;
    }
    return true;
}

bool file_append(FileHandle file, const char* data, size_t size, int* error_code) {
    // WriteFile takes a DWORD size, and splitting the data would let another process's line in
    // between.
    if (size > MAXDWORD) {
        if (error_code)
            *error_code = ERROR_INVALID_PARAMETER;
        return false;
    }
    // Both offset halves at their highest: the system writes at the end of
    // the file as it is at that moment.
    OVERLAPPED end = {};
    end.Offset = MAXDWORD;
    end.OffsetHigh = MAXDWORD;
    DWORD written = 0;
    if (!WriteFile(as_handle(file), data, static_cast<DWORD>(size), &written, &end)) {
        if (error_code)
            *error_code = static_cast<int>(GetLastError());
        return false;
    }
    if (written != size && error_code)
        *error_code = ERROR_DISK_FULL;
    return written == size;
}
