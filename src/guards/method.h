#pragma once

#include "guards/verdict.h"

enum class MethodRule { GetAndPost, PostOnly };

/// Parses "Allowed methods": "GET, POST" or "POST", in any case and order,
/// with blanks around the names. Returns false for anything else, a null
/// value included; the caller then keeps the strict PostOnly.
bool parse_allowed_methods(const char* value, MethodRule* out);

/// Refuses a GET submission while only POST is allowed (MethodRefused).
Verdict method_guard(bool is_get, bool post_only, FailReason* why);
