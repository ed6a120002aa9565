// The settings file as the programs read it: named by TOVANEL_SETTINGS, read
// from a real file in a scratch directory.
#include "common/settings.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build_config.h"
#include "common/reg_file.h"
#include "test_files.h"

namespace {

// Lookups name a key without its root, while the section lines in the file spell out
// HKEY_LOCAL_MACHINE.
const char kGateway[] = "SOFTWARE\\Tovanel";
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel]\n";

// Gives each test its own settings file path and drops the process-wide state around it. A test
// calls use_text to write and select that file, or use to select another path, before it looks
// anything up.
class SettingsFile : public ::testing::Test {
  protected:
    // The environment and the settings already read belong to the whole process, so both are
    // undone here; otherwise the next test could get this one's file.
    void TearDown() override {
        unsetenv("TOVANEL_SETTINGS");
        settings_forget();
    }

    // Names `path` as the settings file, to be read afresh.
    void use(const std::string& path) {
        // Setting the variable alone isn't enough: settings read earlier keep answering until they
        // are forgotten.
        setenv("TOVANEL_SETTINGS", path.c_str(), 1);
        settings_forget();
    }

    void use_text(const std::string& text) {
        write_file(path_, text);
        use(path_);
    }

    ScratchDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    std::string path_ = dir_.file("settings.reg");
};

// Returns the reason and hands the verdict back through `usable`. The reason starts as "stale", so
// a success that fails to clear it shows up as a wrong text.
std::string usable_reason(bool* usable) {
    FailReason reason = {"stale"};
    *usable = settings_usable(&reason);
    return reason.text;
}

TEST_F(SettingsFile, AStringValueIsFoundWholeOrUnusableButNeverCut) {
    // The capacity counts the terminator, so this is the longest value that fits: 65535 bytes in
    // 65536.
    const std::string fits(kSettingValueCapacity - 1, 'a');
    struct Case {
        const char* name;
        // The row with byte 0 passes its length, 32, to the string constructor, which would
        // otherwise stop at that byte. If that text is edited, the length has to be counted again.
        std::string lines;  // under the gateway's section
        // Includes the terminator: "secret" has 6 bytes, so it is found with capacity 7 and
        // refused with 6, where the reason says "longer than 5 bytes".
        size_t capacity;
        SettingStatus want_status;
        std::string want;
        std::string want_reason;  // after "settings file PATH: "
    } cases[] = {
        {"found", "\"Allowed recipients\"=\"webmaster, @example.org\"\n", 64, SettingStatus::Found,
         "webmaster, @example.org", ""},
        {"escapes undone", "\"Allowed recipients\"=\"a\\\\b \\\"c\\\"\"\n", 64, SettingStatus::Found, "a\\b \"c\"", ""},
        {"names ignore case", "\"allowed RECIPIENTS\"=\"x\"\n", 64, SettingStatus::Found, "x", ""},
        {"empty", "\"Allowed recipients\"=\"\"\n", 64, SettingStatus::Found, "", ""},
        {"exactly fits 64 KiB", "\"Allowed recipients\"=\"" + fits + "\"\n", kSettingValueCapacity,
         SettingStatus::Found, fits, ""},
        {"too long by one for 64 KiB", "\"Allowed recipients\"=\"" + fits + "a\"\n", kSettingValueCapacity,
         SettingStatus::Unusable, "", "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": longer than 65535 bytes"},
        {"too long by one", "\"Allowed recipients\"=\"secret\"\n", 6, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": longer than 5 bytes"},
        {"exactly fits", "\"Allowed recipients\"=\"secret\"\n", 7, SettingStatus::Found, "secret", ""},
        {"missing value", "\"Sender\"=\"x\"\n", 64, SettingStatus::Missing, "", ""},
        {"deleted", "\"Allowed recipients\"=\"x\"\n\"Allowed recipients\"=-\n", 64, SettingStatus::Missing, "", ""},
        {"dword", "\"Allowed recipients\"=dword:00000001\n", 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": of type dword, not a string"},
        {"binary", "\"Allowed recipients\"=hex:73,65,63,72,65,74\n", 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": of type hex:, not a string"},
        {"expandable string", "\"Allowed recipients\"=hex(2):73,00,00,00\n", 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": of type hex(2):, not a string"},
        {"multi-string", "\"Allowed recipients\"=hex(7):73,00,\\\n  00,00\n", 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": of type hex(7):, not a string"},
        {"malformed dword", "\"Allowed recipients\"=dword:1\n", 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": a dword without exactly 8 hex digits"},
        {"unquoted text", "\"Allowed recipients\"=secret\n", 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": written in no form the program knows, not a string"},
        {"text after the closing quote", "\"Allowed recipients\"=\"a\" secret\n", 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": written in no form the program knows, not a string"},
        {"byte 0 inside", std::string("\"Allowed recipients\"=\"a\0secret\"\n", 32), 64, SettingStatus::Unusable, "",
         "line 4: SOFTWARE\\Tovanel \"Allowed recipients\": holds byte 0"},
        {"the last of two definitions counts", "\"Allowed recipients\"=\"a\"\n\"Allowed recipients\"=hex:00\n", 64,
         SettingStatus::Unusable, "", "line 5: SOFTWARE\\Tovanel \"Allowed recipients\": of type hex:, not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_text(kHeader + kSection + c.lines);
        // Filled with '#' so that a lookup which leaves the buffer alone is noticed: a missing or
        // unusable value must still leave an empty string, never part of the value.
        std::vector<char> out(c.capacity + 1, '#');
        FailReason reason = {"stale"};
        SettingStatus status = settings_get_string(kGateway, "Allowed recipients", out.data(), c.capacity, &reason);
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.want_status));
        EXPECT_EQ(std::string(out.data()), c.want);
        // An empty want_reason means that the reason must be cleared, not that it goes unchecked.
        // This holds for a missing value as well as for a found one.
        std::string want_reason = c.want_reason.empty() ? "" : "settings file " + path_ + ": " + c.want_reason;
        EXPECT_EQ(std::string(reason.text), want_reason);
        EXPECT_EQ(std::string(reason.text).find("secret"), std::string::npos) << "a log line must not show the value";
    }
}

