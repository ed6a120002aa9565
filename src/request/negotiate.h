#pragma once

/// Whether the answer should be JSON rather than HTML: true when `accept`
/// (HTTP_ACCEPT, or null when absent) gives application/json a higher
/// q-value than text/html.
/// Each type takes the q of the most specific media range that matches it:
/// "type/subtype" before "type/*" before "*/*"; among equally specific
/// ranges the highest q counts. A type that no range matches has q 0, and a
/// range without q has q 1. Types compare ignoring case; media type
/// parameters other than q neither narrow nor widen a range. A q that is not
/// "0" or "1" with at most three decimals ("0.5", "1.000") is ignored, as is
/// a range that is not type/subtype; quoted parameter values may hold "," and
/// ";". Equal q, fetch()'s "*/*" among them, means HTML.
bool accept_prefers_json(const char* accept);
