#pragma once

#include <cstddef>

#include "common/fail_reason.h"

/// Whether every comma-separated address in `mailto` may receive mail.
/// `allowed` is the administrator's list (entries separated by commas or
/// white space: a bare local name, a full address, or "@domain"), or null
/// when there is none, in which case only bare local names pass. Domains
/// compare ignoring case. On refusal `why` says why.
bool recipients_allowed(const char* mailto, const char* allowed, FailReason* why);

/// Whether `sender` is one plain address, local@domain, that can reach the
/// mailer as an envelope sender without steering it.
bool sender_is_plain_address(const char* sender);
