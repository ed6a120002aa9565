#include "common/reg_file.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const char kKey[] = "SOFTWARE\\Public Domain\\Blat";

struct Found {
    bool ok;
    std::string value;
};

Found find(const std::string& text, const char* value_name = "SMTP server", size_t capacity = 128) {
    char out[512] = "untouched";
    bool ok = reg_file_find(text.data(), text.size(), kKey, value_name, out, capacity);
    return {ok, ok ? out : ""};
}

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\r\n";

TEST(RegFile, FindsStringValuesAsAnImportWould) {
    struct Case {
        const char* name;
        std::string text;
        bool want_ok;
        const char* want;
    } cases[] = {
        {"plain", kHeader + kSection + "\"SMTP server\"=\"mail.example.org\"\r\n", true, "mail.example.org"},
        {"lf line ends",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\n\"SMTP "
         "server\"=\"m\"\n",
         true, "m"},
        {"escapes", kHeader + kSection + "\"SMTP server\"=\"a\\\\b\\\"c\"\r\n", true, "a\\b\"c"},
        {"names ignore case", kHeader + "[hkey_local_machine\\software\\public domain\\BLAT]\n\"smtp SERVER\"=\"x\"\n",
         true, "x"},
        {"utf-8 byte order mark", "\xEF\xBB\xBF" + kHeader + kSection + "\"SMTP server\"=\"bom\"\n", true, "bom"},
        {"last line wins", kHeader + kSection + "\"SMTP server\"=\"one\"\n\"SMTP server\"=\"two\"\n", true, "two"},
        {"dword as decimal", kHeader + kSection + "\"SMTP server\"=dword:0000001e\n", true, "30"},
        {"empty value", kHeader + kSection + "\"SMTP server\"=\"\"\n", true, ""},
        {"no header", kSection + "\"SMTP server\"=\"x\"\n", false, ""},
        {"other section", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"SMTP server\"=\"x\"\n", false, ""},
        {"subkey is another key",
         kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat\\Sub]\n\"SMTP server\"=\"x\"\n", false, ""},
        {"value after section ends",
         kHeader + kSection + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"SMTP server\"=\"x\"\n", false, ""},
        {"missing value", kHeader + kSection + "\"Sender\"=\"x\"\n", false, ""},
        {"deleted value", kHeader + kSection + "\"SMTP server\"=\"x\"\n\"SMTP server\"=-\n", false, ""},
        {"unterminated string", kHeader + kSection + "\"SMTP server\"=\"x\n", false, ""},
        {"comment line", kHeader + kSection + ";\"SMTP server\"=\"x\"\n", false, ""},
        {"empty file", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Found f = find(c.text);
        EXPECT_EQ(f.ok, c.want_ok);
        EXPECT_EQ(f.value, c.want);
    }
}

TEST(RegFile, AValueMustFitWithItsTerminator) {
    std::string fits(127, 'a');
    std::string too_long(128, 'a');
    EXPECT_EQ(find(kHeader + kSection + "\"SMTP server\"=\"" + fits + "\"\n").value, fits);
    EXPECT_FALSE(find(kHeader + kSection + "\"SMTP server\"=\"" + too_long + "\"\n").ok);
}

}  // namespace
