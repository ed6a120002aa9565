/*
 * Runs proof-of-work challenges through their whole life: pow_issue makes one, solve finds its
 * counter by brute force, and pow_check turns the posted answer into a set of findings. Time is an
 * argument throughout, so expiry and the time trap are tested without waiting. The key and the
 * record of used solutions live in a scratch directory, so successive calls on one Shield affect
 * each other and their order matters. The last test drives the used-solutions file directly,
 * without challenges.
 */
#include "shield/proof_of_work.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base64_text.h"
#include "common/crypto.h"
#include "shield/pow_key.h"
#include "shield/pow_used.h"
#include "test_files.h"

namespace {

// The expected JSON below spells out this value and this value plus 600, so a change here must be
// made there too.
const int64_t kNow = 1799000000;

// Reads a string value by plain search, so it needs JSON with no space after the colon and no
// escaped quotes in the value. The 4 covers the two quotes of the key, the colon and the opening
// quote: for "salt" the value starts 8 characters on.
std::string text_of(const std::string& json, const char* key) {
    size_t at = json.find(std::string("\"") + key + "\":\"");
    EXPECT_NE(at, std::string::npos) << key;
    at += std::strlen(key) + 4;
    return json.substr(at, json.find('"', at) - at);
}

// What the widget does: tries counters from 0 until the derived key starts
// with the prefix, and posts the challenge as it came with the solution.
std::string solve(const std::string& challenge) {
    // The password is the 16 bytes of the nonce followed by 4 bytes for the counter; each 32-digit
    // hex text fills 16 bytes.
    unsigned char password[20], salt[16], prefix[16];
    EXPECT_TRUE(hex_decode(text_of(challenge, "nonce").c_str(), 32, password));
    EXPECT_TRUE(hex_decode(text_of(challenge, "salt").c_str(), 32, salt));
    EXPECT_TRUE(hex_decode(text_of(challenge, "keyPrefix").c_str(), 32, prefix));
    for (uint32_t counter = 0; counter < kPowCounterSpan; ++counter) {
        // The counter goes in with its highest byte first: 258 becomes 00 00 01 02.
        for (int i = 0; i < 4; ++i)
            password[16 + i] = static_cast<unsigned char>(counter >> (24 - 8 * i));
        unsigned char key[32];
        // The single iteration agrees with the "cost":1 that the issued challenge states; a higher
        // cost would need the same number here.
        EXPECT_TRUE(crypto_pbkdf2_hmac_sha256(password, sizeof password, salt, sizeof salt, 1, key, sizeof key));
        // The first 16 of the 32 key bytes decide; the whole key is then posted as 64 hex digits.
        if (std::memcmp(key, prefix, sizeof prefix) != 0)
            continue;
        char hex[65];
        hex_encode(key, sizeof key, hex);
        return base64_text("{\"challenge\":" + challenge + ",\"solution\":{\"counter\":" + std::to_string(counter) +
                           ",\"derivedKey\":\"" + hex + "\",\"time\":1.5}}");
    }
    ADD_FAILURE() << "no counter solves " << challenge;
    return "";
}

struct Shield {
    ScratchDir dir;
    // The 600 is the lifetime in seconds: a challenge issued at kNow expires at 1799000600.
    ShieldRule rule{true, nullptr, 600, 1, 0};

    std::string issue(int64_t now = kNow) {
        char json[kPowChallengeCapacity];
        FailReason why;
        EXPECT_TRUE(pow_issue(rule, dir.path().string().c_str(), nullptr, now, json, sizeof json, &why)) << why.text;
        return json;
    }

