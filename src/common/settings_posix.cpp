#include "common/settings.h"

#include "common/env.h"
#include "common/files.h"
#include "common/reg_file.h"
#include "common/strings.h"

#ifndef TOVANEL_SETTINGS_PATH
#define TOVANEL_SETTINGS_PATH "/etc/tovanel/settings.reg"
#endif

// Far more than any settings file needs; a larger one is refused whole
// rather than read in part.
static const size_t kMaxSettingsFile = 65536;

bool settings_read(const char* key, const char* value_name, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';

    char path[4096];
    long path_length = env_get("TOVANEL_SETTINGS", path, sizeof path);
    if (path_length < 0) {
        if (!copy_whole(path, sizeof path, TOVANEL_SETTINGS_PATH))
            return false;
    } else if (static_cast<size_t>(path_length) >= sizeof path) {
        return false;
    }

    FileHandle file = file_open_read(path);
    if (file == kNoFile)
        return false;
    static char text[kMaxSettingsFile + 1];
    size_t length = 0;
    long got;
    while ((got = file_read(file, text + length, sizeof text - length)) > 0)
        length += static_cast<size_t>(got);
    file_close(file);
    if (got < 0 || length > kMaxSettingsFile)
        return false;

    if (!reg_file_find(text, length, key, value_name, out, capacity)) {
        out[0] = '\0';
        return false;
    }
    return true;
}
