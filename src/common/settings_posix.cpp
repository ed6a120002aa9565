#include "common/settings.h"

#include "common/build_config.h"
#include "common/env.h"
#include "common/files.h"
#include "common/reg_file.h"
#include "common/strings.h"

// Far more than any settings file needs; a larger one is refused whole
// rather than read in part.
static const size_t kMaxSettingsFile = 65536;

// Read once per process: a request looks up several values, and the file is
// not expected to change within the millisecond that a request takes.
static const char* settings_text(size_t* length) {
    static bool loaded = false;
    static bool usable = false;
    static char text[kMaxSettingsFile + 1];
    static size_t text_length = 0;
    if (loaded) {
        *length = text_length;
        return usable ? text : nullptr;
    }
    loaded = true;

    char path[4096];
    long path_length = env_get("TOVANEL_SETTINGS", path, sizeof path);
    if (path_length < 0) {
        if (!copy_whole(path, sizeof path, TOVANEL_SETTINGS_PATH))
            return nullptr;
    } else if (static_cast<size_t>(path_length) >= sizeof path) {
        return nullptr;
    }

    FileHandle file = file_open_read(path);
    if (file == kNoFile)
        return nullptr;
    long got;
    while ((got = file_read(file, text + text_length, sizeof text - text_length)) > 0)
        text_length += static_cast<size_t>(got);
    file_close(file);
    if (got < 0 || text_length > kMaxSettingsFile)
        return nullptr;
    usable = true;
    *length = text_length;
    return text;
}

bool settings_read(const char* key, const char* value_name, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = '\0';

    size_t length = 0;
    const char* text = settings_text(&length);
    if (!text)
        return false;
    if (!reg_file_find(text, length, key, value_name, out, capacity)) {
        out[0] = '\0';
        return false;
    }
    return true;
}