    // Expects the check to be carried out, whatever it finds. The case where it cannot be is
    // tested by NoKeyNoCheck, which calls pow_check itself.
    BotFindings check(const std::string& value, int64_t now = kNow) {
        static ProofField field;
        // The field is static and so outlives the call; it is cleared to keep a longer earlier
        // value from leaving bytes behind.
        field = ProofField{};
        field.given = true;
        std::strcpy(field.value, value.c_str());
        BotFindings findings{};
        FailReason trouble;
        EXPECT_TRUE(pow_check(rule, field, dir.path().string().c_str(), nullptr, now, &findings, &trouble))
            << trouble.text;
        return findings;
    }
};

// Comparing whole sets for equality also catches a finding that was not expected beside the wanted
// one.
BotFindings only(BotFinding finding) {
    BotFindings findings{};
    bot_finding_add(&findings, finding);
    return findings;
}

TEST(ProofOfWork, AnIssuedChallengeSolvedOncePasses) {
    Shield shield;
    std::string challenge = shield.issue();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the challenge begins with this text.
    EXPECT_EQ(challenge.rfind("{\"parameters\":{\"algorithm\":\"PBKDF2/SHA-256\",\"cost\":1,"
                              "\"data\":{\"issuedAt\":1799000000},\"expiresAt\":1799000600,"
                              "\"keyLength\":32,",
                              0),
              0u)
        << challenge;
    std::string value = solve(challenge);
    EXPECT_EQ(shield.check(value).set, 0u);
    // The first check recorded the solution, so the same value at the same time is now reported as
    // reused and nothing else.
    EXPECT_EQ(shield.check(value).set, only(BotFinding::ProofReused).set);
    EXPECT_EQ(read_file(shield.dir.file(kPowKeyFileName)).size(), kPowKeyDigits + 1);
    EXPECT_EQ(read_file(shield.dir.file(kPowUsedFileName)).size(), kPowUsedFileSize);
}

// The end of the lifetime is inclusive: 600 seconds pass and 601 do not. With a time trap of 3, 2
// seconds are too few and 3 are enough. Each row has a Shield of its own, so no key or used
// solution carries over.
TEST(ProofOfWork, TimesAreJudgedFromTheIssue) {
    struct Case {
        const char* label;
        int64_t used_at;
        unsigned long min_fill;
        BotFindings want;
    } cases[] = {
        {"at once", kNow, 0, {}},
        {"on its last second", kNow + 600, 0, {}},
        {"a second too late", kNow + 601, 0, only(BotFinding::ProofExpired)},
        {"before it was issued", kNow - 1, 0, only(BotFinding::ProofFuture)},
        {"sooner than the time trap", kNow + 2, 3, only(BotFinding::TooFast)},
        {"as the time trap ends", kNow + 3, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Shield shield;
        shield.rule.min_fill_seconds = c.min_fill;
        EXPECT_EQ(shield.check(solve(shield.issue()), c.used_at).set, c.want.set);
    }
}

// The time is still good and the solution was not checked before, so the changed key alone
// accounts for the finding.
TEST(ProofOfWork, ANewKeyFailsTheChallengesBeforeIt) {
    Shield shield;
    std::string value = solve(shield.issue());
    FailReason why;
    ASSERT_TRUE(pow_key_rotate(shield.dir.path().string().c_str(), &why)) << why.text;
    EXPECT_EQ(shield.check(value).set, only(BotFinding::ProofForged).set);
}

// Covers a missing key, where pow_check returns false yet still sets a finding, and a malformed
// one, where pow_issue refuses and leaves the file untouched. Sixty-four capital A's have the
// right length but do not pass as hex digits.
TEST(ProofOfWork, NoKeyNoCheck) {
    Shield shield;
    ProofField field{};
    field.given = true;
    std::strcpy(field.value, "e30=");
    BotFindings findings{};
    FailReason trouble;
    EXPECT_FALSE(pow_check(shield.rule, field, shield.dir.path().string().c_str(), nullptr, kNow, &findings, &trouble));
    EXPECT_EQ(findings.set, only(BotFinding::ProofNoKey).set);
    EXPECT_NE(std::strstr(trouble.text, "no challenge has been issued"), nullptr) << trouble.text;
    write_file(shield.dir.file(kPowKeyFileName), std::string(64, 'A') + "\n");
    char json[kPowChallengeCapacity];
    EXPECT_FALSE(
        pow_issue(shield.rule, shield.dir.path().string().c_str(), nullptr, kNow, json, sizeof json, &trouble));
    EXPECT_NE(std::strstr(trouble.text, "does not hold 64 hex digits"), nullptr) << trouble.text;
    EXPECT_EQ(read_file(shield.dir.file(kPowKeyFileName)), std::string(64, 'A') + "\n") << "left as it is";
}

TEST(UsedSolutions, ExpiredOnesMakeRoomAndLiveOnesDoNot) {
    ScratchDir dir;
    std::string path = dir.file(kPowUsedFileName);
    FailReason why;
    unsigned char id[kPowUsedIdSize] = {};
    // Every id with these first 8 bytes shares one window of slots.
    auto remember = [&](unsigned char last, int64_t expires, int64_t now) {
        id[15] = last;
        return pow_used_remember_in(dir.path().string().c_str(), id, expires, now, &why);
    };
    // Fills the window with ids that stay live until kNow + 10. The id 200 used below is a new one
    // only while kPowUsedWindow is at most 200.
    for (unsigned i = 0; i < kPowUsedWindow; ++i)
        ASSERT_EQ(remember(static_cast<unsigned char>(i), kNow + 10, kNow), UsedVerdict::Fresh) << why.text;
    EXPECT_EQ(remember(0, kNow + 10, kNow), UsedVerdict::Reused);
    EXPECT_EQ(remember(200, kNow + 10, kNow), UsedVerdict::Full);
    // One second past kNow + 10 the old entries no longer count, so the id refused as Full a
    // moment ago finds a slot.
    EXPECT_EQ(remember(200, kNow + 20, kNow + 11), UsedVerdict::Fresh) << "the expired made room";
    EXPECT_EQ(remember(0, kNow + 20, kNow + 11), UsedVerdict::Fresh) << "an expired one is forgotten";
    EXPECT_EQ(read_file(path).size(), kPowUsedFileSize);

    write_file(path, "TOVUSED1 and then something else");
    EXPECT_EQ(remember(0, kNow + 10, kNow), UsedVerdict::Fresh) << "a file of another shape is made afresh";
    EXPECT_EQ(read_file(path).size(), kPowUsedFileSize);
}

}  // namespace
