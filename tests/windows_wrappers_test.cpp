// The Windows bodies' own rules, against the real registry and environment.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include "common/env.h"
#include "common/files.h"
#include "common/settings.h"
#include "test_files.h"

namespace {

// Counts the terminator, so the longest server name that can be read is 127 characters.
const size_t kServerCapacity = 128;

// A key of its own under HKEY_LOCAL_MACHINE, removed afterwards.
class RegistrySettings : public ::testing::Test {
  protected:
    // The process id keeps test programs running at the same time out of each other's keys.
    // Without administrator rights the tests are skipped, not failed. The handle is only for
    // writing; the functions under test open the key themselves by its path.
    void SetUp() override {
        key_ = "SOFTWARE\\Tovanel-test-" + std::to_string(GetCurrentProcessId());
        LONG status =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle_, nullptr);
        if (status == ERROR_ACCESS_DENIED)
            GTEST_SKIP() << "writing under HKEY_LOCAL_MACHINE needs an administrator";
        ASSERT_EQ(status, ERROR_SUCCESS);
    }

    void TearDown() override {
        // TearDown runs after a skipped SetUp as well, and then there is no key to close or
        // delete.
        if (handle_) {
            RegCloseKey(handle_);
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, key_.c_str());
        }
    }

    // Stores exactly the bytes given, and their count as the size. A terminator is there only if
    // the caller appends it, which lets the tables store strings without one, with several, or
    // with a zero in the middle.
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
        // With the buffer full of X, the empty text expected on failure has to come from the call
        // itself.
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

// Gives the number's bytes in memory order, the form in which a REG_DWORD is handed to the
// registry.
std::string dword_bytes(DWORD value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

TEST_F(RegistrySettings, AStringValueIsARegSzFoundWholeOrUnusable) {
    // The longest text that fits: the capacity is 64 KiB with its terminator, which leaves 65535
    // characters.
    const std::string sz_fits(kSettingValueCapacity - 1, 's');
    struct Case {
        const char* name;
        DWORD type;
        std::string stored;
        size_t capacity;
        SettingStatus want_status;
        std::string want;
        std::string want_reason;  // after "registry HKEY_LOCAL_MACHINE\KEY "Allowed recipients": "
    } cases[] = {
        {"found", REG_SZ, std::string("webmaster") + '\0', 64, SettingStatus::Found, "webmaster", ""},
        {"empty", REG_SZ, std::string(1, '\0'), 64, SettingStatus::Found, "", ""},
        {"exactly fits 64 KiB", REG_SZ, sz_fits + '\0', kSettingValueCapacity, SettingStatus::Found, sz_fits, ""},
        {"too long by one for 64 KiB", REG_SZ, sz_fits + "s" + '\0', kSettingValueCapacity, SettingStatus::Unusable, "",
         "longer than 65535 bytes"},
        {"exactly fits", REG_SZ, std::string("secret") + '\0', 7, SettingStatus::Found, "secret", ""},
        {"too long by one", REG_SZ, std::string("secret") + '\0', 6, SettingStatus::Unusable, "",
         "longer than 5 bytes"},
        {"stored without its terminator, with room for one", REG_SZ, "secret", 7, SettingStatus::Found, "secret", ""},
        {"stored without its terminator, without room", REG_SZ, "secret", 6, SettingStatus::Unusable, "",
         "longer than 5 bytes"},
        {"spare terminators", REG_SZ, std::string("ab\0\0", 4), 64, SettingStatus::Found, "ab", ""},
        {"byte 0 inside", REG_SZ, std::string("ab\0secret\0", 10), 64, SettingStatus::Unusable, "", "holds byte 0"},
        {"expandable string", REG_EXPAND_SZ, std::string("secret") + '\0', 64, SettingStatus::Unusable, "",
         "of type REG_EXPAND_SZ, not a string"},
        {"multi-string", REG_MULTI_SZ, std::string("secret\0\0", 8), 64, SettingStatus::Unusable, "",
         "of type REG_MULTI_SZ, not a string"},
        {"binary", REG_BINARY, "secret", 64, SettingStatus::Unusable, "", "of type REG_BINARY, not a string"},
        {"dword", REG_DWORD, dword_bytes(1), 64, SettingStatus::Unusable, "", "of type REG_DWORD, not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("Allowed recipients", c.type, c.stored);
        std::vector<char> out(c.capacity + 1, 'X');
        // Starts with old text because a value that is found must also clear the reason.
        FailReason reason = {"stale"};
        SettingStatus status = settings_get_string(key_.c_str(), "Allowed recipients", out.data(), c.capacity, &reason);
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.want_status));
        EXPECT_EQ(std::string(out.data()), c.want);
        // An empty want_reason means no text at all; otherwise the message must name the key and
        // the value before saying what is wrong.
        std::string want_reason = c.want_reason.empty() ? ""
                                                        : "registry HKEY_LOCAL_MACHINE\\" + key_ +
                                                              " \"Allowed recipients\": " + c.want_reason;
        EXPECT_EQ(std::string(reason.text), want_reason);
    }
}

