/*
 * Turns the file name a visitor sent into the name it is stored under, a numbered variant for when
 * that one is taken, and the name the mail shows. Nothing is shared between calls: each function
 * writes into its caller's buffer. upload_begin takes the safe name first, create_named asks for
 * numbers from 2 up, and the attachment name comes last because it needs the name finally stored.
 */
#include "record/upload_name.h"

#include <cstdio>
#include <cstring>

#include "common/strings.h"
#include "common/utf8.h"

namespace {

bool is_kept_byte(char c) {
    return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
}

// Windows opens the device, not a file, for these names whatever extension
// follows them.
bool is_device_name(const char* name) {
    static const char* const kDevices[] = {"con", "prn", "aux", "nul"};
    // The stem ends at the first dot, so "nul.tar.gz" is caught as well as "nul".
    size_t stem = std::strcspn(name, ".");
    for (const char* device : kDevices) {
        if (same_ascii_nocase(name, stem, device, 3))
            return true;
    }
    if (stem != 4 || name[3] < '1' || name[3] > '9')
        return false;
    return same_ascii_nocase(name, 3, "com", 3) || same_ascii_nocase(name, 3, "lpt", 3);
}

// Where the extension a cut keeps begins, or `length` when there is none.
size_t kept_extension_start(const char* name, size_t length) {
    const char* dot = nullptr;
    // Starting at 1 keeps a leading dot from counting as an extension, so the result is 0 only for
    // an empty name.
    for (size_t i = 1; i < length; ++i) {
        if (name[i] == '.')
            dot = name + i;
    }
    if (dot == nullptr || static_cast<size_t>(name + length - dot) > kMaxKeptExtensionLength)
        return length;
    return static_cast<size_t>(dot - name);
}

size_t name_limit(size_t capacity) {
    // `capacity` must be at least 1, or the subtraction wraps; callers check that first.
    return capacity - 1 < kMaxUploadNameLength ? capacity - 1 : kMaxUploadNameLength;
}

// What follows the last "/" or "\\" of the name as sent (old browsers send
// the whole path), without leading dots.
const char* base_name(const char* visitor_name) {
    const char* base = path_last_part(visitor_name);
    while (*base == '.')
        ++base;
    return base;
}

}  // namespace

void upload_safe_name(const char* visitor_name, char* out, size_t capacity) {
    if (capacity == 0)
        return;
    size_t limit = name_limit(capacity);
    const char* base = base_name(visitor_name);
    size_t base_length = std::strlen(base);

    size_t length = 0;
    if (limit > 0 && is_device_name(base))
        out[length++] = '_';
    // The text before a short extension is cut, else the end.
    size_t stem = base_length;
    size_t extension = base_length;
    if (length + base_length > limit) {
        extension = kept_extension_start(base, base_length);
        // With a limit of 100, a 120-byte name ending in ".pdf" keeps 96 bytes of stem and the 4
        // of the extension. An extension that would leave the stem no byte is cut like ordinary
        // text.
        if (length + base_length - extension < limit) {
            stem = limit - length - (base_length - extension);
        } else {
            stem = limit - length;
            extension = base_length;
        }
    }
    for (size_t i = 0; i < stem; ++i)
        out[length++] = base[i];
    for (size_t i = extension; i < base_length; ++i)
        out[length++] = base[i];
    // Replacing byte for byte keeps the length, so a cut inside a UTF-8 sequence does no harm: its
    // remaining bytes become "_" too.
    for (size_t i = 0; i < length; ++i) {
        if (!is_kept_byte(out[i]))
            out[i] = '_';
    }
    out[length] = '\0';
    if (length == 0)
        copy_cut(out, capacity, "file");
}

bool upload_numbered_name(const char* safe_name, int n, char* out, size_t capacity) {
    if (capacity > 0)
        out[0] = '\0';
    if (n < 1 || capacity == 0)
        return false;
    char suffix[16];
    int suffix_length = std::snprintf(suffix, sizeof suffix, "-%d", n);
    size_t length = std::strlen(safe_name);
    size_t stem = kept_extension_start(safe_name, length);
    size_t extension_length = length - stem;
    size_t limit = name_limit(capacity);
    size_t fixed = static_cast<size_t>(suffix_length) + extension_length;
    // This also keeps `limit - fixed` below from wrapping.
    if (stem == 0 || fixed >= limit)
        return false;
    if (stem > limit - fixed)
        stem = limit - fixed;
    // `out` must not overlap `safe_name`. For a 100-byte ".pdf" name and 12, "-12" and the
    // extension take 7 bytes, so the stem shrinks from 96 to 93.
    std::memcpy(out, safe_name, stem);
    std::memcpy(out + stem, suffix, static_cast<size_t>(suffix_length));
    std::memcpy(out + stem + suffix_length, safe_name + length - extension_length, extension_length);
    out[stem + suffix_length + extension_length] = '\0';
    return true;
}

bool upload_attachment_name(const char* visitor_name, const char* safe_name, char* out, size_t capacity) {
    if (capacity == 0)
        return false;
    // upload_begin ignores the result, so the empty string alone tells later readers that there is
    // no separate mail name.
    out[0] = '\0';
    const char* base = base_name(visitor_name);
    const char* base_dot = std::strrchr(base, '.');
    size_t stem_length = base_dot ? static_cast<size_t>(base_dot - base) : std::strlen(base);
    const char* extension = std::strrchr(safe_name, '.');
    if (extension == nullptr)
        extension = "";
    size_t extension_length = std::strlen(extension);
    if (extension_length + 1 >= capacity)
        return false;

    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(base);
    size_t length = 0;
    size_t room = capacity - 1 - extension_length;
    for (size_t at = 0; at < stem_length;) {
        size_t size = utf8_sequence_length(bytes + at, stem_length - at);
        if (size == 0)
            return out[0] = '\0', false;
        bool hidden = bytes[at] == '"' || utf8_is_hidden_mark(bytes + at, size);
        size_t shown = hidden ? 1 : size;
        if (length + shown <= room) {
            if (hidden)
                out[length] = '_';
            else
                std::memcpy(out + length, base + at, size);
            length += shown;
        } else {
            // Closing the room stops a later, shorter character from slipping in after one that
            // did not fit. The loop still runs on, so the whole stem is checked as UTF-8.
            room = length;
        }
        at += size;
    }
    // The extension that the visitor's name carries must be valid too.
    if (base_dot && utf8_cut(base_dot, std::strlen(base_dot), std::strlen(base_dot)) != std::strlen(base_dot))
        return out[0] = '\0', false;
    std::memcpy(out + length, extension, extension_length + 1);
    length += extension_length;
    // A second "report.pdf", stored as "report-2.pdf", differs here and is mailed as "report.pdf".
    if (length == 0 || std::strcmp(out, safe_name) == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}
