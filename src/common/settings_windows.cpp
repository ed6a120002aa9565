#include "common/settings.h"

#include <cstring>

#include <windows.h>

bool settings_read(const char* key, const char* value_name, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';

    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    DWORD size = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    // The value's type is not looked at: whatever bytes it holds are the text.
    LONG status = RegQueryValueExA(handle, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) {
        // A value too long for the buffer may have left part of itself there.
        out[0] = '\0';
        return false;
    }
    if (std::memchr(out, '\0', size) != nullptr)
        return true;
    // Stored without its terminator: room for one after it, or refused.
    if (size < capacity) {
        out[size] = '\0';
        return true;
    }
    out[0] = '\0';
    return false;
}