TEST_F(RegistrySettings, AMissingKeyOrValueIsMissing) {
    struct Case {
        const char* name;
        std::string key;
    } cases[] = {
        {"missing value", key_},
        {"missing key", key_ + "\\absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[16] = "stale";
        FailReason reason = {"stale"};
        EXPECT_EQ(static_cast<int>(settings_get_string(c.key.c_str(), "Allowed recipients", out, sizeof out, &reason)),
                  static_cast<int>(SettingStatus::Missing));
        EXPECT_STREQ(out, "");
        EXPECT_STREQ(reason.text, "");
        // 7 lies within the range asked for, so only an untouched variable can explain it
        // afterwards. The null reason shows that a caller may leave the reason out.
        unsigned long number = 7;
        EXPECT_EQ(static_cast<int>(settings_get_number(c.key.c_str(), "Max recipients", 1, 10, &number, nullptr)),
                  static_cast<int>(SettingStatus::Missing));
        EXPECT_EQ(number, 7u);
    }
    // Missing values do not make the settings as a whole unusable, and the old reason must be
    // cleared.
    FailReason reason = {"stale"};
    EXPECT_TRUE(settings_usable(&reason));
    EXPECT_STREQ(reason.text, "");
}

TEST_F(RegistrySettings, ANumberIsADwordOrADecimalStringWithinItsRange) {
    struct Case {
        const char* name;
        DWORD type;
        std::string stored;
        SettingStatus want_status;
        unsigned long want;
        std::string want_reason;  // after "registry HKEY_LOCAL_MACHINE\KEY "Max recipients": "
    } cases[] = {
        {"dword", REG_DWORD, dword_bytes(42), SettingStatus::Found, 42, ""},
        {"decimal string", REG_SZ, std::string("42") + '\0', SettingStatus::Found, 42, ""},
        {"blanks around", REG_SZ, std::string(" 42 ") + '\0', SettingStatus::Found, 42, ""},
        {"the least and the most", REG_DWORD, dword_bytes(1000), SettingStatus::Found, 1000, ""},
        {"above the range", REG_DWORD, dword_bytes(1001), SettingStatus::Unusable, 0, "not within 1 to 1000"},
        {"below the range", REG_SZ, std::string("0") + '\0', SettingStatus::Unusable, 0, "not within 1 to 1000"},
        {"negative", REG_SZ, std::string("-1") + '\0', SettingStatus::Unusable, 0, "not a decimal number"},
        {"exponent", REG_SZ, std::string("1e3") + '\0', SettingStatus::Unusable, 0, "not a decimal number"},
        {"empty", REG_SZ, std::string(1, '\0'), SettingStatus::Unusable, 0, "not a decimal number"},
        {"qword", REG_QWORD, std::string(8, '\1'), SettingStatus::Unusable, 0, "of type REG_QWORD, not a number"},
        {"binary of a dword's size", REG_BINARY, dword_bytes(42), SettingStatus::Unusable, 0,
         "of type REG_BINARY, not a number"},
        {"big-endian dword", REG_DWORD_BIG_ENDIAN, dword_bytes(42), SettingStatus::Unusable, 0,
         "of type REG_DWORD_BIG_ENDIAN, not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("Max recipients", c.type, c.stored);
        // 777 is a marker: every case that is not Found must leave it in place.
        unsigned long got = 777;
        FailReason reason = {"stale"};
        SettingStatus status = settings_get_number(key_.c_str(), "Max recipients", 1, 1000, &got, &reason);
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.want_status));
        EXPECT_EQ(got, c.want_status == SettingStatus::Found ? c.want : 777);
        std::string want_reason =
            c.want_reason.empty() ? ""
                                  : "registry HKEY_LOCAL_MACHINE\\" + key_ + " \"Max recipients\": " + c.want_reason;
        EXPECT_EQ(std::string(reason.text), want_reason);
    }
}