TEST_F(SettingsFile, ANumberIsADecimalStringOrADwordWithinItsRange) {
    struct Case {
        const char* name;
        std::string line;  // defines "Max recipients", asked for within [1, 1000]
        SettingStatus want_status;
        // The digits of a dword are hexadecimal: 0000002a is 42, and 000003e8 is 1000, the top of
        // the range.
        unsigned long want;
        std::string want_reason;  // after "settings file PATH: line 4: SOFTWARE\Tovanel "Max recipients": "
    } cases[] = {
        {"decimal", "\"Max recipients\"=\"42\"", SettingStatus::Found, 42, ""},
        {"blanks around", "\"Max recipients\"=\" 42 \"", SettingStatus::Found, 42, ""},
        {"dword", "\"Max recipients\"=dword:0000002a", SettingStatus::Found, 42, ""},
        {"the least", "\"Max recipients\"=\"1\"", SettingStatus::Found, 1, ""},
        {"the most", "\"Max recipients\"=dword:000003e8", SettingStatus::Found, 1000, ""},
        {"missing", "\"Sender\"=\"1\"", SettingStatus::Missing, 0, ""},
        {"below the range", "\"Max recipients\"=\"0\"", SettingStatus::Unusable, 0, "not within 1 to 1000"},
        {"above the range", "\"Max recipients\"=\"1001\"", SettingStatus::Unusable, 0, "not within 1 to 1000"},
        {"dword above the range", "\"Max recipients\"=dword:ffffffff", SettingStatus::Unusable, 0,
         "not within 1 to 1000"},
        {"more digits than any number", "\"Max recipients\"=\"99999999999999999999999\"", SettingStatus::Unusable, 0,
         "not a decimal number"},
        {"negative", "\"Max recipients\"=\"-1\"", SettingStatus::Unusable, 0, "not a decimal number"},
        {"exponent", "\"Max recipients\"=\"1e3\"", SettingStatus::Unusable, 0, "not a decimal number"},
        {"empty", "\"Max recipients\"=\"\"", SettingStatus::Unusable, 0, "not a decimal number"},
        {"binary", "\"Max recipients\"=hex:2a,00,00,00", SettingStatus::Unusable, 0, "of type hex:, not a number"},
        {"qword", "\"Max recipients\"=hex(b):2a,00,00,00,00,00,00,00", SettingStatus::Unusable, 0,
         "of type hex(b):, not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_text(kHeader + kSection + c.line + "\n");
        // No case expects 777, so finding it afterwards proves that a missing or unusable value
        // left the number untouched. The string lookup differs here, as it empties its output.
        unsigned long got = 777;
        FailReason reason = {"stale"};
        // Both bounds are included: 1 and 1000 pass, 0 and 1001 do not. A string with too many
        // digits for the type is refused as "not a decimal number" rather than as out of range.
        SettingStatus status = settings_get_number(kGateway, "Max recipients", 1, 1000, &got, &reason);
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.want_status));
        EXPECT_EQ(got, c.want_status == SettingStatus::Found ? c.want : 777);
        std::string want_reason =
            c.want_reason.empty()
                ? ""
                : "settings file " + path_ + ": line 4: SOFTWARE\\Tovanel \"Max recipients\": " + c.want_reason;
        EXPECT_EQ(std::string(reason.text), want_reason);
    }
}

