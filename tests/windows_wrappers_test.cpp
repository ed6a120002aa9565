// The Windows bodies' own rules, against the real registry and environment.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "common/env.h"
#include "common/settings.h"

namespace {

const size_t kServerCapacity = 128;

// A key of its own under HKEY_LOCAL_MACHINE, removed afterwards.
class RegistrySettings : public ::testing::Test {
  protected:
    void SetUp() override {
        key_ = "SOFTWARE\\Tovanel-test-" + std::to_string(GetCurrentProcessId());
        LONG status =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle_, nullptr);
        if (status == ERROR_ACCESS_DENIED)
            GTEST_SKIP() << "writing under HKEY_LOCAL_MACHINE needs an administrator";
        ASSERT_EQ(status, ERROR_SUCCESS);
    }

    void TearDown() override {
        if (handle_) {
            RegCloseKey(handle_);
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_.c_str());
        }
    }

    void set(const char* name, DWORD type, const std::string& bytes) {
        ASSERT_EQ(RegSetValueExA(handle_, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }

    std::string key_;
    HKEY handle_ = nullptr;
};

TEST_F(RegistrySettings, AValueMustFitIn128BytesWithAZeroAmongThem) {
    struct Case {
        const char* name;
        DWORD type;
        std::string stored;
        bool want_found;
        std::string want;
    } cases[] = {
        {"127 characters", REG_SZ, std::string(127, 's') + '\0', true, std::string(127, 's')},
        {"128 characters", REG_SZ, std::string(128, 's') + '\0', false, ""},
        {"127 bytes without a zero are ended", REG_BINARY, std::string(127, 'b'), true, std::string(127, 'b')},
        {"128 bytes without a zero", REG_BINARY, std::string(128, 'b'), false, ""},
        {"a zero inside ends the text", REG_BINARY, std::string("ab\0cd", 5), true, "ab"},
        {"the type is not looked at", REG_EXPAND_SZ, std::string("%SystemRoot%") + '\0', true, "%SystemRoot%"},
        {"empty", REG_SZ, std::string(1, '\0'), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("SMTP server", c.type, c.stored);
        char out[kServerCapacity];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(settings_read(key_.c_str(), "SMTP server", out, sizeof out), c.want_found);
        EXPECT_EQ(std::string(out), c.want);
    }
}

TEST_F(RegistrySettings, MissingKeyOrValueLeavesTheTextEmpty) {
    struct Case {
        const char* name;
        std::string key;
        const char* value;
    } cases[] = {
        {"missing value", key_, "SMTP server"},
        {"missing key", key_ + "\\absent", "SMTP server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[kServerCapacity] = "stale";
        EXPECT_FALSE(settings_read(c.key.c_str(), c.value, out, sizeof out));
        EXPECT_STREQ(out, "");
    }
}

TEST(WindowsEnvironment, TellsEmptyFromAbsentAndCutsLongValues) {
    ASSERT_TRUE(SetEnvironmentVariableA("TOVANEL_TEST_EMPTY", ""));
    ASSERT_TRUE(SetEnvironmentVariableA("TOVANEL_TEST_LONG", "0123456789"));
    SetEnvironmentVariableA("TOVANEL_TEST_ABSENT", nullptr);
    struct Case {
        const char* name;
        const char* variable;
        size_t capacity;
        long want_length;
        const char* want;
    } cases[] = {
        {"absent", "TOVANEL_TEST_ABSENT", 16, -1, ""},
        {"defined but empty", "TOVANEL_TEST_EMPTY", 16, 0, ""},
        {"fits", "TOVANEL_TEST_LONG", 16, 10, "0123456789"},
        {"name in another case", "tovanel_test_long", 16, 10, "0123456789"},
        {"exactly fits", "TOVANEL_TEST_LONG", 11, 10, "0123456789"},
        {"cut to the room", "TOVANEL_TEST_LONG", 5, 10, "0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[16] = "stale";
        EXPECT_EQ(env_get(c.variable, out, c.capacity), c.want_length);
        EXPECT_STREQ(out, c.want);
    }
    SetEnvironmentVariableA("TOVANEL_TEST_EMPTY", nullptr);
    SetEnvironmentVariableA("TOVANEL_TEST_LONG", nullptr);
}

}  // namespace