// One call of the callback, with name and value copied into strings so that they can be compared
// after the listing has ended.
struct Visit {
    std::string name;
    SettingStatus status;
    std::string value;
    bool operator==(const Visit& other) const {
        return name == other.name && status == other.status && value == other.value;
    }
    // The name is enough for sorting, since a registry key holds each value name only once.
    bool operator<(const Visit& other) const {
        return name < other.name;
    }
};

std::ostream& operator<<(std::ostream& out, const Visit& visit) {
    // The value is cut to 20 characters so that a failed comparison does not print the
    // 65535-character one in full.
    return out << visit.name << "/" << static_cast<int>(visit.status) << "/" << visit.value.substr(0, 20);
}

TEST_F(RegistrySettings, ListsEveryValueOfAKey) {
    // Stored as it is under "fits", and one character longer under "long", to reach both sides of
    // the limit.
    const std::string fits(kSettingValueCapacity - 1, 'f');
    set("sales", REG_SZ, std::string("orders@example.org") + '\0');
    set("support", REG_SZ, std::string("help@example.org, desk@example.org") + '\0');
    set("list", REG_MULTI_SZ, std::string("a\0\0", 3));
    set("count", REG_DWORD, dword_bytes(2));
    set("long", REG_SZ, fits + "f" + '\0');
    set("fits", REG_SZ, fits + '\0');
    std::vector<Visit> got;
    FailReason reason = {"stale"};
    // The lambda captures nothing and gets its vector through the context pointer. The value must
    // be a real string even when the status is Unusable, because a std::string is built from it.
    auto record = [](void* context, const char* name, SettingStatus status, const char* value) {
        static_cast<std::vector<Visit>*>(context)->push_back({name, status, value});
    };
    // The listing as a whole is Found although three of the six values are unusable; each value
    // carries its own status.
    EXPECT_EQ(static_cast<int>(settings_for_each_value(key_.c_str(), record, &got, &reason)),
              static_cast<int>(SettingStatus::Found));
    // The registry keeps its own order.
    std::sort(got.begin(), got.end());
    // In order of name, to match the sorted visits. An unusable value is still reported, with
    // empty text.
    std::vector<Visit> want = {
        {"count", SettingStatus::Unusable, ""},
        {"fits", SettingStatus::Found, fits},
        {"list", SettingStatus::Unusable, ""},
        {"long", SettingStatus::Unusable, ""},
        {"sales", SettingStatus::Found, "orders@example.org"},
        {"support", SettingStatus::Found, "help@example.org, desk@example.org"},
    };
    EXPECT_EQ(got, want);
    // Three values are unusable and their order is not fixed, so the check stops at the quote that
    // opens the value's name.
    EXPECT_NE(std::string(reason.text).find("registry HKEY_LOCAL_MACHINE\\" + key_ + " \""), std::string::npos)
        << reason.text;

    // A missing key must be reported as Missing without a single call of the callback.
    std::vector<Visit> none;
    EXPECT_EQ(static_cast<int>(settings_for_each_value((key_ + "\\absent").c_str(), record, &none, &reason)),
              static_cast<int>(SettingStatus::Missing));
    EXPECT_TRUE(none.empty());
}

TEST(WindowsEnvironment, TellsEmptyFromAbsentAndCutsLongValues) {
    ASSERT_TRUE(SetEnvironmentVariableA("TOVANEL_TEST_EMPTY", ""));
    ASSERT_TRUE(SetEnvironmentVariableA("TOVANEL_TEST_LONG", "0123456789"));
    // A null value deletes the variable, so it is absent even if the test inherited one of that
    // name.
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
    // The environment belongs to the whole process, so the variables are removed before other
    // tests run.
    SetEnvironmentVariableA("TOVANEL_TEST_EMPTY", nullptr);
    SetEnvironmentVariableA("TOVANEL_TEST_LONG", nullptr);
}

// Room for the longest SID, aligned so that the bytes can be used as a SID structure.
struct Sid {
    alignas(SID) unsigned char bytes[SECURITY_MAX_SID_SIZE];
};

// The account this test runs as, for an access list that names it.
std::string own_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // TOKEN_USER only points to its SID, and Windows places the SID itself behind it in the same
    // buffer, hence the extra room.
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
    CloseHandle(token);
    char* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
    // The text is copied into a string before LocalFree releases it; a failed conversion gives an
    // empty string.
    std::string sid = text ? text : "";
    LocalFree(text);
    return sid;
}

