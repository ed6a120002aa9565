#pragma once

#include <cstddef>

#include "common/crypto.h"
#include "common/fail_reason.h"

/// The content rules of SOFTWARE\Tovanel; each one is off while unset.
struct ContentRules {
    /// "Max links" was given: more links than `max_links` are caught.
    bool links_limited;
    unsigned long max_links;
    /// "Blocked words": phrases separated by commas; null: off; "": the
    /// setting is unusable and every submission is caught.
    const char* blocked_words;
    /// "Blocked senders": addresses and @domain entries separated by commas
    /// or blanks; null: off; "": unusable, every submission is caught.
    const char* blocked_senders;
    /// "Allowed fields": names separated by commas; null: every name may
    /// come; "": only the names that are always allowed.
    const char* allowed_fields;
};

/// Whether any rule is on.
bool content_rules_on(const ContentRules& rules);

/// The links in `length` bytes of `text`: each "http://" or "https://",
/// and each "www." that does not follow "//", case-blind.
unsigned long links_in(const char* text, size_t length);

/// Whether a phrase of `words` (separated by commas, blanks around each
/// left out) stands whole in `text`: ASCII letters folded, and on each side
/// the text's end or a byte that is neither an ASCII letter or digit nor a
/// byte of 0x80 or more (a part of a UTF-8 character).
bool has_blocked_word(const char* text, size_t length, const char* words);

/// Whether `sender` (blanks around it left out) is an address of `senders`,
/// case-blind, or its domain is an @domain entry of it or under one.
bool sender_is_blocked(const char* sender, const char* senders);

/// The check of "Blocked senders": each entry is `local@domain` or `@domain`.
bool blocked_senders_valid(const char* senders, FailReason* why);

/// Whether a form may send a field `name`: mailto, subject, sender and name
/// always, else only a name of `allowed` (separated by commas, blanks
/// around each left out, matched exactly).
bool field_is_allowed(const char* name, const char* allowed);

enum class ContentRule { MaxLinks, BlockedWords, BlockedSenders, AllowedFields };
constexpr int kContentRuleCount = 4;

/// The rules and the content hash over one submission's pairs, taken as
/// they are recorded. The control fields, the honeypot and the
/// proof-of-work field are neither judged nor hashed.
struct ContentScan {
    const ContentRules* rules;
    const char* honeypot;
    const char* proof_field;
    unsigned long links;
    /// The rules but Max links that caught the submission: a list that
    /// cannot be read catches it from the start.
    bool caught[kContentRuleCount];
    /// Hashed only while duplicates are looked for.
    bool hashing;
    Sha256Stream hash;
};

/// Starts a scan under `rules`; `honeypot` and `proof_field` may be null.
void content_scan_start(ContentScan* scan, const ContentRules* rules, const char* honeypot, const char* proof_field,
                        bool hashing);

/// Takes one pair as it is recorded; `control` for a Tovanel- field that
/// the gateway reads. A file part comes with the visitor's file name as
/// its value.
void content_scan_pair(ContentScan* scan, const char* name, const char* value, bool control);

/// Takes a body recorded raw: no field, only text.
void content_scan_raw(ContentScan* scan, const char* body);

/// Whether `rule` caught the submission, over the pairs taken so far.
bool content_rule_caught(const ContentScan& scan, ContentRule rule);

/// Ends the hash with the SHA-256 of each of the `count` kept files, in
/// the order they came: the content of the submission. False when the
/// crypto library failed.
bool content_digest(ContentScan* scan, const unsigned char (*files)[kSha256Bytes], int count,
                    unsigned char out[kSha256Bytes]);
