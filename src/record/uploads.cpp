#include "record/uploads.h"

#include <cstdio>
#include <cstring>

#include "common/strings.h"
#include "record/upload_name.h"

// Field by field: the paths' room is large, and a form without files must
// not pay for clearing it.
void uploads_open(UploadSet* set, const char* message_name, uint64_t limit, const SpaceFloor& floor,
                  const char* allowed_types, const ScanRule* scan) {
    set->allowed_types = allowed_types;
    set->scan = scan;
    set->dir_made = false;
    set->kept = 0;
    set->kept_bytes = 0;
    set->hashing = false;
    set->failed = false;
    set->failure.text[0] = '\0';
    set->current = kNoFile;
    set->current_bytes = 0;
    set->current_over = false;
    set->pending_length = 0;
    set->limit = limit;
    set->floor = floor;
    set->since_check = 0;
    size_t length = std::strlen(message_name);
    size_t stem = length >= 4 ? length - 4 : length;
    TextBuilder(set->dir, sizeof set->dir).add(message_name, stem).add(".files");
}

// A second file of the same name gets a counter before its extension.
static bool create_named(UploadSet* set, const char* safe_name) {
    // The first round tries the plain name and later ones "-2" up to "-21", one name more than the
    // files a submission may bring. A taken name is skipped, not opened.
    for (int n = 1; n <= kMostUploadFiles + 1; ++n) {
        char name[160];
        if (n == 1)
            snprintf(name, sizeof name, "%s", safe_name);
        else if (!upload_numbered_name(safe_name, n, name, sizeof name))
            break;
        snprintf(set->current_path, sizeof set->current_path, "%s%c%s", set->dir, kPathSeparator, name);
        switch (file_create_new(set->current_path, &set->current, &set->failure)) {
        case CreateResult::Created:
            return true;
        case CreateResult::Exists:
            continue;
        case CreateResult::Failed:
            return false;
        }
    }
    fail_reason_detail(&set->failure, "cannot create a file in", set->dir, "every name is taken");
    return false;
}

// The last bytes of the name's last path component: an extension longer
// than what they hold is never listed.
static void keep_name_end(UploadSet* set, const char* visitor_name) {
    const char* base = path_last_part(visitor_name);
    size_t length = std::strlen(base);
    size_t room = sizeof set->current_name_end - 1;
    copy_whole(set->current_name_end, sizeof set->current_name_end, length > room ? base + length - room : base);
}

bool upload_begin(UploadSet* set, const char* visitor_name) {
    set->current_bytes = 0;
    set->current_over = false;
    set->head_length = 0;
    set->current_judged = false;
    set->current_text = false;
    set->head_open = set->allowed_types != nullptr;
    set->current_type = nullptr;
    keep_name_end(set, visitor_name);
    set->current_short = FloorCheck::Above;
    set->pending_length = 0;
    set->current = kNoFile;
    // A file given up halfway leaves its bytes in the hash.
    unsigned char restart[kSha256Bytes];
    if (set->hashing)
        set->current_hash.finish(restart);
    if (set->failed)
        return false;
    // Each file is a new inode, and its folder one more.
    set->current_short = space_above_floor(set->floor, 0, set->dir_made ? 1 : 2);
    if (set->current_short != FloorCheck::Above)
        return true;
    // Made exclusively: a folder that someone planted is never written into.
    if (!set->dir_made) {
        if (!dir_create_private(set->dir, &set->failure)) {
            set->failed = true;
            return false;
        }
        set->dir_made = true;
    }
    char safe_name[128];
    upload_safe_name(visitor_name, safe_name, sizeof safe_name);
    if (!create_named(set, safe_name)) {
        set->failed = true;
        return false;
    }
    const char* stored_name = set->current_path + std::strlen(set->dir) + 1;
    upload_attachment_name(visitor_name, stored_name, set->current_mail_name, sizeof set->current_mail_name);
    return true;
}

// Dropping the pending bytes as well keeps them out of the next file. With no file open the rest
// is skipped, so callers need not check whether the file has already been given up.
static void give_up_current(UploadSet* set) {
    set->pending_length = 0;
    if (set->current == kNoFile)
        return;
    file_close(set->current);
    file_remove(set->current_path);
    set->current = kNoFile;
}

// Needs an open file. The buffer counts as empty afterwards even when the write fails, since the
// partly written file is then removed.
static bool write_pending(UploadSet* set) {
    int code = 0;
    bool written = file_write(set->current, set->pending, set->pending_length, &code);
    set->pending_length = 0;
    if (!written) {
        fail_reason_set(&set->failure, "cannot write", set->current_path, code);
        set->failed = true;
        give_up_current(set);
    }
    return written;
}