TEST_F(SettingsFile, AFileThatCannotBeUsedMakesEveryValueUnusable) {
    std::string valid = kHeader + kSection + "\"Allowed recipients\"=\"webmaster\"\n";
    std::string padding = "; " + std::string(1022, 'p') + "\n";  // 1 KiB a line
    std::string one_mib = valid;
    // The strict comparison leaves room for at least one more byte. With <= the text could reach 1
    // MiB here, and the subtraction after the loop would wrap around to a huge length.
    while (one_mib.size() + padding.size() < 1024 * 1024)
        one_mib += padding;
    // Fills what is left with one comment line, less a byte for its newline. The semicolons keep
    // the padding from adding values or faults, so only the size is tested.
    one_mib += std::string(1024 * 1024 - one_mib.size() - 1, ';') + "\n";
    ASSERT_EQ(one_mib.size(), 1024u * 1024u);

    std::string directory = dir_.file("a-directory");
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    std::string fifo = dir_.file("a-fifo");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A reader
    // that opens it the plain way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir_.file("a-link");
    write_file(dir_.file("target.reg"), valid);
    // The link points at a regular file, so it shows that the check for a regular file applies to
    // the target and not to the link itself.
    std::filesystem::create_symlink(dir_.file("target.reg"), link);

    struct Case {
        const char* name;
        std::string text;  // written to the settings file, unless `path` is given
        // Empty means the fixture's own file, which is why an empty name for the file is tested
        // separately further down.
        std::string path;
        bool want_usable;
        std::string want_reason;  // after "settings file PATH: "
    } cases[] = {
        {"valid", valid, "", true, ""},
        {"exactly 1 MiB", one_mib, "", true, ""},
        {"over 1 MiB by a byte", one_mib + "\n", "", false, "larger than 1 MiB"},
        {"no header", kSection + "\"Allowed recipients\"=\"webmaster\"\n", "", false,
         "line 1: no header line \"Windows Registry Editor Version 5.00\""},
        {"empty", "", "", false, "line 1: no header line \"Windows Registry Editor Version 5.00\""},
        {"unterminated string", valid + "\"Sender\"=\"forms@example.org\n", "", false,
         "line 5: unterminated quoted string"},
        {"unterminated section", valid + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat\n", "", false,
         "line 6: unterminated section name"},
        {"a missing file named", "", dir_.file("absent.reg"), false, "No such file or directory"},
        {"a file that cannot be opened", "", path_ + "/below-a-file", false, "Not a directory"},
        {"a directory", "", directory, false, "not a regular file"},
        {"a FIFO, which must not block the reader", "", fifo, false, "not a regular file"},
        {"a symbolic link to a valid file", "", link, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written even when the case names another path: "/below-a-file" gives "Not a directory"
        // only because path_ exists as a regular file.
        write_file(path_, c.text);
        std::string path = c.path.empty() ? path_ : c.path;
        use(path);
        bool usable = false;
        std::string reason = usable_reason(&usable);
        EXPECT_EQ(usable, c.want_usable);
        std::string want_reason = c.want_usable ? "" : "settings file " + path + ": " + c.want_reason;
        EXPECT_EQ(reason, want_reason);

        // Every lookup then gives the file's reason, whatever the value.
        char out[64] = "stale";
        FailReason value_reason = {"stale"};
        SettingStatus status = settings_get_string(kGateway, "Allowed recipients", out, sizeof out, &value_reason);
        EXPECT_EQ(static_cast<int>(status),
                  static_cast<int>(c.want_usable ? SettingStatus::Found : SettingStatus::Unusable));
        EXPECT_EQ(std::string(out), c.want_usable ? "webmaster" : "");
        EXPECT_EQ(std::string(value_reason.text), want_reason);
        unsigned long number = 0;
        // The valid files don't define this number, so Missing is the right answer there, while a
        // bad file must give Unusable. The null reason shows that a caller may decline the text.
        EXPECT_EQ(static_cast<int>(settings_get_number(kGateway, "Max recipients", 1, 10, &number, nullptr)),
                  static_cast<int>(c.want_usable ? SettingStatus::Missing : SettingStatus::Unusable));
        auto ignore = [](void*, const char*, SettingStatus, const char*) {};
        // Listing the key must agree with the single lookups. The callback ignores its context, so
        // a null one will do.
        EXPECT_EQ(static_cast<int>(settings_for_each_value(kGateway, ignore, nullptr, nullptr)),
                  static_cast<int>(c.want_usable ? SettingStatus::Found : SettingStatus::Unusable));
    }
}

TEST_F(SettingsFile, OnlyTheDefaultFileMissingMeansNothingSet) {
    struct stat info;
    // Only ENOENT proves that the default file is absent. After any other error it might exist,
    // and the expectations below would not apply.
    if (stat(TOVANEL_SETTINGS_PATH, &info) == 0 || errno != ENOENT)
        GTEST_SKIP() << TOVANEL_SETTINGS_PATH << " is there (an installed package?): the default cannot be absent";
    unsetenv("TOVANEL_SETTINGS");
    settings_forget();
    bool usable = false;
    // An absent default file is usable and simply sets nothing, whereas an absent file named by
    // the variable is refused, as the test above shows.
    EXPECT_EQ(usable_reason(&usable), "");
    EXPECT_TRUE(usable);
    char out[16] = "stale";
    // The answer is Missing and not Unusable, so a caller can fall back to its own default. The
    // buffer is emptied all the same.
    EXPECT_EQ(static_cast<int>(settings_get_string(kGateway, "Allowed recipients", out, sizeof out, nullptr)),
              static_cast<int>(SettingStatus::Missing));
    EXPECT_STREQ(out, "");
}

TEST_F(SettingsFile, ANameForTheFileThatCannotBeUsedIsRefused) {
    struct Case {
        const char* name;
        // A variable that is set but empty is an error and does not fall back to the default file.
        // The long name is the slash plus 4095 letters, 4096 bytes, one more than allowed.
        std::string path;
        std::string want_reason;
    } cases[] = {
        {"empty", "", "settings file named by TOVANEL_SETTINGS: the name is empty"},
        {"longer than a path may be", "/" + std::string(4095, 'a'),
         "settings file named by TOVANEL_SETTINGS: name longer than 4095 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.path);
        // Starts as true so that the refusal has to be written, not merely left over.
        bool usable = true;
        EXPECT_EQ(usable_reason(&usable), c.want_reason);
        EXPECT_FALSE(usable);
    }
}

TEST_F(SettingsFile, IsReadOncePerProcess) {
    use_text(kHeader + kSection + "\"Allowed recipients\"=\"first\"\n");
    char out[16];
    ASSERT_EQ(static_cast<int>(settings_get_string(kGateway, "Allowed recipients", out, sizeof out, nullptr)),
              static_cast<int>(SettingStatus::Found));
    // Calls write_file directly, because use_text would also forget the settings and so hide
    // whether the file is read again.
    write_file(path_, "garbage");
    EXPECT_EQ(static_cast<int>(settings_get_string(kGateway, "Allowed recipients", out, sizeof out, nullptr)),
              static_cast<int>(SettingStatus::Found));
    EXPECT_STREQ(out, "first");
    // Only now is the new content read. It has no header line, so the value that was found a
    // moment ago becomes unusable.
    settings_forget();
    EXPECT_EQ(static_cast<int>(settings_get_string(kGateway, "Allowed recipients", out, sizeof out, nullptr)),
              static_cast<int>(SettingStatus::Unusable));
}

// One call of the listing callback, copied into strings so that it can be compared after the
// listing has ended.
struct Visit {
    std::string name;
    SettingStatus status;
    std::string value;
    // EXPECT_EQ on two vectors of visits compares them element by element through this operator,
    // so the order of the visits counts too.
    bool operator==(const Visit& other) const {
        return name == other.name && status == other.status && value == other.value;
    }
};

// GoogleTest prints the visits with this when a comparison fails. The value is cut to 20 bytes
// because one of them is 65535 bytes long.
std::ostream& operator<<(std::ostream& out, const Visit& visit) {
    return out << visit.name << "/" << static_cast<int>(visit.status) << "/" << visit.value.substr(0, 20);
}

TEST_F(SettingsFile, ListsEveryValueOfAKeyOnceWithItsLastDefinition) {
    const std::string aliases = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases]\n";
    const std::string fits(kSettingValueCapacity - 1, 'f');
    using V = std::vector<Visit>;
    const SettingStatus found = SettingStatus::Found;
    const SettingStatus unusable = SettingStatus::Unusable;
    struct Case {
        const char* name;
        // The name with byte 0 again needs an explicit length, 13. It is visited under an empty
        // name, and its reason shows the byte as "?".
        std::string text;
        // Tells whether the key exists, not whether its values are good: a key with no values, or
        // with unusable ones, is still Found. A value called "Aliases" in the parent key does not
        // make the key exist.
        SettingStatus want_status;
        // A name keeps the place of its first definition but takes the spelling and value of its
        // last. So "sales", "support", "Sales" gives "Sales" with the shop address first, then
        // "support".
        V want;
        std::string want_reason;  // after "settings file PATH: "
    } cases[] = {
        {"a name defined twice",
         kHeader + aliases +
             "\"sales\"=\"orders@example.org\"\n\"support\"=\"help@example.org, desk@example.org\"\n"
             "\"Sales\"=\"shop@example.org\"\n",
         found, V{{"Sales", found, "shop@example.org"}, {"support", found, "help@example.org, desk@example.org"}}, ""},
        {"escaped names and values", kHeader + aliases + "\"a\\\"b\"=\"c\\\\d\"\n", found, V{{"a\"b", found, "c\\d"}},
         ""},
        {"values that are not strings, or too long",
         kHeader + aliases + "\"list\"=hex(7):73,00,00,00\n\"count\"=dword:00000002\n\"long\"=\"" + fits +
             "f\"\n\"fits\"=\"" + fits + "\"\n",
         found, V{{"list", unusable, ""}, {"count", unusable, ""}, {"long", unusable, ""}, {"fits", found, fits}},
         "line 4: software\\tovanel\\ALIASES \"list\": of type hex(7):, not a string"},
        {"a name that holds byte 0", kHeader + aliases + std::string("\"sa\0les\"=\"x\"\n", 13), found,
         V{{"", unusable, ""}},
         "line 4: software\\tovanel\\ALIASES \"sa?les\": a name longer than 16383 bytes or holding byte 0"},
        {"no values", kHeader + aliases, found, V{}, ""},
        {"absent", kHeader + kSection + "\"Aliases\"=\"x\"\n", SettingStatus::Missing, V{}, ""},
        {"deleted", kHeader + aliases + "\"a\"=\"b\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases]\n",
         SettingStatus::Missing, V{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_text(c.text);
        V got;
        FailReason reason = {"stale"};
        // The key is asked for in another case than the file uses. It must still match, and the
        // reasons repeat the caller's spelling.
        SettingStatus status = settings_for_each_value(
            "software\\tovanel\\ALIASES",
            [](void* context, const char* name, SettingStatus s, const char* value) {
                // Strings are built from both pointers, so neither may be null, even for an
                // unusable value; such a value arrives as an empty string.
                static_cast<V*>(context)->push_back({name, s, value});
            },
            &got, &reason);
        EXPECT_EQ(static_cast<int>(status), static_cast<int>(c.want_status));
        EXPECT_EQ(got, c.want);
        std::string want_reason = c.want_reason.empty() ? "" : "settings file " + path_ + ": " + c.want_reason;
        EXPECT_EQ(std::string(reason.text), want_reason);
    }
}

TEST_F(SettingsFile, ListingAKeyWithTooManyValuesIsUnusable) {
    std::string text = kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases]\n";
    // The <= writes one value more than the limit, the smallest number that has to be refused.
    for (size_t i = 0; i <= kRegFileMaxKeyValues; ++i)
        text += "\"a" + std::to_string(i) + "\"=\"x\"\n";
    use_text(text);
    size_t visits = 0;
    FailReason reason = {"stale"};
    SettingStatus status = settings_for_each_value(
        "SOFTWARE\\Tovanel\\Aliases",
        [](void* context, const char*, SettingStatus, const char*) { ++*static_cast<size_t*>(context); }, &visits,
        &reason);
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(SettingStatus::Unusable));
    // The limit must be found before the first callback, so a caller never acts on part of a list.
    EXPECT_EQ(visits, 0u);
    EXPECT_EQ(std::string(reason.text), "settings file " + path_ + ": SOFTWARE\\Tovanel\\Aliases: more than " +
                                            std::to_string(kRegFileMaxKeyValues) + " value lines");
}

TEST_F(SettingsFile, AFileLargerThanItsIndexIsReadFromItsText) {
    std::string text = kHeader + kSection + "\"Honeypot field\"=\"first\"\n";
    // These sections alone use up the index, and the gateway's section comes both before and after
    // them. A lookup that relied on the index alone could miss the later one.
    for (size_t i = 0; i < kRegIndexSections; ++i)
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other" + std::to_string(i) + "]\n\"v\"=\"x\"\n";
    text += kSection + "\"Allowed origins\"=\"https://example.org\"\n";
    use_text(text);
    char out[64];
    EXPECT_EQ(static_cast<int>(settings_get_string(kGateway, "Honeypot field", out, sizeof out, nullptr)),
              static_cast<int>(SettingStatus::Found));
    EXPECT_STREQ(out, "first");
    // This value stands in the second gateway section, at the very end. Finding it shows that the
    // two sections count as one key and that the search goes past the index.
    EXPECT_EQ(static_cast<int>(settings_get_string(kGateway, "Allowed origins", out, sizeof out, nullptr)),
              static_cast<int>(SettingStatus::Found));
    EXPECT_STREQ(out, "https://example.org");
    // Other255 is written only if kRegIndexSections is at least 256. If that constant is lowered,
    // this name has to change with it.
    EXPECT_EQ(static_cast<int>(settings_get_string("SOFTWARE\\Other255", "v", out, sizeof out, nullptr)),
              static_cast<int>(SettingStatus::Found));
}

