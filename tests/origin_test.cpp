#include "guards/origin.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct NormalizeCase {
    const char* name;
    std::string text;
    const char* want;  // null: refused
};

std::string normalized(const std::string& text, bool* ok, size_t capacity = kOriginCapacity) {
    char out[kOriginCapacity] = "unchanged";
    *ok = origin_normalize(text.data(), text.size(), out, capacity);
    return out;
}

TEST(OriginNormalize, WritesSchemeAndHostInLowerCaseAndDropsTheDefaultPort) {
    NormalizeCase cases[] = {
        {"already normal", "https://example.org", "https://example.org"},
        {"upper case", "HTTPS://Example.ORG", "https://example.org"},
        {"https default port", "https://example.org:443", "https://example.org"},
        {"http default port", "http://example.org:80", "http://example.org"},
        {"443 on http is no default", "http://example.org:443", "http://example.org:443"},
        {"80 on https is no default", "https://example.org:80", "https://example.org:80"},
        {"other port", "https://forms.example.org:8443", "https://forms.example.org:8443"},
        {"leading zeros in port", "http://example.org:0080", "http://example.org"},
        {"highest port", "http://example.org:65535", "http://example.org:65535"},
        {"single label", "http://localhost:8080", "http://localhost:8080"},
        {"digits in labels", "http://a1.9example.org", "http://a1.9example.org"},
        {"ipv4", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"ipv4 edge values", "http://255.0.10.1", "http://255.0.10.1"},
    };
    for (const NormalizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok;
        std::string got = normalized(c.text, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, c.want);
    }
}

