/*
 * Holds the crypto wrappers to known answers: SHA-256 in one call and as a stream, HMAC, PBKDF2
 * and the constant-time comparison. Digests are compared as hex text, so a failure prints
 * something readable.
 */
#include "common/crypto.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// The bytes are unsigned, so each prints as exactly two digits, 10 as 0a, and pair needs room for
// those and the closing zero.
std::string hex(const unsigned char* bytes, size_t size) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace

// Published vectors: FIPS 180-2's "abc", RFC 4231's test case 2, and
// RFC 7914's PBKDF2-HMAC-SHA256 vector.
TEST(Crypto, Sha256KnownVectors) {
    unsigned char digest[kSha256Bytes];
    ASSERT_TRUE(crypto_sha256("abc", 3, digest));
    EXPECT_EQ(hex(digest, sizeof digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_TRUE(crypto_sha256("", 0, digest));
    EXPECT_EQ(hex(digest, sizeof digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, StreamMatchesOneCallAcrossPiecesAndStartsAgain) {
    std::string data(100000, 'x');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    unsigned char whole[kSha256Bytes];
    ASSERT_TRUE(crypto_sha256(data.data(), data.size(), whole));

    Sha256Stream stream;
    // Piece sizes run 1, 4, 13, 40, 121, 364, 96 and so on, never above 997, so the cuts fall at
    // many offsets within the 64-byte blocks of SHA-256. The last piece is shortened to what is
    // left.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 997 + 1)
        stream.add(data.data() + at, std::min(piece, data.size() - at));
    unsigned char pieces[kSha256Bytes];
    ASSERT_TRUE(stream.finish(pieces));
    EXPECT_EQ(hex(pieces, sizeof pieces), hex(whole, sizeof whole));

    // The stream is used again without being set up anew: finish must leave it as fresh as a new
    // one.
    stream.add("abc", 3);
    ASSERT_TRUE(stream.finish(pieces));
    EXPECT_EQ(hex(pieces, sizeof pieces), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacSha256KnownVector) {
    unsigned char mac[kSha256Bytes];
    const std::string data = "what do ya want for nothing?";
    ASSERT_TRUE(crypto_hmac_sha256("Jefe", 4, data.data(), data.size(), mac));
    EXPECT_EQ(hex(mac, sizeof mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Pbkdf2HmacSha256KnownVectorAndZeroRounds) {
    // Sixty-four bytes are two SHA-256 outputs, so the second derived block is checked as well as
    // the first.
    unsigned char key[64];
    ASSERT_TRUE(crypto_pbkdf2_hmac_sha256("passwd", 6, "salt", 4, 1, key, sizeof key));
    EXPECT_EQ(hex(key, sizeof key),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // Zero rounds must be refused and not yield a key.
    EXPECT_FALSE(crypto_pbkdf2_hmac_sha256("passwd", 6, "salt", 4, 0, key, sizeof key));
}

TEST(Crypto, ConstantTimeCompare) {
    EXPECT_TRUE(bytes_equal_constant_time("abcd", "abcd", 4));
    EXPECT_FALSE(bytes_equal_constant_time("abcd", "abce", 4));
    // The difference is in the first byte here and in the last one above; either must be found.
    EXPECT_FALSE(bytes_equal_constant_time("xbcd", "abcd", 4));
    EXPECT_TRUE(bytes_equal_constant_time("", "", 0));
}
