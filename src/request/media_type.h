#pragma once

#include <cstddef>

/// The longest boundary that RFC 2046 allows.
constexpr size_t kMaxBoundaryLength = 70;

/// Whether the media type of `content_type` (the text before any ";", with
/// spaces and tabs trimmed) is `type`, compared without regard to ASCII case.
/// Parameters play no part.
bool media_type_is(const char* content_type, const char* type);

/// Copies the boundary of a multipart/form-data `content_type` into `out` and
/// returns true. Parameter names are matched without regard to case; a value
/// is a bare run of bytes up to ";" or a blank, or a quoted string in which
/// "\" escapes the next byte; the first "boundary" parameter counts. Returns
/// false, leaving `out` empty where it has room, when the type is another,
/// the parameters do not parse, there is no boundary, the boundary is not 1
/// to 70 bytes of the RFC 2046 alphabet (inner spaces allowed, a last one
/// not), or it does not fit `capacity`.
bool multipart_boundary(const char* content_type, char* out, size_t capacity);
