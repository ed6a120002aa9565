#pragma once

#include <cstddef>
#include <cstdint>

/// Exactly four decimal parts of 0-255 without leading zeros ("10.1" and
/// "010.0.0.1" mean other things to other parsers, so they are no address).
bool ipv4_parse(const char* text, size_t length, uint8_t out[4]);

/// Eight groups of up to four hex digits in either case, "::" once at
/// most, and the last 32 bits optionally written as an IPv4 address. No
/// zone id, no brackets.
bool ipv6_parse(const char* text, size_t length, uint8_t out[16]);

/// The RFC 5952 text of an IPv6 address, as browsers write it too: lower
/// case, no leading zeros, the first longest run of two or more zero groups
/// as "::". Returns the length written, cut to fit `capacity`.
size_t ipv6_format(const uint8_t address[16], char* out, size_t capacity);
