/*
 * Turns form-encoded text into recorded pairs and control fields, working inside the caller's
 * buffer. The text is cut at "&", a piece is split at its first "=" and both halves are decoded
 * where they lie. form_take_pair then records the pair before it flattens the line ends, updates
 * what the caller watches for and stores a recognised field. That order matters, because one
 * buffer is changed step by step. A table maps field names to members, with a kind that decides
 * what an empty or overlong value does.
 */
#include "request/form_decode.h"

#include <cstring>

#include "common/strings.h"
#include "common/utf8.h"

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A Whole value is taken only when it fits: a cut address or list of names
// would say something else.
enum class FieldKind { Text, Whole, Path, OptionalPath };

// The capacity counts the terminator, so the longest value that fits is one byte shorter. The
// offset lets store_field write any of these members without a branch for its name.
struct Field {
    const char* name;
    size_t offset;
    size_t capacity;
    FieldKind kind;
};

// An empty page name means the built-in page; an empty directory names none.
const Field kFields[] = {
    {"mailto", offsetof(FormFields, mailto), kMailtoCapacity, FieldKind::Text},
    {"subject", offsetof(FormFields, subject), kSubjectCapacity, FieldKind::Text},
    {"sender", offsetof(FormFields, sender), kSenderCapacity, FieldKind::Whole},
    {"name", offsetof(FormFields, name), kNameCapacity, FieldKind::Text},
    {"Tovanel-Page", offsetof(FormFields, page), kPageCapacity, FieldKind::OptionalPath},
    {"Tovanel-TempDir", offsetof(FormFields, temp_dir), kTempDirCapacity, FieldKind::Path},
    {"Tovanel-Redirect", offsetof(FormFields, redirect), kRedirectCapacity, FieldKind::Whole},
    {"Tovanel-Required", offsetof(FormFields, required), kRequiredCapacity, FieldKind::Whole},
};

const Field* find_field(const char* name) {
    for (const Field& field : kFields) {
        if (std::strcmp(name, field.name) == 0)
            return &field;
    }
    return nullptr;
}

void store_field(FormFields* fields, const Field& field, const char* value) {
    char* member = reinterpret_cast<char*>(fields) + field.offset;
    if (field.kind == FieldKind::Text) {
        // A character cut in half would show as a stray sign in the mail.
        size_t length = utf8_cut(value, std::strlen(value), field.capacity - 1);
        std::memcpy(member, value, length);
        member[length] = '\0';
    } else if (field.kind == FieldKind::Whole) {
        if (!copy_whole(member, field.capacity, value)) {
            *member = '\0';
            fields->overlong_field = field.name;
            fields->overlong_limit = field.capacity - 1;
        }
    } else if (*value == '\0') {
        // An empty value clears an OptionalPath but leaves a Path as it was, so a blank
        // Tovanel-TempDir does not undo the directory already set.
        if (field.kind == FieldKind::OptionalPath)
            *member = '\0';
    } else if (form_path_allowed(value)) {
        // A path that does not fit is refused: a cut one names another file.
        if (copy_whole(member, field.capacity, value) && field.offset == offsetof(FormFields, temp_dir))
            fields->temp_dir_from_form = true;
    }
}

bool holds_more_than_blanks(const char* value) {
    for (const char* p = value; *p; ++p) {
        if (*p != ' ' && *p != '\t')
            return true;
    }
    return false;
}

// The split comes before the decoding, so an encoded "=" cannot act as the separator: "a%3Db=c"
// gives the name "a=b" and the value "c".
void decode_piece(char* piece, FormFields* fields, MessageFile* message, const DecodeWatch* watch) {
    char* value = std::strchr(piece, '=');
    if (value)
        *value++ = '\0';
    else
        value = piece + std::strlen(piece);

    // Plus signs go first: "a+b%2Bc" becomes "a b%2Bc" and then "a b+c". The other order would
    // turn the encoded plus into a space too. A plus in the name stays a plus.
    for (char* p = value; *p; ++p) {
        if (*p == '+')
            *p = ' ';
    }
    percent_decode(piece);
    percent_decode(value);
    form_take_pair(fields, message, piece, value, watch);
}

}  // namespace

void percent_decode(char* text) {
    char* out = text;
    for (const char* in = text; *in;) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        int high = hex_digit_value(in[1]);
        // The second digit is read only after a valid first one, so a "%" that ends the text is
        // not read past its terminator. "%41" gives 4 * 16 + 1 = 65, an "A"; "%zz" leaves "zz".
        int low = high < 0 ? -1 : hex_digit_value(in[2]);
        if (low < 0) {
            ++in;
            continue;
        }
        char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '\0')
            break;
        *out++ = decoded;
        in += 3;
    }
    *out = '\0';
}

bool form_path_allowed(const char* path) {
    if (*path == '\0' || is_separator(*path))
        return false;
    bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    if (letter && path[1] == ':')
        return false;
    for (const char* component = path;;) {
        const char* end = component;
        while (*end && !is_separator(*end))
            ++end;
        // Just a component of exactly two dots is refused: "a/../b" fails, while "a..b" passes.
        if (end - component == 2 && component[0] == '.' && component[1] == '.')
            return false;
        if (*end == '\0')
            return true;
        component = end + 1;
    }
}

void form_take_pair(FormFields* fields, MessageFile* message, const char* name, char* value, const DecodeWatch* watch) {
    const Field* field = find_field(name);
    message_record_visitor_pair(message, name, value, field != nullptr, watch && watch->keep_line_breaks && !field);
    if (watch && watch->content)
        content_scan_pair(watch->content, name, value,
                          field && std::strncmp(name, kOwnPrefix, sizeof kOwnPrefix - 1) == 0);
    // What steers the gateway is one line, whatever the visitor sent.
    for (char* p = value; *p; ++p) {
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    }
    if (watch) {
        if (watch->honeypot && std::strcmp(name, watch->honeypot) == 0 && holds_more_than_blanks(value))
            fields->honeypot_filled = true;
        if (watch->presence)
            presence_note(watch->presence, name, value);
        // The first pair of this name counts, even when it is overlong: `given` is set either way,
        // and later ones are passed over.
        if (watch->proof_name && watch->proof_name[0] && !watch->proof->given &&
            std::strcmp(name, watch->proof_name) == 0) {
            watch->proof->given = true;
            size_t length = std::strlen(value);
            // A value as long as the buffer would leave no room for the terminator, hence ">=".
            watch->proof->overlong = length >= sizeof watch->proof->value;
            if (!watch->proof->overlong)
                std::memcpy(watch->proof->value, value, length + 1);
        }
    }
    if (field)
        store_field(fields, *field, value);
}

size_t form_decode(char* text, FormFields* fields, MessageFile* message, const DecodeWatch* watch) {
    char* piece = text;
    while (*piece && message->short_of_space == FloorCheck::Above) {
        char* end = std::strchr(piece, '&');
        // Found before the piece is decoded, since decoding may shorten it in place and its old
        // end could no longer be told.
        char* next = end ? end + 1 : piece + std::strlen(piece);
        if (end)
            *end = '\0';
        if (piece != end)
            decode_piece(piece, fields, message, watch);
        piece = next;
    }
    // If the record runs short of space after the first piece of "a=1&b=2", this is 4, the "&"
    // included; after both pieces it is 7.
    return static_cast<size_t>(piece - text);
}
