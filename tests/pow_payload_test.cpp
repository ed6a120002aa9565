#include "shield/pow_payload.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base64_text.h"

namespace {

const char kParameters[] =
    "{\"algorithm\":\"PBKDF2/SHA-256\",\"cost\":5000,\"data\":{\"issuedAt\":1798999400},"
    "\"expiresAt\":1799000000,\"keyLength\":32,"
    "\"keyPrefix\":\"00112233445566778899aabbccddeeff\","
    "\"keySignature\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\","
    "\"nonce\":\"ffeeddccbbaa99887766554433221100\",\"salt\":\"0f0e0d0c0b0a09080706050403020100\"}";
const char kSignature[] = "\"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210\"";
const char kDerived[] = "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"";

std::string payload(const std::string& parameters, const std::string& solution) {
    return "{\"challenge\":{\"parameters\":" + parameters + ",\"signature\":" + kSignature +
           "},\"solution\":" + solution + "}";
}

std::string solution(const std::string& counter, const std::string& rest = ",\"time\":123.4") {
    return std::string("{\"counter\":") + counter + ",\"derivedKey\":" + kDerived + rest + "}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(PowPayload, ReadsWhatTheWidgetPostsAndSignsItsParametersAsSent) {
    PowPayload read;
    ASSERT_TRUE(pow_payload_read(base64_text(payload(kParameters, solution("123"))).c_str(), &read));
    EXPECT_STREQ(read.parameters.algorithm, "PBKDF2/SHA-256");
    EXPECT_EQ(read.parameters.cost, 5000u);
    EXPECT_EQ(read.parameters.issued_at, 1798999400);
    EXPECT_EQ(read.parameters.expires_at, 1799000000);
    EXPECT_EQ(read.parameters.key_length, 32u);
    EXPECT_STREQ(read.parameters.nonce, "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(read.counter, 123u);
    EXPECT_EQ(std::string("\"") + read.derived_key + "\"", kDerived);
    EXPECT_EQ(std::string("\"") + read.signature + "\"", kSignature);
    char json[512];
    ASSERT_GT(pow_parameters_json(read.parameters, json, sizeof json), 0u);
    EXPECT_STREQ(json, kParameters);
}

TEST(PowPayload, TakesOnlyTheProtocolsShapes) {
    std::string good = payload(kParameters, solution("123"));
    struct Case {
        const char* label;
        std::string json;
        bool readable;
    } cases[] = {
        {"without the solving time", payload(kParameters, solution("0", "")), true},
        {"blanks between tokens",
         replaced(replaced(good, "{\"challenge\":", "{ \"challenge\" :\n"), ",\"solution\"", " ,\t\"solution\""), true},
        {"the largest counter", payload(kParameters, solution("4294967295")), true},
        {"the time in any JSON number", payload(kParameters, solution("1", ",\"time\":-1.5e+3")), true},
        {"members in another order",
         "{\"solution\":" + solution("1") + ",\"challenge\":{\"signature\":" + kSignature +
             ",\"parameters\":" + kParameters + "}}",
         true},
        {"a counter past 32 bits", payload(kParameters, solution("4294967296")), false},
        {"a counter with a fraction", payload(kParameters, solution("1.0")), false},
        {"a negative counter", payload(kParameters, solution("-1")), false},
        {"a counter with a leading zero", payload(kParameters, solution("01")), false},
        {"a counter as a string", payload(kParameters, solution("\"1\"")), false},
        {"no counter", payload(kParameters, std::string("{\"derivedKey\":") + kDerived + "}"), false},
        {"a member twice", payload(kParameters, solution("1", ",\"counter\":2")), false},
        {"a member the protocol has and this gateway never issues",
         payload(replaced(kParameters, "\"cost\":5000", "\"cost\":5000,\"memoryCost\":1"), solution("1")), false},
        {"data without the issue", payload(replaced(kParameters, "{\"issuedAt\":1798999400}", "{}"), solution("1")),
         false},
        {"data with more than the issue",
         payload(replaced(kParameters, "\"issuedAt\":1798999400", "\"issuedAt\":1798999400,\"x\":1"), solution("1")),
         false},
        {"no data", payload(replaced(kParameters, "\"data\":{\"issuedAt\":1798999400},", ""), solution("1")), false},
        {"data nested deeper",
         payload(replaced(kParameters, "{\"issuedAt\":1798999400}", "{\"issuedAt\":{\"x\":1}}"), solution("1")), false},
        {"an unknown member", replaced(good, "{\"challenge\"", "{\"x\":1,\"challenge\""), false},
        {"upper-case hex", replaced(good, "ffeeddccbbaa9988", "FFEEDDCCBBAA9988"), false},
        {"hex of another length", replaced(good, "ffeeddccbbaa9988", "ffeeddccbbaa998"), false},
        {"an escape in a string", replaced(good, "PBKDF2/SHA-256", "PBKDF2\\/SHA-256"), false},
        {"trailing text", good + "x", false},
        {"a second value", good + "{}", false},
        {"an array in place of an object", replaced(good, "\"solution\":{", "\"solution\":[{") + "]", false},
        {"cut short", good.substr(0, good.size() - 1), false},
        {"empty", "", false},
        {"not an object", "[]", false},
        {"a byte 0", replaced(good, "PBKDF2", std::string("PB\0DF2", 6)), false},
        {"over 2 KiB", replaced(good, "{\"challenge\"", "{" + std::string(2048, ' ') + "\"challenge\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PowPayload read;
        EXPECT_EQ(pow_payload_read(base64_text(c.json).c_str(), &read), c.readable);
    }
}

TEST(PowPayload, TakesOnlyPaddedStandardBase64) {
    std::string field = base64_text(payload(kParameters, solution("7")));
    PowPayload read;
    ASSERT_TRUE(pow_payload_read(field.c_str(), &read));
    std::string cases[] = {
        field.substr(0, field.size() - 1),   replaced(field, "e", "-"),
        replaced(field, "e", "_"),           field + "====",
        replaced(field, "e", "e="),          " " + field,
        std::string(kPowFieldCapacity, 'A'),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_FALSE(pow_payload_read(text.c_str(), &read));
    }
}

TEST(PowPayload, HexBothWays) {
    unsigned char bytes[4];
    ASSERT_TRUE(hex_decode("00ff10a5", 8, bytes));
    char text[9];
    hex_encode(bytes, sizeof bytes, text);
    EXPECT_STREQ(text, "00ff10a5");
    EXPECT_FALSE(hex_decode("00FF", 4, bytes));
    EXPECT_FALSE(hex_decode("0g", 2, bytes));
    EXPECT_FALSE(hex_decode("000", 3, bytes));
}

}  // namespace
