/*
 * Judges one submission's text against limits on links, words, senders and field names while its
 * pairs come in, and hashes the same pairs into a content digest. A scan begins with
 * content_scan_start, takes pairs through content_scan_pair or a raw body through
 * content_scan_raw, and ends its hash with content_digest. The ContentScan carries the state
 * between these calls. Findings only add up, so content_rule_caught can be asked after any pair,
 * and a later pair cannot clear an earlier catch.
 */
#include "guards/content_rules.h"

#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"

namespace {

const char* const kAlwaysAllowed[] = {"mailto", "subject", "sender", "name"};

// Takes an unsigned char because a plain char may be signed, and a byte of 0x80 or more would then
// compare as negative and fail the first test.
bool is_word_byte(unsigned char c) {
    return c >= 0x80 || is_ascii_alnum(static_cast<char>(c));
}

// The entries of a list separated by commas alone, blanks around each left
// out: a phrase or a field name may hold a blank.
bool next_comma_entry(const char** cursor, const char** entry, size_t* length) {
    const char* p = *cursor;
    while (*p) {
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        const char* start = p;
        const char* stop = end;
        trim_white(&start, &stop);
        p = *end ? end + 1 : end;
        if (stop > start) {
            *entry = start;
            *length = static_cast<size_t>(stop - start);
            *cursor = p;
            return true;
        }
    }
    *cursor = p;
    return false;
}

bool phrase_at(const unsigned char* text, size_t length, size_t at, const char* phrase, size_t phrase_length) {
    // `at` must not exceed `length`, or this unsigned subtraction wraps; has_blocked_word keeps to
    // that.
    if (length - at < phrase_length)
        return false;
    // Both neighbours are checked, so "cat" is found in "a cat!" but not in "concat" or "cats".
    if (at > 0 && is_word_byte(text[at - 1]))
        return false;
    if (at + phrase_length < length && is_word_byte(text[at + phrase_length]))
        return false;
    for (size_t i = 0; i < phrase_length; ++i)
        if (ascii_fold(text[at + i]) != ascii_fold(static_cast<unsigned char>(phrase[i])))
            return false;
    return true;
}

// The domain after the last "@", or null without one.
const char* domain_of(const char* start, const char* end) {
    const char* at = nullptr;
    for (const char* p = start; p < end; ++p)
        if (*p == '@')
            at = p;
    // With "@" as the last byte this is `end`, a domain of length 0 and not null;
    // blocked_senders_valid tests for that case separately.
    return at ? at + 1 : nullptr;
}

// `domain` is `entry` or a subdomain of it.
bool within_domain(const char* domain, size_t length, const char* entry, size_t entry_length) {
    if (length == entry_length)
        return same_ascii_nocase(domain, length, entry, entry_length);
    // The dot keeps a mere common ending from matching. For the entry "shop.test" (9 bytes),
    // "mail.shop.test" (14) has a dot at index 4 and matches; "myshop.test" (11) has "y" at index
    // 1 and does not.
    return length > entry_length && domain[length - entry_length - 1] == '.' &&
           same_ascii_nocase(domain + length - entry_length, entry_length, entry, entry_length);
}

void catch_rule(ContentScan* scan, ContentRule rule) {
    scan->caught[static_cast<int>(rule)] = true;
}

// The length goes first, as 8 bytes with the lowest first, so that the borders between pieces
// count: "ab" then "c" hashes differently from "a" then "bc". Changing this form changes the
// digest of the same content.
void hash_piece(Sha256Stream* hash, const char* text, size_t length) {
    unsigned char size[8];
    uint64_t value = length;
    for (int i = 0; i < 8; ++i)
        size[i] = static_cast<unsigned char>(value >> (8 * i));
    hash->add(size, sizeof size);
    hash->add(text, length);
}

void judge_text(ContentScan* scan, const char* value, size_t length) {
    const ContentRules& rules = *scan->rules;
    if (rules.links_limited) {
        unsigned long found = links_in(value, length);
        // The sum stops at the largest unsigned long; a wrapped count could fall below the limit
        // again.
        scan->links = found > ~0UL - scan->links ? ~0UL : scan->links + found;
    }
    // One phrase found is enough: the rest of the form need not be searched.
    if (rules.blocked_words && !scan->caught[static_cast<int>(ContentRule::BlockedWords)] &&
        has_blocked_word(value, length, rules.blocked_words))
        catch_rule(scan, ContentRule::BlockedWords);
}

}  // namespace

bool content_rules_on(const ContentRules& rules) {
    return rules.links_limited || rules.blocked_words || rules.blocked_senders || rules.allowed_fields;
}

unsigned long links_in(const char* text, size_t length) {
    unsigned long count = 0;
    for (size_t i = 0; i < length; ++i) {
        const char* p = text + i;
        size_t left = length - i;
        if (left >= 7 && starts_with_ascii_nocase(p, "http://", 7)) {
            ++count;
            // The loop's own ++i adds the seventh byte, so the search goes on right after the
            // scheme.
            i += 6;
        } else if (left >= 8 && starts_with_ascii_nocase(p, "https://", 8)) {
            ++count;
            i += 7;
        } else if (left >= 4 && starts_with_ascii_nocase(p, "www.", 4) && !(i >= 2 && p[-1] == '/' && p[-2] == '/')) {
            ++count;
            i += 3;
        }
    }
    return count;
}