// Sets the parts of `sddl` that it names, the access list protected from
// what the parent would pass down.
DWORD set_security(const std::string& path, const std::string& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    // The list and the owner that come back point into the descriptor, so it may be freed only
    // after SetNamedSecurityInfoA has used them.
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    SECURITY_INFORMATION parts = 0;
    // The present flag is tested and not the pointer: D:NO_ACCESS_CONTROL gives a list that is
    // present but null, and that must be set too. A string without a D: part leaves the existing
    // list alone.
    if (present)
        parts |= DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner)
        parts |= OWNER_SECURITY_INFORMATION;
    DWORD status = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, parts, owner, nullptr,
                                         present ? dacl : nullptr, nullptr);
    LocalFree(descriptor);
    return status;
}

TEST(WindowsPrivateDir, ADirectoryMadeInTheTemporaryDirectoryIsOurs) {
    ScratchDir scratch;
    std::string dir = scratch.file("spool");
    // No security attributes are given, so the directory takes its access list from the temporary
    // directory it is made in.
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << GetLastError();
    FailReason why{};
    EXPECT_TRUE((dir_access(dir.c_str(), &why) == DirAccess::Private)) << why.text;
}

// Whether this file system keeps an access list as it is set. Wine keeps
// the Unix mode alone, read back as an owner's and an Everyone entry, so
// that entries for Users, Authenticated Users and the finer rights are lost.
bool keeps_access_lists() {
    ScratchDir scratch;
    std::string dir = scratch.file("probe");
    // The probe grants Users one right and then reads the list back. A failure to create the
    // directory or to set the list counts as not kept.
    if (!CreateDirectoryA(dir.c_str(), nullptr) ||
        set_security(dir, "D:P(A;;FA;;;" + own_sid() + ")(A;;0x2;;;BU)") != ERROR_SUCCESS)
        return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
        return false;
    Sid users;
    DWORD size = sizeof users.bytes;
    CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users.bytes, &size);
    bool kept = false;
    // A null list has no entries to walk, so it counts as not kept.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        // SidStart is the first part of the SID stored inside the entry. The cast fits the entries
        // set above, which are both of the allowing kind.
        if (GetAce(dacl, i, &entry) && EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, users.bytes))
            kept = true;
    }
    // The list lies inside the descriptor, so this has to wait until the loop is done.
    LocalFree(descriptor);
    set_security(dir, "D:P(A;;FA;;;" + own_sid() + ")");
    return kept;
}

// Says where a case can be shown. The test skips the second kind after probing the file system,
// and the third after trying to change the owner.
enum class Shown { Everywhere, WhereListsAreKept, WhereOwnersCanBeGiven };

struct AccessCase {
    const char* name;
    const char* sddl;  // "ME" stands for this test's account
    bool want;
    const char* want_why;  // after the directory's path
    Shown shown;
};

std::ostream& operator<<(std::ostream& out, const AccessCase& c) {
    return out << c.name;
}

// Follows the directory's path in the reason, and is the same whichever of the three groups has
// the access.
const char kWritable[] = ": is writable by Everyone, Users or Authenticated Users";

// In the list strings, WD as the last field is Everyone, but as a right it is changing the list;
// BU is Users and AU is Authenticated Users. The numbers are single directory rights: 0x2 adds a
// file, 0x4 adds a subdirectory, 0x40 deletes what is inside. OICIIO marks an entry that does not
// apply to the directory itself but is passed on to what is created in it, and it must count as
// writable all the same.
const AccessCase kAccessCases[] = {
    {"OwnerAlone", "D:P(A;OICI;FA;;;ME)", true, "", Shown::Everywhere},
    {"EveryoneMayReadAndEnter", "D:P(A;OICI;FA;;;ME)(A;OICI;FRFX;;;WD)", true, "", Shown::Everywhere},
    {"EveryoneIsDeniedWriting", "D:P(D;;FW;;;WD)(A;OICI;FA;;;ME)", true, "", Shown::WhereListsAreKept},
    {"EveryoneMayWrite", "D:P(A;OICI;FA;;;ME)(A;;FW;;;WD)", false, kWritable, Shown::Everywhere},
    {"UsersMayAddAFile", "D:P(A;OICI;FA;;;ME)(A;;0x2;;;BU)", false, kWritable, Shown::WhereListsAreKept},
    {"AuthenticatedUsersMayAddASubdirectory", "D:P(A;OICI;FA;;;ME)(A;;0x4;;;AU)", false, kWritable,
     Shown::WhereListsAreKept},
    {"EveryoneMayDeleteWhatIsInside", "D:P(A;OICI;FA;;;ME)(A;;0x40;;;WD)", false, kWritable, Shown::WhereListsAreKept},
    {"UsersMayChangeTheList", "D:P(A;OICI;FA;;;ME)(A;;WD;;;BU)", false, kWritable, Shown::WhereListsAreKept},
    {"AuthenticatedUsersMayTakeItOver", "D:P(A;OICI;FA;;;ME)(A;;WO;;;AU)", false, kWritable, Shown::WhereListsAreKept},
    {"EveryoneGetsAllInWhatIsCreatedInside", "D:P(A;OICI;FA;;;ME)(A;OICIIO;GA;;;WD)", false, kWritable,
     Shown::WhereListsAreKept},
    {"NoAccessListAtAll", "D:NO_ACCESS_CONTROL", false, ": has no access list", Shown::WhereListsAreKept},
    {"AnotherOwner", "O:BA", false, ": belongs to another user", Shown::WhereOwnersCanBeGiven},
};

