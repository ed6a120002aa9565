/*
 * Checks the content rules on two levels: first the matchers for links, words, senders and field
 * names, then the scan that applies them to a whole submission. A scan is started with its rules
 * and the names of the fields to leave out, fed pair by pair or with a raw body, and then asked
 * which rules caught something. The same scan can also yield a digest of the content and its
 * files. The helpers caught, scan_findings and digest_of run that order of calls, so that the
 * tests state only input and result.
 */
#include "guards/content_rules.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ContentRules, LinksCountEachSchemeAndEachWwwThatNoSchemeStarted) {
    struct Case {
        const char* text;
        unsigned long links;
    } cases[] = {
        {"", 0},
        {"no link here, only http: and www", 0},
        {"http://a.example", 1},
        {"HTTPS://A.EXAMPLE/x", 1},
        {"see www.a.example", 1},
        {"https://www.a.example", 1},
        {"//www.a.example", 0},
        {"/www.a.example", 1},
        {"hTtP://a https://b www.c WwW.d", 4},
        {"http://http://", 2},
        {"wwww.a.example", 1},
        {"http:/a.example https:b", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(links_in(c.text, std::strlen(c.text)), c.links) << c.text;
}

TEST(ContentRules, LinksAreCountedWithinTheGivenLengthOnly) {
    const char text[] = "http://a http://b";
    EXPECT_EQ(links_in(text, 8), 1u);
    // Six bytes hold only http:/ and the scheme is incomplete, although the text goes on behind
    // the limit.
    EXPECT_EQ(links_in(text, 6), 0u);
}

TEST(ContentRules, BlockedWordsMatchWholeAndCaseBlind) {
    // Commas part the entries, so a blank inside one belongs to it: free money is a single entry.
    // Blanks around an entry are trimmed, and the empty pieces between commas must not match
    // anything.
    const char* words = " casino ,free money,,  ";
    // A letter, a digit or a byte above ASCII next to the word makes it part of a longer one, so
    // casino2 and a casino after an accented letter pass. An underscore counts as an edge, so
    // _casino_ is blocked. The blank inside an entry must match exactly, which is why two blanks
    // in free money do not.
    struct Case {
        const char* text;
        bool blocked;
    } cases[] = {
        {"casino", true},
        {"Visit our CASINO today", true},
        {"casino!", true},
        {"(casino)", true},
        {"casinos", false},
        {"megacasino", false},
        {"casino2", false},
        {"2casino", false},
        {"_casino_", true},
        {"\xc3\xa9"
         "casino",
         false},
        {"casino\xc3\xa9", false},
        {"get FREE Money now", true},
        {"free  money", false},
        {"freemoney", false},
        {"free money\n", true},
        {"", false},
        {"casin", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(has_blocked_word(c.text, std::strlen(c.text), words), c.blocked) << c.text;
    // A list of nothing but separators holds no word and so blocks nothing.
    EXPECT_FALSE(has_blocked_word("casino", 6, " , ,"));
}

TEST(ContentRules, BlockedSendersMatchAddressesAndDomainsWithTheirSubdomains) {
    // Comma, blank and line end all part the entries here, and the mixed case of the last one must
    // not matter.
    const char* senders = "spam@example.org, @bad.example\n@Worse.Example";
    struct Case {
        const char* sender;
        bool blocked;
    } cases[] = {
        {"spam@example.org", true},
        {"  SPAM@Example.ORG ", true},
        {"spam2@example.org", false},
        {"ham@example.org", false},
        {"x@bad.example", true},
        {"x@mail.bad.example", true},
        {"x@notbad.example", false},
        {"x@bad.example.org", false},
        {"x@worse.example", true},
        {"bad.example", false},
        {"", false},
        {"a@b@bad.example", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sender_is_blocked(c.sender, senders), c.blocked) << c.sender;
}

TEST(ContentRules, BlockedSendersMustBeAddressesOrDomains) {
    FailReason why;
    EXPECT_TRUE(blocked_senders_valid("a@b.example @c.example", &why));
    EXPECT_TRUE(blocked_senders_valid("", &why));
    for (const char* bad : {"spammer", "a@b.example, nobody", "@", "x@"}) {
        // Emptied before each call, so that the message of the previous bad entry cannot satisfy
        // the search below.
        why.text[0] = '\0';
        EXPECT_FALSE(blocked_senders_valid(bad, &why)) << bad;
        EXPECT_NE(std::strstr(why.text, "neither an address nor an @domain"), nullptr) << why.text;
    }
}

TEST(ContentRules, AllowedFieldsAlwaysAllowTheFourNamesAndMatchTheRestExactly) {
    // Entries are trimmed at their ends but keep inner blanks, so my field is one name and my
    // alone is not allowed. Case counts, unlike in the word and sender lists.
    const char* allowed = "comment, attachment , my field";
    for (const char* name : {"mailto", "subject", "sender", "name", "comment", "attachment", "my field"})
        EXPECT_TRUE(field_is_allowed(name, allowed)) << name;
    for (const char* name : {"Comment", "comments", "commen", "my", "", "Name", "website"})
        EXPECT_FALSE(field_is_allowed(name, allowed)) << name;
    EXPECT_TRUE(field_is_allowed("sender", ""));
    EXPECT_FALSE(field_is_allowed("comment", ""));
}

// One field as the scan receives it. The test sets control itself, so a name beginning with
// Tovanel- can be tried both as a control field and as an ordinary one.
struct Pair {
    const char* name;
    const char* value;
    bool control;
};

// The rules that caught the pairs, by their settings' names.
std::string caught(const ContentScan& scan) {
    // Indexed by the value of ContentRule, so the order must follow that enum and there must be a
    // name for each rule up to kContentRuleCount.
    static const char* const kNames[] = {"Max links", "Blocked words", "Blocked senders", "Allowed fields"};
    std::string names;
    for (int i = 0; i < kContentRuleCount; ++i)
        if (content_rule_caught(scan, static_cast<ContentRule>(i)))
            names += (names.empty() ? "" : ", ") + std::string(kNames[i]);
    return names;
}

std::string scan_findings(const ContentRules& rules, const std::vector<Pair>& pairs) {
    // One static scan serves every call, so content_scan_start has to clear what the last
    // submission left; links still counted from before would show up as a false catch in the next
    // expectation.
    static ContentScan scan;
    content_scan_start(&scan, &rules, "website_url", "altcha", false);
    for (const Pair& pair : pairs)
        content_scan_pair(&scan, pair.name, pair.value, pair.control);
    return caught(scan);
}

TEST(ContentScan, MaxLinksPassesAtTheLimitAndCatchesPastIt) {
    ContentRules rules{};
    rules.links_limited = true;
    rules.max_links = 2;
    // Links add up over the fields: one in the comment and one in the name make two, which is the
    // limit and passes. The next call has three.
    EXPECT_EQ(scan_findings(rules, {{"comment", "http://a", false}, {"name", "www.b", false}}), "");
    EXPECT_EQ(scan_findings(rules, {{"comment", "http://a www.c", false}, {"name", "www.b", false}}), "Max links");
    // A limit of zero means that no link is allowed. That there is a limit at all is told by
    // links_limited, not by the number.
    rules.max_links = 0;
    EXPECT_EQ(scan_findings(rules, {{"comment", "no link", false}}), "");
    EXPECT_EQ(scan_findings(rules, {{"comment", "www.a", false}}), "Max links");
}

TEST(ContentScan, ControlFieldsTheHoneypotAndTheProofFieldAreNotJudged) {
    ContentRules rules{};
    rules.links_limited = true;
    rules.max_links = 0;
    rules.blocked_words = "casino";
    rules.allowed_fields = "comment";
    // The three skipped fields carry links, a blocked word and names outside the allowed list, so
    // judging any one of them would spoil the empty result.
    EXPECT_EQ(scan_findings(rules, {{"Tovanel-Redirect", "https://casino.example/", true},
                                    {"website_url", "http://casino", false},
                                    {"altcha", "www.casino", false},
                                    {"comment", "hello", false}}),
              "");
    // The same name that is no control field of the gateway's is judged.
    EXPECT_EQ(scan_findings(rules, {{"Tovanel-Other", "fine", false}}), "Allowed fields");
    EXPECT_EQ(scan_findings(rules, {{"comment", "casino", false}}), "Blocked words");
}

TEST(ContentScan, EachRuleCatchesOnItsOwnAndAllTogether) {
    ContentRules rules{};
    rules.links_limited = true;
    rules.max_links = 1;
    rules.blocked_words = "casino";
    rules.blocked_senders = "@spam.example";
    rules.allowed_fields = "comment";
    // Exactly one link, a sender elsewhere and only allowed names: this submission comes close to
    // the rules without breaking one.
    EXPECT_EQ(scan_findings(rules, {{"sender", "ann@example.org", false}, {"comment", "hi at http://a", false}}), "");
    EXPECT_EQ(scan_findings(rules, {{"comment", "http://a www.b", false}}), "Max links");
    EXPECT_EQ(scan_findings(rules, {{"name", "Casino Royale", false}}), "Blocked words");
    EXPECT_EQ(scan_findings(rules, {{"sender", "bot@mail.spam.example", false}}), "Blocked senders");
    EXPECT_EQ(scan_findings(rules, {{"phone", "1", false}}), "Allowed fields");
    // Only the sender field is a sender.
    EXPECT_EQ(scan_findings(rules, {{"comment", "bot@spam.example", false}}), "");
    // The two links sit in different fields and together pass the limit of one. The result lists
    // the rules in the order of the enum, not in the order in which the fields broke them.
    EXPECT_EQ(scan_findings(rules, {{"sender", "bot@mail.spam.example", false},
                                    {"comment", "casino http://a", false},
                                    {"extra", "www.b", false}}),
              "Max links, Blocked words, Blocked senders, Allowed fields");
}

TEST(ContentScan, ListsThatCannotBeReadCatchEverySubmission) {
    ContentRules rules{};
    rules.blocked_words = "";
    // Caught without a single pair, so the answer cannot depend on a matcher having run.
    EXPECT_EQ(scan_findings(rules, {}), "Blocked words");
    // A null list switches its rule off, which leaves the next list as the only one that can
    // catch.
    rules.blocked_words = nullptr;
    rules.blocked_senders = "";
    EXPECT_EQ(scan_findings(rules, {{"sender", "a@b.example", false}}), "Blocked senders");
    rules.blocked_senders = nullptr;
    rules.allowed_fields = "";
    // The names that need no entry in the list, here name and sender, still pass.
    EXPECT_EQ(scan_findings(rules, {{"name", "Ann", false}, {"sender", "a@b.example", false}}), "");
    EXPECT_EQ(scan_findings(rules, {{"comment", "hi", false}}), "Allowed fields");
}

TEST(ContentScan, RulesThatAreOffFindNothing) {
    ContentRules rules{};
    EXPECT_FALSE(content_rules_on(rules));
    EXPECT_EQ(scan_findings(rules, {{"comment", "http://a http://b casino", false}, {"x", "y", false}}), "");
    rules.allowed_fields = "";
    EXPECT_TRUE(content_rules_on(rules));
}

TEST(ContentScan, ARawBodyIsJudgedAsText) {
    ContentRules rules{};
    rules.links_limited = true;
    rules.max_links = 0;
    rules.blocked_words = "casino";
    rules.allowed_fields = "comment";
    static ContentScan scan;
    // A raw body has no field names, so there is no honeypot or proof field to skip, and the
    // Allowed fields rule finds nothing although it is on.
    content_scan_start(&scan, &rules, nullptr, nullptr, false);
    content_scan_raw(&scan, "casino at http://a");
    EXPECT_EQ(caught(scan), "Max links, Blocked words");
}

// Returns the raw digest bytes. The rules stay off, because only the last argument of
// content_scan_start, which asks for the digest, matters here.
std::string digest_of(const std::vector<Pair>& pairs, const std::vector<std::string>& files = {}) {
    ContentRules rules{};
    static ContentScan scan;
    content_scan_start(&scan, &rules, "website_url", "altcha", true);
    for (const Pair& pair : pairs)
        content_scan_pair(&scan, pair.name, pair.value, pair.control);
    // The file hashes lie end to end, that of file i at i * kSha256Bytes, so the buffer can be
    // passed on as an array of fixed-size rows.
    std::vector<unsigned char> hashes(files.size() * kSha256Bytes);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(crypto_sha256(files[i].data(), files[i].size(), &hashes[i * kSha256Bytes]));
    unsigned char out[kSha256Bytes];
    EXPECT_TRUE(content_digest(&scan, reinterpret_cast<const unsigned char(*)[kSha256Bytes]>(hashes.data()),
                               static_cast<int>(files.size()), out));
    // The length is given because a digest may contain zero bytes, at which a plain C string would
    // end.
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

TEST(ContentScan, TheDigestCoversTheContentAndEachFileButNotWhatItLeavesOut) {
    std::string base = digest_of({{"name", "Ann", false}, {"comment", "hi", false}});
    EXPECT_EQ(base, digest_of({{"name", "Ann", false}, {"comment", "hi", false}}));
    // A repeated submission may bring a fresh proof of work and other control fields; its digest
    // must stay the same or the copy would not be recognised.
    EXPECT_EQ(base, digest_of({{"name", "Ann", false},
                               {"Tovanel-Page", "thanks.htm", true},
                               {"altcha", "new solution", false},
                               {"website_url", "", false},
                               {"comment", "hi", false}}));
    // Pieces are framed: moving a byte from a name to its value changes it.
    EXPECT_NE(base, digest_of({{"nam", "eAnn", false}, {"comment", "hi", false}}));
    EXPECT_NE(base, digest_of({{"name", "Ann", false}, {"comment", "hi!", false}}));
    // The order of the fields is part of the content.
    EXPECT_NE(base, digest_of({{"comment", "hi", false}, {"name", "Ann", false}}));
    std::string with_file = digest_of({{"name", "Ann", false}, {"comment", "hi", false}}, {"file one"});
    EXPECT_NE(base, with_file);
    EXPECT_EQ(with_file, digest_of({{"name", "Ann", false}, {"comment", "hi", false}}, {"file one"}));
    EXPECT_NE(with_file, digest_of({{"name", "Ann", false}, {"comment", "hi", false}}, {"file two"}));
}

}  // namespace
