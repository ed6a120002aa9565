#pragma once

#include "common/form_fields.h"
#include "guards/content_rules.h"
#include "guards/required_fields.h"
#include "record/message_file.h"
#include "shield/proof_of_work.h"

/// What decoding watches for beyond the control fields.
struct DecodeWatch {
    /// A field name that only a bot fills in; null for none. When it arrives
    /// holding more than blanks, `fields->honeypot_filled` is set.
    const char* honeypot;
    /// Notes every field that holds more than blanks.
    FieldPresence* presence;
    /// "Keep line breaks": the line ends of a value that steers nothing are
    /// kept in the record as continuation lines.
    bool keep_line_breaks;
    /// The field that carries a proof of work, kept in `proof`; null, or
    /// "", for none.
    const char* proof_name;
    ProofField* proof;
    /// Takes every pair as it is recorded; null while no content rule is
    /// on and no duplicate is looked for.
    ContentScan* content;
};

/// Cuts form-encoded text into pairs at "&", decodes each in place, fills the
/// recognised members of `fields` and records every pair in `message`.
/// A piece without "=" is a name with an empty value.
/// Returns the bytes of `text` decoded: all, unless the record reached its
/// floor (see message_watch_floor), where it stops after that piece.
size_t form_decode(char* text, FormFields* fields, MessageFile* message, const DecodeWatch* watch = nullptr);

/// Takes one decoded pair: records it in `message` as the visitor's (see
/// message_record_visitor_pair), its line ends kept as `watch` says; then
/// makes `value` one line in place, each CR and LF a space, fills the
/// member of `fields` that steers the gateway when `name` is one (mailto,
/// subject, sender, name and the Tovanel- control fields: these never keep
/// line breaks) and tells `watch` of the pair, its content scan of the
/// value as recorded.
void form_take_pair(FormFields* fields, MessageFile* message, const char* name, char* value, const DecodeWatch* watch);

/// Replaces each "%" and two hex digits by the byte they give, in place; drops
/// a "%" without two hex digits. A decoded byte 0 ends the string.
void percent_decode(char* text);

/// Whether a form may name this path: relative, with no drive letter, no
/// leading separator of either kind and no ".." component.
bool form_path_allowed(const char* path);
