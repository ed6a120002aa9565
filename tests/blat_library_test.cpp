#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <curl/curl.h>

namespace {

bool has_protocol(const curl_version_info_data* info, const char* name) {
    for (const char* const* p = info->protocols; *p; ++p) {
        if (std::strcmp(*p, name) == 0)
            return true;
    }
    return false;
}

// What blat asks of whichever libcurl it links: SMTP with and without TLS
// from the first byte, OpenSSL (whose rules the TLS tests check), the SASL
// mechanisms beyond PLAIN and LOGIN, and IPv6 literals as servers.
TEST(BlatLibrary, HasWhatTheMailerUses) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(has_protocol(info, "smtp"));
    EXPECT_TRUE(has_protocol(info, "smtps"));
    EXPECT_TRUE(info->features & CURL_VERSION_SSL);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/", 0), 0u) << info->ssl_version;
    EXPECT_TRUE(info->features & CURL_VERSION_NTLM);
    EXPECT_TRUE(info->features & CURL_VERSION_IPV6);
    EXPECT_TRUE(info->features & CURL_VERSION_ASYNCHDNS) << "the connect timeout bounds the name lookup";
}

}  // namespace
