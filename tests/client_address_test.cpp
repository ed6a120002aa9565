/*
 * Checks how client_key turns a remote address, a forwarded-for header and a list of trusted
 * proxies into one text key per client, and how trusted_proxies_valid judges such a list. IPv4
 * addresses give themselves and IPv6 addresses give their /64 prefix, while text that is no
 * address is used as it stands. The header counts only when the remote address is on the trusted
 * list; it is then read from the right until a hop that is not trusted. Most tests go through
 * key_of, while the tests for short buffers call client_key directly.
 */
#include "guards/client_address.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

const size_t kKeyCapacity = 64;

std::string key_of(const char* remote_addr, const char* forwarded_for = nullptr, const char* trusted = nullptr) {
    char out[kKeyCapacity];
    // The fill makes sure that the terminator comes from client_key itself: a key left without one
    // would be followed by X and fail the comparison.
    std::memset(out, 'X', sizeof out);
    client_key(remote_addr, forwarded_for, trusted, out, sizeof out);
    return out;
}

TEST(ClientKey, AddressFormsGiveOneCanonicalKey) {
    struct Case {
        const char* name;
        const char* remote_addr;
        const char* want;
    } cases[] = {
        {"IPv4", "192.0.2.7", "192.0.2.7"},
        {"IPv4 lowest", "0.0.0.0", "0.0.0.0"},
        {"IPv4 highest", "255.255.255.255", "255.255.255.255"},
        {"IPv6 full", "2001:0db8:0001:0002:0003:0004:0005:0006", "2001:db8:1:2::/64"},
        {"IPv6 compressed", "2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"IPv6 upper case", "2001:DB8:1:2::ABCD", "2001:db8:1:2::/64"},
        {"IPv6 zeros in the prefix", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::/64"},
        {"IPv6 one zero group is not compressed", "2001:db8:0:1::5", "2001:db8:0:1::/64"},
        {"IPv6 the longest zero run is compressed", "1:0:0:2:ffff::", "1:0:0:2::/64"},
        {"IPv6 a longer run wins over an earlier one", "0:0:0:1::1", "0:0:0:1::/64"},
        {"IPv6 seven groups and a gap", "1:2:3:4:5:6:7::", "1:2:3:4::/64"},
        {"IPv6 loopback", "::1", "::/64"},
        {"IPv6 unspecified", "::", "::/64"},
        {"IPv6 zone id dropped", "fe80::1%eth0", "fe80::/64"},
        {"IPv6 numeric zone id dropped", "fe80::abcd%3", "fe80::/64"},
        {"IPv6 with an IPv4 tail", "64:ff9b::192.0.2.7", "64:ff9b::/64"},
        {"IPv6 six groups and an IPv4 tail", "1:2:3:4:5:6:192.0.2.7", "1:2:3:4::/64"},
        {"IPv4-mapped", "::ffff:192.0.2.7", "192.0.2.7"},
        {"IPv4-mapped in hex", "::FFFF:c000:0207", "192.0.2.7"},
        {"IPv4-mapped in full", "0:0:0:0:0:ffff:192.0.2.7", "192.0.2.7"},
        {"IPv4-compatible is IPv6", "::192.0.2.7", "::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_of(c.remote_addr), c.want);
    }
}

TEST(ClientKey, WhatIsNoAddressIsUsedAsGiven) {
    const char* cases[] = {
        "256.1.1.1",
        "01.2.3.4",
        "1.2.3",
        "1.2.3.4.5",
        "1..2.3",
        "1.2.3.4 ",
        "1.2.3.4%eth0",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::8",
        "1::2::3",
        "12345::",
        ":1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:",
        ":::",
        "g::1",
        "fe80::1%",
        "::ffff:192.0.2.256",
        "1:2:3:4:5:6:7:192.0.2.7",
        "::192.0.2.7:1",
        "[2001:db8::1]",
        "localhost",
        "-",
    };
    for (const char* remote_addr : cases) {
        SCOPED_TRACE(remote_addr);
        EXPECT_EQ(key_of(remote_addr), remote_addr);
    }
}

TEST(ClientKey, NoRemoteAddressIsOneSharedKey) {
    EXPECT_EQ(key_of(nullptr), "");
    EXPECT_EQ(key_of(""), "");
    // An empty remote address is on no trusted list, so the header is not believed and the key
    // stays empty.
    EXPECT_EQ(key_of("", "203.0.113.9", "10.0.0.1"), "");
}

TEST(ClientKey, TheKeyIsCutToTheRoomGiven) {
    std::string garbage(300, 'x');
    char out[16];
    client_key(garbage.c_str(), nullptr, nullptr, out, sizeof out);
    // A buffer of 16 holds 15 characters and the terminator.
    EXPECT_EQ(std::string(out), std::string(15, 'x'));

    char small[8];
    client_key("2001:db8:1:2::1", nullptr, nullptr, small, sizeof small);
    // The whole key would be 2001:db8:1:2::/64, so the cut applies to finished keys as well as to
    // raw text.
    EXPECT_EQ(std::string(small), "2001:db");

    char untouched = 'U';
    // With no room at all, not even a terminator may be written.
    client_key("192.0.2.7", nullptr, nullptr, &untouched, 0);
    EXPECT_EQ(untouched, 'U');
}

TEST(ClientKey, ForwardedForIsBelievedOnlyFromTrustedProxies) {
    struct Case {
        const char* name;
        const char* remote_addr;
        const char* forwarded_for;
        const char* trusted;
        const char* want;
    } cases[] = {
        {"no trusted list", "10.0.0.1", "203.0.113.9", nullptr, "10.0.0.1"},
        {"the remote is no proxy", "198.51.100.1", "203.0.113.9", "10.0.0.1", "198.51.100.1"},
        {"one proxy", "10.0.0.1", "203.0.113.9", "10.0.0.1", "203.0.113.9"},
        {"blanks around the hop", "10.0.0.1", " \t203.0.113.9 ", "10.0.0.1", "203.0.113.9"},
        {"two proxies", "10.0.0.1", "203.0.113.9, 10.0.0.2", "10.0.0.1 10.0.0.2", "203.0.113.9"},
        {"hops left of the client are its own word", "10.0.0.1", "1.1.1.1, 203.0.113.9", "10.0.0.1", "203.0.113.9"},
        {"a spoofed trusted hop is not reached", "10.0.0.1", "10.0.0.2, 203.0.113.9, 10.0.0.2", "10.0.0.1, 10.0.0.2",
         "203.0.113.9"},
        {"every hop trusted: the leftmost", "10.0.0.1", "10.0.0.3, 10.0.0.2", "10.0.0.0/8", "10.0.0.3"},
        {"no header", "10.0.0.1", nullptr, "10.0.0.1", "10.0.0.1"},
        {"empty header", "10.0.0.1", "", "10.0.0.1", "10.0.0.1"},
        {"blank header", "10.0.0.1", "  ", "10.0.0.1", "10.0.0.1"},
        {"an IPv4 hop with a port", "10.0.0.1", "203.0.113.9:5555", "10.0.0.1", "203.0.113.9"},
        {"an IPv6 hop with a port", "10.0.0.1", "[2001:db8:a:b::1]:443", "10.0.0.1", "2001:db8:a:b::/64"},
        {"an IPv6 hop in brackets", "10.0.0.1", "[2001:db8:a:b::1]", "10.0.0.1", "2001:db8:a:b::/64"},
        {"a mapped hop with a port", "10.0.0.1", "[::ffff:203.0.113.9]:1", "10.0.0.1", "203.0.113.9"},
        {"a trusted hop with a port is walked past", "10.0.0.1", "203.0.113.9, 10.0.0.2:8080", "10.0.0.0/8",
         "203.0.113.9"},
        {"the rightmost hop is no address: its text", "10.0.0.1", "203.0.113.9, unknown", "10.0.0.1", "unknown"},
        {"a bad hop is the key, blanks dropped", "10.0.0.1", "203.0.113.9, \tgar bage , 10.0.0.2", "10.0.0.0/8",
         "gar bage"},
        {"a hop left of a bad one is not reached", "10.0.0.1", "garbage, 10.0.0.2, 10.0.0.3", "10.0.0.0/8", "garbage"},
        {"a port past 65535", "10.0.0.1", "203.0.113.9:65536", "10.0.0.1", "203.0.113.9:65536"},
        {"an empty port", "10.0.0.1", "203.0.113.9:", "10.0.0.1", "203.0.113.9:"},
        {"a port that is no number", "10.0.0.1", "203.0.113.9:http", "10.0.0.1", "203.0.113.9:http"},
        {"an IPv6 port without brackets is read as the address", "10.0.0.1", "2001:db8:a:b::1:443", "10.0.0.1",
         "2001:db8:a:b::/64"},
        {"a bracket not closed", "10.0.0.1", "[2001:db8::1:443", "10.0.0.1", "[2001:db8::1:443"},
        {"text after the bracket", "10.0.0.1", "[2001:db8::1]443", "10.0.0.1", "[2001:db8::1]443"},
        {"two ports", "10.0.0.1", "203.0.113.9:1:2", "10.0.0.1", "203.0.113.9:1:2"},
        {"a bad address with a port", "10.0.0.1", "203.0.113.256:80", "10.0.0.1", "203.0.113.256:80"},
        {"an empty hop stops at the hop right of it", "10.0.0.1", "203.0.113.9,,10.0.0.2", "10.0.0.0/8", "10.0.0.2"},
        {"a trailing comma is an empty hop", "10.0.0.1", "203.0.113.9,", "10.0.0.1", "10.0.0.1"},
        {"an IPv6 client behind a proxy", "10.0.0.1", "2001:db8:a:b::1", "10.0.0.1", "2001:db8:a:b::/64"},
        {"a mapped client behind a proxy", "10.0.0.1", "::ffff:203.0.113.9", "10.0.0.1", "203.0.113.9"},
        {"an IPv6 prefix", "fd12:3456::1", "203.0.113.9", "fd00::/8", "203.0.113.9"},
        {"outside the IPv6 prefix", "fe12:3456::1", "203.0.113.9", "fd00::/8", "fe12:3456::/64"},
        {"a zone id on the remote", "fe80::1%eth0", "203.0.113.9", "fe80::1", "203.0.113.9"},
        {"a zone id in the list", "fe80::1", "203.0.113.9", "fe80::1%eth0", "203.0.113.9"},
        {"a mapped remote and an IPv4 entry", "::ffff:10.0.0.1", "203.0.113.9", "10.0.0.1", "203.0.113.9"},
        {"an IPv4 remote and a mapped entry", "10.0.0.1", "203.0.113.9", "::ffff:10.0.0.1", "203.0.113.9"},
        {"an IPv4 prefix", "10.200.3.4", "203.0.113.9", "10.0.0.0/8", "203.0.113.9"},
        {"outside the IPv4 prefix", "11.0.0.1", "203.0.113.9", "10.0.0.0/8", "11.0.0.1"},
        {"a prefix off the byte border, inside", "192.0.2.200", "203.0.113.9", "192.0.2.128/25", "203.0.113.9"},
        {"a prefix off the byte border, outside", "192.0.2.100", "203.0.113.9", "192.0.2.128/25", "192.0.2.100"},
        {"a /0 trusts every IPv4 address", "10.0.0.1", "203.0.113.9, 198.51.100.1", "0.0.0.0/0", "203.0.113.9"},
        {"an IPv4 /0 trusts no IPv6 address", "2001:db8::1", "203.0.113.9", "0.0.0.0/0", "2001:db8::/64"},
        {"a bad entry trusts nothing", "10.0.0.1", "203.0.113.9", "proxy.example, 10.0.0.0/33", "10.0.0.1"},
        {"good entries beside bad ones", "10.0.0.1", "203.0.113.9", "bogus,\t10.0.0.1", "203.0.113.9"},
        {"an empty list", "10.0.0.1", "203.0.113.9", "", "10.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_of(c.remote_addr, c.forwarded_for, c.trusted), c.want);
    }
}

// Text taken from the header obeys the same limit as text from the remote address.
TEST(ClientKey, AHopTakenAsTextIsCutToTheRoomGiven) {
    std::string hop(300, 'h');
    char out[16];
    client_key("10.0.0.1", hop.c_str(), "10.0.0.1", out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(15, 'h'));
}

TEST(ClientKey, AVeryLongChainIsWalkedWhole) {
    std::string chain = "203.0.113.9";
    for (int i = 0; i < 2000; ++i)
        chain += ", 10.0.0.2";
    EXPECT_EQ(key_of("10.0.0.1", chain.c_str(), "10.0.0.0/8"), "203.0.113.9");
}

TEST(TrustedProxiesValid, EveryEntryMustBeAnAddressOrAPrefix) {
    struct Case {
        const char* list;
        bool want;
        // The entry that the reason must quote. It is empty for a valid list, and since an empty
        // string is found in any text, the search then checks nothing.
        const char* named;
    } cases[] = {
        {"", true, ""},
        {"10.0.0.1", true, ""},
        {"10.0.0.0/8, fd00::/8\t::1", true, ""},
        {",10.0.0.1,,", true, ""},
        {"fe80::1%eth0, 0.0.0.0/0, ::/0, ::ffff:10.0.0.0/104", true, ""},
        {"10.0.0.1, proxy.example", false, "\"proxy.example\""},
        {"10.0.0.0/33", false, "\"10.0.0.0/33\""},
        {"fd00::/129", false, "\"fd00::/129\""},
        {"10.0.0.0/", false, "\"10.0.0.0/\""},
        {"10.0.0.0/08", false, "\"10.0.0.0/08\""},
        {"10.0.0.0/8/8", false, "\"10.0.0.0/8/8\""},
        {"10.0.0.1\x01", false, "\"10.0.0.1?\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // It starts as an empty string because an accepted list need not write a reason, and the
        // text is read below in both cases.
        FailReason reason = {""};
        EXPECT_EQ(trusted_proxies_valid(c.list, &reason), c.want);
        EXPECT_NE(std::string(reason.text).find(c.named), std::string::npos) << "got \"" << reason.text << "\"";
    }
}

TEST(TrustedProxiesValid, ALongEntryIsShownCut) {
    std::string list = "10.0.0.1 " + std::string(500, 'x');
    FailReason reason;
    EXPECT_FALSE(trusted_proxies_valid(list.c_str(), &reason));
    // The two searches together fix the cut at exactly 80 characters: 80 followed by the closing
    // quote must be there, and a run of 81 must not. The valid first entry shows that it is the
    // second one that is named.
    EXPECT_NE(std::string(reason.text).find(std::string(80, 'x') + "\""), std::string::npos)
        << "got \"" << reason.text << "\"";
    EXPECT_EQ(std::string(reason.text).find(std::string(81, 'x')), std::string::npos)
        << "got \"" << reason.text << "\"";
}

}  // namespace
