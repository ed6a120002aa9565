#pragma once

#include <cstddef>

#include "common/fail_reason.h"

/// How much of a file's start the type check reads: as much as a browser
/// reads to sniff a document's type.
constexpr size_t kTypeHeadBytes = 1445;

/// Whether `list` is a list of extensions for "Allowed upload types":
/// letters and digits, at most 16 each, separated by commas or blanks; an
/// empty list is one that names none.
bool upload_types_valid(const char* list, FailReason* why);

/// The type that a file of the visitor's name `visitor_name` whose first
/// bytes are `head` is attached with, or null when it is not kept:
/// `head_length` is its whole size when that is below kTypeHeadBytes. A
/// file is kept when its name's last extension is in `allowed` and its
/// first bytes agree with that extension's signature, and never when they
/// are an executable or markup, unless the extension is itself an active
/// one that `allowed` names. A listed extension without a signature of its
/// own is taken by its name alone, as application/octet-stream.
const char* upload_type_verdict(const char* allowed, const char* visitor_name, const unsigned char* head,
                                size_t head_length);

/// Whether a file kept as `type` (a verdict of upload_type_verdict) is text,
/// which holds no NUL byte anywhere: the bytes past its first ones are
/// watched for one as they are written.
bool upload_type_is_text(const char* type);