TEST_F(SettingsFile, TheMailersReadingStaysAsItWas) {
    const std::string blat = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\n";
    struct Case {
        const char* name;
        std::string text;
        // This call gives only true or false, so a value that is too long, of another type or in a
        // file without a header all look alike. An unterminated string after the value does no
        // harm here, although settings_usable refuses a file with that fault.
        bool want_ok;
        const char* want;
    } cases[] = {
        {"string", kHeader + blat + "\"Timeout\"=\"30\"\n", true, "30"},
        {"dword as decimal text", kHeader + blat + "\"Timeout\"=dword:0000001e\n", true, "30"},
        {"too long", kHeader + blat + "\"Timeout\"=\"" + std::string(16, '9') + "\"\n", false, ""},
        {"another type", kHeader + blat + "\"Timeout\"=hex:00\n", false, ""},
        {"a fault elsewhere in the file", kHeader + blat + "\"Timeout\"=\"30\"\n\"Sender\"=\"x\n", true, "30"},
        {"no header", blat + "\"Timeout\"=\"30\"\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_text(c.text);
        char out[16] = "stale";
        // The buffer holds 16 bytes with the terminator, so 16 nines are one too many. A dword is
        // turned into decimal text: 0000001e becomes "30".
        EXPECT_EQ(settings_read("SOFTWARE\\Public Domain\\Blat", "Timeout", out, sizeof out), c.want_ok);
        EXPECT_STREQ(out, c.want);
    }
    // An absent named file is a plain false here too, and the old content of the buffer must be
    // gone.
    use(dir_.file("absent.reg"));
    char out[16] = "stale";
    EXPECT_FALSE(settings_read("SOFTWARE\\Public Domain\\Blat", "Timeout", out, sizeof out));
    EXPECT_STREQ(out, "");
}

}  // namespace