class WindowsPrivateDirAccess : public ::testing::TestWithParam<AccessCase> {};

// The search resumes at the start of the replacement. That ends, because a SID in text form never
// contains "ME".
std::string with_own_sid(std::string sddl) {
    for (size_t at = sddl.find("ME"); at != std::string::npos; at = sddl.find("ME", at))
        sddl.replace(at, 2, own_sid());
    return sddl;
}

bool owned_by_us(const std::string& dir) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    PSID ours = nullptr;
    // If the conversion fails, the comparison is not made and the answer is false. LocalFree
    // accepts the null pointer that is left.
    bool same = ConvertStringSidToSidA(own_sid().c_str(), &ours) && EqualSid(owner, ours);
    LocalFree(ours);
    LocalFree(descriptor);
    return same;
}

TEST_P(WindowsPrivateDirAccess, NoWriteOrCreateAccessForEveryoneUsersOrAuthenticatedUsers) {
    const AccessCase& c = GetParam();
    // The probe runs only for cases that need it; the others are tried on every file system.
    if (c.shown == Shown::WhereListsAreKept && !keeps_access_lists())
        GTEST_SKIP() << "this file system does not keep the access list " << c.sddl;
    ScratchDir scratch;
    std::string dir = scratch.file("spool");
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << GetLastError();
    DWORD status = set_security(dir, with_own_sid(c.sddl));
    // Giving a directory away needs a right that many accounts lack. A success that leaves us as
    // owner is skipped too, as the directory would then not belong to another user.
    if (c.shown == Shown::WhereOwnersCanBeGiven && (status != ERROR_SUCCESS || owned_by_us(dir)))
        GTEST_SKIP() << "this account cannot give a directory away (" << status << ")";
    // Comes after the skip, so a refused change of owner is not counted as a failure, while a list
    // that cannot be set is.
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS)) << c.sddl;
    FailReason why{};
    EXPECT_EQ((dir_access(dir.c_str(), &why) == DirAccess::Private), c.want) << why.text;
    // A private directory must leave the reason empty; otherwise the reason is the path followed
    // by the text from the table.
    EXPECT_EQ(why.text, c.want ? std::string() : dir + c.want_why);
    // Removing the scratch directory takes our right to delete it back.
    EXPECT_EQ(set_security(dir, with_own_sid("O:MED:P(A;OICI;FA;;;ME)")), static_cast<DWORD>(ERROR_SUCCESS));
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores, without blanks.
INSTANTIATE_TEST_SUITE_P(Lists, WindowsPrivateDirAccess, ::testing::ValuesIn(kAccessCases),
                         [](const ::testing::TestParamInfo<AccessCase>& info) { return info.param.name; });

// Neither is a question of sharing: the record reports what is wrong.
TEST(WindowsPrivateDir, AMissingDirectoryOrAFileIsUnknown) {
    ScratchDir scratch;
    std::string absent = scratch.file("absent");
    std::string file = scratch.file("file");
    write_file(file, "x");
    FailReason why{};
    EXPECT_EQ(dir_access(absent.c_str(), &why), DirAccess::Unknown);
    // rfind from position 0 tests for a prefix; the system's own message after the colon is not
    // compared.
    EXPECT_EQ(std::string(why.text).rfind("cannot open " + absent + ": ", 0), 0u) << why.text;
    // A plain file gets past the opening and fails at the next step, so the message differs, and
    // it must replace the one already in why.
    EXPECT_EQ(dir_access(file.c_str(), &why), DirAccess::Unknown);
    EXPECT_EQ(std::string(why.text).rfind("cannot examine " + file + ": ", 0), 0u) << why.text;
}

}  // namespace