// Judged once, on the first bytes alone: nothing of the file is read twice.
static void judge_type(UploadSet* set) {
    set->current_judged = true;
    set->head_open = false;
    set->current_type = upload_type_verdict(set->allowed_types, set->current_name_end, set->head, set->head_length);
    set->current_text = set->current_type && upload_type_is_text(set->current_type);
    if (!set->current_type)
        give_up_current(set);
}

// Text is judged on all of its bytes, not on its start alone: a NUL byte
// further on makes it something else. Only a memchr per piece.
static bool text_holds_nul(UploadSet* set, const char* data, size_t length) {
    if (!set->current_text || !std::memchr(data, '\0', length))
        return false;
    set->current_text = false;
    set->current_type = nullptr;
    give_up_current(set);
    return true;
}

static void take_head(UploadSet* set, const char* data, size_t length) {
    size_t room = sizeof set->head - set->head_length;
    size_t piece = length < room ? length : room;
    std::memcpy(set->head + set->head_length, data, piece);
    set->head_length += piece;
    if (set->head_length == sizeof set->head)
        judge_type(set);
}

void upload_write(UploadSet* set, const char* data, size_t length) {
    set->current_bytes += length;
    if (set->current == kNoFile)
        return;
    if (set->kept_bytes + set->current_bytes > set->limit) {
        set->current_over = true;
        give_up_current(set);
        return;
    }
    if (set->head_open) {
        take_head(set, data, length);
        if (set->current == kNoFile)
            return;
    }
    if (text_holds_nul(set, data, length))
        return;
    // One process cannot reserve space from the others: the floor holds
    // because every writer measures it again as it goes.
    set->since_check += length;
    if (set->since_check >= kFloorCheckBytes) {
        set->since_check = 0;
        set->current_short = space_above_floor(set->floor, 0, 0);
        if (set->current_short != FloorCheck::Above) {
            give_up_current(set);
            return;
        }
    }
    while (length > 0) {
        if (set->pending_length == sizeof set->pending && !write_pending(set))
            return;
        size_t room = sizeof set->pending - set->pending_length;
        size_t piece = length < room ? length : room;
        std::memcpy(set->pending + set->pending_length, data, piece);
        if (set->hashing)
            set->current_hash.add(data, piece);
        set->pending_length += piece;
        data += piece;
        length -= piece;
    }
}

UploadEnd upload_end(UploadSet* set, uint64_t* size) {
    *size = set->current_bytes;
    if (set->failed) {
        give_up_current(set);
        return UploadEnd::Failed;
    }
    if (set->current_short != FloorCheck::Above)
        return UploadEnd::NoSpace;
    if (set->head_open && !set->current_over && set->current != kNoFile)
        judge_type(set);
    if (set->current_judged && !set->current_type)
        return UploadEnd::Refused;
    if (set->current_over || set->current == kNoFile)
        return UploadEnd::OverLimit;
    if (set->pending_length > 0 && !write_pending(set))
        return UploadEnd::Failed;
    // Measured once more at its end: a file whose last piece took the file
    // system below its floor is not kept, and gives its room back.
    set->since_check = 0;
    set->current_short = space_above_floor(set->floor, 0, 0);
    if (set->current_short != FloorCheck::Above) {
        give_up_current(set);
        return UploadEnd::NoSpace;
    }
    FileHandle file = set->current;
    set->current = kNoFile;
    if (!file_close(file)) {
        fail_reason_detail(&set->failure, "cannot write", set->current_path, "the system reported a failure at close");
        set->failed = true;
        file_remove(set->current_path);
        return UploadEnd::Failed;
    }
    if (set->hashing && !set->current_hash.finish(set->digests[set->kept])) {
        fail_reason_detail(&set->failure, "cannot hash", set->current_path, "the crypto library failed");
        set->failed = true;
        file_remove(set->current_path);
        return UploadEnd::Failed;
    }
    std::memcpy(set->paths[set->kept], set->current_path, sizeof set->current_path);
    std::memcpy(set->mail_names[set->kept], set->current_mail_name, sizeof set->current_mail_name);
    set->types[set->kept] = set->current_type;
    ++set->kept;
    set->kept_bytes += set->current_bytes;
    return UploadEnd::Kept;
}

void upload_drop_last(UploadSet* set) {
    --set->kept;
    file_remove(set->paths[set->kept]);
    set->kept_bytes -= set->current_bytes;
}

void uploads_close(UploadSet* set) {
    give_up_current(set);
    if (set->kept == 0 && set->dir_made) {
        dir_remove(set->dir);
        set->dir_made = false;
    }
}

void uploads_discard(UploadSet* set) {
    // The open file and the kept ones go first, to leave the folder empty for its removal.
    // Resetting `kept` and `dir_made` makes a second call do nothing.
    give_up_current(set);
    for (int i = 0; i < set->kept; ++i)
        file_remove(set->paths[i]);
    set->kept = 0;
    if (set->dir_made)
        dir_remove(set->dir);
    set->dir_made = false;
}