bool has_blocked_word(const char* text, size_t length, const char* words) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    const char* cursor = words;
    const char* phrase;
    size_t phrase_length;
    while (next_comma_entry(&cursor, &phrase, &phrase_length)) {
        unsigned char first = ascii_fold(static_cast<unsigned char>(phrase[0]));
        // Written as a sum, the condition also holds for a phrase longer than the text: the loop
        // then does not run. Comparing the folded first byte spares the full phrase_at call at
        // other positions.
        for (size_t at = 0; at + phrase_length <= length; ++at)
            if (ascii_fold(bytes[at]) == first && phrase_at(bytes, length, at, phrase, phrase_length))
                return true;
    }
    return false;
}

bool sender_is_blocked(const char* sender, const char* senders) {
    const char* start = sender;
    const char* end = sender + std::strlen(sender);
    trim_white(&start, &end);
    const char* domain = domain_of(start, end);
    size_t domain_length = domain ? static_cast<size_t>(end - domain) : 0;
    const char* cursor = senders;
    const char* entry;
    size_t length;
    while (next_list_entry(&cursor, &entry, &length)) {
        // An entry that starts with "@" is compared with the sender's domain, any other with the
        // whole trimmed sender. A sender without "@" has no domain and can match only the second
        // kind.
        if (entry[0] == '@') {
            if (domain && within_domain(domain, domain_length, entry + 1, length - 1))
                return true;
        } else if (same_ascii_nocase(start, static_cast<size_t>(end - start), entry, length)) {
            return true;
        }
    }
    return false;
}

bool blocked_senders_valid(const char* senders, FailReason* why) {
    const char* cursor = senders;
    const char* entry;
    size_t length;
    // Stops at the first bad entry, which alone is quoted in the reason. A list without entries
    // passes.
    while (next_list_entry(&cursor, &entry, &length)) {
        const char* domain = domain_of(entry, entry + length);
        if (!domain || domain == entry + length) {
            char shown[kQuotedCapacity];
            log_quote_bytes(shown, sizeof shown, entry, length);
            fail_reason_format(why, "\"Blocked senders\": %s is neither an address nor an @domain", shown);
            return false;
        }
    }
    return true;
}

bool field_is_allowed(const char* name, const char* allowed) {
    for (const char* always : kAlwaysAllowed)
        if (std::strcmp(name, always) == 0)
            return true;
    size_t name_length = std::strlen(name);
    const char* cursor = allowed;
    const char* entry;
    size_t length;
    while (next_comma_entry(&cursor, &entry, &length))
        if (length == name_length && std::memcmp(entry, name, length) == 0)
            return true;
    return false;
}

void content_scan_start(ContentScan* scan, const ContentRules* rules, const char* honeypot, const char* proof_field,
                        bool hashing) {
    // Only the pointers are kept, so the rules and both field names must outlive the scan.
    scan->rules = rules;
    scan->honeypot = honeypot;
    scan->proof_field = proof_field;
    scan->links = 0;
    scan->hashing = hashing;
    for (bool& caught : scan->caught)
        caught = false;
    // A list that cannot be read blocks whatever it might have listed.
    if (rules->blocked_words && !*rules->blocked_words)
        catch_rule(scan, ContentRule::BlockedWords);
    if (rules->blocked_senders && !*rules->blocked_senders)
        catch_rule(scan, ContentRule::BlockedSenders);
}

void content_scan_pair(ContentScan* scan, const char* name, const char* value, bool control) {
    // These fields leave before the hash as well as the rules, so two submissions that differ only
    // in them have the same digest.
    if (control || (scan->honeypot && std::strcmp(name, scan->honeypot) == 0) ||
        (scan->proof_field && std::strcmp(name, scan->proof_field) == 0))
        return;
    size_t length = std::strlen(value);
    if (scan->hashing) {
        // Name and value are hashed in the order the pairs come; the same pairs in another order
        // give another digest.
        hash_piece(&scan->hash, name, std::strlen(name));
        hash_piece(&scan->hash, value, length);
    }
    const ContentRules& rules = *scan->rules;
    if (rules.allowed_fields && !field_is_allowed(name, rules.allowed_fields))
        catch_rule(scan, ContentRule::AllowedFields);
    // An empty sender list was already caught in content_scan_start, so there is nothing to search
    // here.
    if (rules.blocked_senders && *rules.blocked_senders && std::strcmp(name, "sender") == 0 &&
        sender_is_blocked(value, rules.blocked_senders))
        catch_rule(scan, ContentRule::BlockedSenders);
    judge_text(scan, value, length);
}

// Without a field name, neither the allowed names nor the sender can be checked; links and blocked
// words still are.
void content_scan_raw(ContentScan* scan, const char* body) {
    size_t length = std::strlen(body);
    if (scan->hashing)
        hash_piece(&scan->hash, body, length);
    judge_text(scan, body, length);
}

bool content_rule_caught(const ContentScan& scan, ContentRule rule) {
    // Max links is worked out from the count on each call, and its place in `caught` stays unused.
    // With a limit of 2, two links pass and three are caught.
    if (rule == ContentRule::MaxLinks)
        return scan.rules->links_limited && scan.links > scan.rules->max_links;
    return scan.caught[static_cast<int>(rule)];
}

bool content_digest(ContentScan* scan, const unsigned char (*files)[kSha256Bytes], int count,
                    unsigned char out[kSha256Bytes]) {
    // Each file hash has the same fixed size, so no length is put before it. finish ends the
    // stream, so this comes after the last pair.
    for (int i = 0; i < count; ++i)
        scan->hash.add(files[i], kSha256Bytes);
    return scan->hash.finish(out);
}