TEST(OriginNormalize, WritesIpv6InItsShortestForm) {
    NormalizeCase cases[] = {
        {"loopback", "http://[::1]:8080", "http://[::1]:8080"},
        {"long loopback", "http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        {"unspecified", "http://[::]", "http://[::]"},
        {"upper-case hex, default port", "https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
        {"leading zeros", "http://[2001:0db8:0000::0001]", "http://[2001:db8::1]"},
        {"first longest run", "http://[2001:db8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]"},
        {"longer run wins", "http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
        {"one zero stays", "http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},
        {"run at the end", "http://[1:2:3:4:5:6:0:0]", "http://[1:2:3:4:5:6::]"},
        {"full", "http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]"},
        {"ipv4 tail", "http://[::ffff:192.0.2.128]", "http://[::ffff:c000:280]"},
    };
    for (const NormalizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok;
        std::string got = normalized(c.text, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, c.want);
    }
}

TEST(OriginNormalize, RefusesAnythingButAnOrigin) {
    NormalizeCase cases[] = {
        {"null", "null", nullptr},
        {"empty", "", nullptr},
        {"no scheme", "example.org", nullptr},
        {"other scheme", "ftp://example.org", nullptr},
        {"one slash", "https:/example.org", nullptr},
        {"no host", "https://", nullptr},
        {"trailing slash", "https://example.org/", nullptr},
        {"path", "https://example.org/form", nullptr},
        {"query", "https://example.org?x", nullptr},
        {"fragment", "https://example.org#x", nullptr},
        {"userinfo", "https://user@example.org", nullptr},
        {"userinfo before a listed host", "https://allowed.example.org@evil.example", nullptr},
        {"leading blank", " https://example.org", nullptr},
        {"trailing blank", "https://example.org ", nullptr},
        {"blank in host", "https://exa mple.org", nullptr},
        {"backslash", "https://example.org\\", nullptr},
        {"control byte", "https://exa\x01mple.org", nullptr},
        {"nul byte", std::string("https://example.org\0.evil", 25), nullptr},
        {"non-ascii host", "https://caf\xc3\xa9.example", nullptr},
        {"underscore", "https://ex_ample.org", nullptr},
        {"leading hyphen", "https://-example.org", nullptr},
        {"empty label", "https://example..org", nullptr},
        {"trailing dot", "https://example.org.", nullptr},
        {"host of 254 bytes", "https://" + std::string(250, 'a') + ".org", nullptr},
        {"empty port", "https://example.org:", nullptr},
        {"port 0", "https://example.org:0", nullptr},
        {"port 65536", "https://example.org:65536", nullptr},
        {"six-digit port", "https://example.org:000443", nullptr},
        {"signed port", "https://example.org:+443", nullptr},
        {"two ports", "https://example.org:80:80", nullptr},
        {"short ipv4", "http://127.1", nullptr},
        {"hex ipv4", "http://0x7f.0.0.1", nullptr},
        {"hex last label", "http://example.0x10", nullptr},
        {"numeric last label", "http://example.123", nullptr},
        {"ipv4 part too big", "http://1.2.3.256", nullptr},
        {"ipv4 leading zero", "http://01.2.3.4", nullptr},
        {"five ipv4 parts", "http://1.2.3.4.5", nullptr},
        {"ipv6 unbracketed", "http://::1", nullptr},
        {"ipv6 unclosed", "http://[::1", nullptr},
        {"ipv6 empty", "http://[]", nullptr},
        {"ipv6 two gaps", "http://[1::2::3]", nullptr},
        {"ipv6 triple colon", "http://[1:::2]", nullptr},
        {"ipv6 five hex digits", "http://[12345::]", nullptr},
        {"ipv6 nine pieces", "http://[1:2:3:4:5:6:7:8:9]", nullptr},
        {"ipv6 gap among eight", "http://[1:2:3:4:5:6:7::8]", nullptr},
        {"ipv6 seven pieces", "http://[1:2:3:4:5:6:7]", nullptr},
        {"ipv6 leading colon", "http://[:1:2:3:4:5:6:7]", nullptr},
        {"ipv6 trailing colon", "http://[1:2:3:4:5:6:7:]", nullptr},
        {"ipv6 zone", "http://[fe80::1%25eth0]", nullptr},
        {"ipv6 bad tail", "http://[::ffff:1.2.3]", nullptr},
        {"ipv6 tail not last", "http://[::1.2.3.4:5]", nullptr},
        {"ipv6 then junk", "http://[::1]x", nullptr},
    };
    for (const NormalizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok;
        std::string got = normalized(c.text, &ok);
        EXPECT_FALSE(ok) << "got " << got;
    }
}

TEST(OriginNormalize, RefusesAResultThatDoesNotFit) {
    bool ok;
    std::string text = "https://example.org";
    normalized(text, &ok, text.size());
    EXPECT_FALSE(ok);
    EXPECT_EQ(normalized(text, &ok, text.size() + 1), text);
    EXPECT_TRUE(ok);
}

TEST(OriginOfUrl, TakesTheOriginUpToThePathQueryOrFragment) {
    struct Case {
        const char* name;
        const char* url;
        const char* want;  // null: refused
    } cases[] = {
        {"page", "https://Example.org/contact.html?x=1#top", "https://example.org"},
        {"query right after host", "http://example.org:8080?x", "http://example.org:8080"},
        {"fragment right after host", "http://example.org#f", "http://example.org"},
        {"no path", "https://example.org", "https://example.org"},
        {"default port", "HTTPS://ALLOWED.EXAMPLE.ORG:443/x", "https://allowed.example.org"},
        {"ipv6", "http://[::1]:8080/form.html", "http://[::1]:8080"},
        {"@ in the path", "https://example.org/a@b", "https://example.org"},
        {"userinfo", "https://user:secret@example.org/", nullptr},
        {"userinfo before a listed host", "https://allowed.example.org@evil.example/", nullptr},
        {"other scheme", "ftp://example.org/", nullptr},
        {"app referrer", "android-app://com.example.app/", nullptr},
        {"relative", "/contact.html", nullptr},
        {"scheme-relative", "//example.org/", nullptr},
        {"empty", "", nullptr},
        {"no host", "https:///contact.html", nullptr},
        {"backslash for slash", "https://example.org\\@evil.example/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char out[kOriginCapacity] = "unchanged";
        bool ok = origin_of_url(c.url, out, sizeof out);
        if (c.want) {
            EXPECT_TRUE(ok);
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_FALSE(ok) << "got " << out;
        }
    }
}

TEST(AllowedOriginsValid, TakesOnlyListsOfOrigins) {
    struct Case {
        const char* name;
        const char* list;
        bool want;
    } cases[] = {
        {"one", "https://example.org", true},
        {"commas and blanks", "https://example.org, http://127.0.0.1:8080\thttps://[::1]:8443 ,", true},
        {"empty", "", false},
        {"only separators", " , ", false},
        {"null", "https://example.org null", false},
        {"wildcard", "*", false},
        {"trailing slash", "https://example.org/", false},
        {"bare host", "example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailReason reason = {""};
        EXPECT_EQ(allowed_origins_valid(c.list, &reason), c.want);
        if (!c.want) {
            EXPECT_NE(reason.text[0], '\0');
        }
    }
}

TEST(AllowedOriginsValid, ReasonNamesTheEntryShownSafely) {
    FailReason reason;
    std::string list = "https://example.org https://bad\x1b[2J" + std::string(200, 'x');
    ASSERT_FALSE(allowed_origins_valid(list.c_str(), &reason));
    std::string got = reason.text;
    EXPECT_NE(got.find("\"https://bad?[2Jxxx"), std::string::npos) << got;
    EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
    EXPECT_LT(got.size(), 160u) << got;
}

const char* const kList = "https://allowed.example.org, http://127.0.0.1:8080 bogus https://[::1]:8443 null";

TEST(OriginCheck, OriginDecidesThenRefererThenNothing) {
    struct Case {
        const char* name;
        const char* list;
        const char* origin;
        const char* referer;
        OriginVerdict want;
        const char* want_cors;
    } cases[] = {
        {"no setting", nullptr, "https://evil.example", nullptr, OriginVerdict::Pass, ""},
        {"no headers", kList, nullptr, nullptr, OriginVerdict::Pass, ""},
        {"empty list, no headers", "", nullptr, nullptr, OriginVerdict::Pass, ""},
        {"listed", kList, "https://allowed.example.org", nullptr, OriginVerdict::Listed, "https://allowed.example.org"},
        {"listed, spelled otherwise", kList, "HTTPS://Allowed.Example.org:443", nullptr, OriginVerdict::Listed,
         "HTTPS://Allowed.Example.org:443"},
        {"listed ipv4 with port", kList, "http://127.0.0.1:8080", nullptr, OriginVerdict::Listed,
         "http://127.0.0.1:8080"},
        {"listed ipv6", kList, "https://[::1]:8443", nullptr, OriginVerdict::Listed, "https://[::1]:8443"},
        {"other port", kList, "http://127.0.0.1:8081", nullptr, OriginVerdict::NotListed, ""},
        {"default port instead", kList, "http://127.0.0.1", nullptr, OriginVerdict::NotListed, ""},
        {"other scheme", kList, "http://allowed.example.org", nullptr, OriginVerdict::NotListed, ""},
        {"not listed", kList, "https://evil.example", nullptr, OriginVerdict::NotListed, ""},
        {"listed name as prefix", kList, "https://allowed.example.org.evil.example", nullptr, OriginVerdict::NotListed,
         ""},
        {"null, even when the list says null", kList, "null", nullptr, OriginVerdict::NotListed, ""},
        {"empty origin", kList, "", nullptr, OriginVerdict::NotListed, ""},
        {"origin with a path", kList, "https://allowed.example.org/", nullptr, OriginVerdict::NotListed, ""},
        {"a bad entry matches nothing", kList, "bogus", nullptr, OriginVerdict::NotListed, ""},
        {"empty list", "", "https://allowed.example.org", nullptr, OriginVerdict::NotListed, ""},
        {"origin decides over a listed referer", kList, "https://evil.example", "https://allowed.example.org/form",
         OriginVerdict::NotListed, ""},
        {"origin decides over an unlisted referer", kList, "https://allowed.example.org", "https://evil.example/",
         OriginVerdict::Listed, "https://allowed.example.org"},
        {"null origin with a listed referer", kList, "null", "https://allowed.example.org/form",
         OriginVerdict::NotListed, ""},
        {"listed referer, no cors", kList, nullptr, "https://allowed.example.org/contact.html?x", OriginVerdict::Listed,
         ""},
        {"unlisted referer", kList, nullptr, "https://evil.example/contact.html", OriginVerdict::NotListed, ""},
        {"referer with userinfo", kList, nullptr, "https://allowed.example.org@evil.example/", OriginVerdict::NotListed,
         ""},
        {"referer that is no url", kList, nullptr, "about:blank", OriginVerdict::NotListed, ""},
        {"empty referer", kList, nullptr, "", OriginVerdict::NotListed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char cors[kOriginCapacity] = "unchanged";
        EXPECT_EQ(origin_check(c.list, c.origin, c.referer, cors, sizeof cors), c.want);
        EXPECT_STREQ(cors, c.want_cors);
    }
}

TEST(RedirectAllowed, SameSitePathsAndListedOriginsOnly) {
    const char* list = "https://allowed.example.org http://127.0.0.1:8080";
    struct Case {
        const char* name;
        const char* url;
        bool want;
    } cases[] = {
        {"path", "/thanks.html", true},
        {"root", "/", true},
        {"path with query and fragment", "/done?form=contact#top", true},
        {"listed origin alone", "https://allowed.example.org", true},
        {"listed origin and path", "https://allowed.example.org/thanks.html", true},
        {"listed origin and query", "https://allowed.example.org?sent=1", true},
        {"listed origin and fragment", "https://allowed.example.org#sent", true},
        {"listed, spelled otherwise", "HTTPS://ALLOWED.EXAMPLE.ORG:443/x", true},
        {"listed ipv4 and port", "http://127.0.0.1:8080/done", true},
        {"@ in the path", "https://allowed.example.org/a@b", true},
        {"null", nullptr, false},
        {"empty", "", false},
        {"relative", "thanks.html", false},
        {"scheme-relative", "//evil.example", false},
        {"scheme-relative with path", "//evil.example/thanks.html", false},
        {"backslash after slash", "/\\evil.example", false},
        {"backslashes", "\\\\evil.example", false},
        {"backslash in path", "/a\\b", false},
        {"blank", "/thanks page.html", false},
        {"tab", "/thanks\t", false},
        {"header injection", "/thanks\r\nSet-Cookie: x=1", false},
        {"del", "/thanks\x7f", false},
        {"non-ascii", "/caf\xc3\xa9", false},
        {"other port", "https://allowed.example.org:8443/x", false},
        {"other scheme", "http://allowed.example.org/x", false},
        {"listed name as prefix", "https://allowed.example.org.evil.example/", false},
        {"userinfo before evil host", "https://allowed.example.org@evil.example/", false},
        {"userinfo before listed host", "https://user@allowed.example.org/", false},
        {"listed origin in the path", "https://evil.example/https://allowed.example.org", false},
        {"script", "javascript:alert(1)", false},
        {"no slashes", "https:allowed.example.org", false},
        {"three slashes", "https:///allowed.example.org", false},
        {"ftp", "ftp://allowed.example.org/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redirect_allowed(c.url, list), c.want);
    }
}

TEST(RedirectAllowed, WithoutAListOnlyPaths) {
    for (const char* list : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(list ? "empty list" : "no list");
        EXPECT_TRUE(redirect_allowed("/thanks.html", list));
        EXPECT_FALSE(redirect_allowed("https://allowed.example.org/thanks.html", list));
        EXPECT_FALSE(redirect_allowed("//evil.example", list));
    }
}

}  // namespace
