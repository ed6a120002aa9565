/*
 * Feeds small registry texts to the parser and compares what it finds with what an import would
 * leave behind. There are two ways in: the reg_file functions, which take the text at each call,
 * and RegIndex, which is built once and then asked. value_in and list ask both about the same text
 * and demand equal answers, so a rule changed in one of them alone fails here. The index is one
 * global that each build overwrites, so a reference from index_of must be used before the next
 * build.
 */
#include "common/reg_file.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char kKey[] = "SOFTWARE\\Public Domain\\Blat";

struct Found {
    bool ok;
    std::string value;
};

// The default capacity of 128 counts the terminator, and a larger one must stay within the 512
// bytes of out. After a failure the value is given as empty, whatever the buffer holds.
Found find(const std::string& text, const char* value_name = "SMTP server", size_t capacity = 128) {
    char out[512] = "untouched";
    bool ok = reg_file_find(text.data(), text.size(), kKey, value_name, out, capacity);
    return {ok, ok ? out : ""};
}

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kSection = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\r\n";

// The later of two definitions wins, a "-" deletes, and a subkey is not the key itself. A dword
// comes out as decimal text: dword:0000001e gives "30". An empty string counts as found, which is
// not the same as a missing value.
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
        {"hex value", kHeader + kSection + "\"SMTP server\"=hex(7):61,00,00,00\n", false, ""},
        {"empty file", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Found f = find(c.text);
        EXPECT_EQ(f.ok, c.want_ok);
        EXPECT_EQ(f.value, c.want);
    }
}

// 127 characters and the terminator fill the capacity of 128 exactly. With 128 characters the
// lookup fails as a whole instead of giving a cut value, which could pass for a real server name.
TEST(RegFile, AValueMustFitWithItsTerminator) {
    std::string fits(127, 'a');
    std::string too_long(128, 'a');
    EXPECT_EQ(find(kHeader + kSection + "\"SMTP server\"=\"" + fits + "\"\n").value, fits);
    EXPECT_FALSE(find(kHeader + kSection + "\"SMTP server\"=\"" + too_long + "\"\n").ok);
}

// The text parsed once for many lookups; built anew for each case.
RegIndex g_index;

TEST(RegFile, CheckNamesTheFirstLineThatAnImportCannotTake) {
    const std::string hex_value = "\"Aliases\"=hex(7):61,00,\\\n  62,00,\\\n  00,00\n";
    struct Case {
        const char* name;
        std::string text;
        size_t want_line;
        const char* want_problem;
    } cases[] = {
        {"header and a section", kHeader + kSection + "\"SMTP server\"=\"x\"\n", 0, ""},
        {"header alone", "Windows Registry Editor Version 5.00", 0, ""},
        {"blank lines and a byte order mark first", "\xEF\xBB\xBF\r\n\r\n" + kHeader, 0, ""},
        {"comments, defaults, deletions and continued hex",
         kHeader + "; a comment with \" and [\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n" + kSection +
             "@=\"default\"\n\"gone\"=-\n" + hex_value + "\"escaped\"=\"a\\\\\"\n",
         0, ""},
        {"empty file", "", 1, "no header line \"Windows Registry Editor Version 5.00\""},
        {"only blank lines", "\n\n", 1, "no header line \"Windows Registry Editor Version 5.00\""},
        {"values without a header", "\n" + kSection, 2, "no header line \"Windows Registry Editor Version 5.00\""},
        {"an older header", "REGEDIT4\n" + kSection, 1, "no header line \"Windows Registry Editor Version 5.00\""},
        {"UTF-16 as regedit saves it", std::string("\xFF\xFEW\0i\0", 6), 1,
         "UTF-16 text: the file must be saved as UTF-8 or ASCII"},
        {"unterminated section", kHeader + kSection + "\"a\"=\"b\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\n", 5,
         "unterminated section name"},
        {"a lone bracket", kHeader + "[\n", 3, "unterminated section name"},
        {"unterminated name", kHeader + kSection + "\"SMTP server\n", 4, "unterminated quoted string"},
        {"unterminated value", kHeader + kSection + "\"a\"=\"b\"\n\"SMTP server\"=\"x\n", 5,
         "unterminated quoted string"},
        {"an escaped quote does not close", kHeader + kSection + "\"SMTP server\"=\"x\\\"\n", 4,
         "unterminated quoted string"},
        {"unterminated default", kHeader + kSection + "@=\"x\n", 4, "unterminated quoted string"},
        {"a continued line that swallows a value", kHeader + kSection + "\"a\"=hex:00,\\\n\"SMTP server\"=\"x\"\n", 5,
         "a line continued with \"\\\" that is not hex data"},
        {"only the first fault", kHeader + kSection + "\"a\n[b\n", 4, "unterminated quoted string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* problem = "unset";
        EXPECT_EQ(reg_file_check(c.text.data(), c.text.size(), &problem), c.want_line);
        EXPECT_STREQ(problem, c.want_problem);
        // Set again so that the build is seen to write the problem itself, not to leave the one
        // from the check.
        problem = "unset";
        EXPECT_EQ(reg_index_build(c.text.data(), c.text.size(), &g_index, &problem), c.want_line);
        EXPECT_STREQ(problem, c.want_problem);
    }
}

const RegIndex& index_of(const std::string& text) {
    const char* problem;
    // The returned line is ignored since some cases hold a fault on purpose, such as a missing
    // header, and are still looked up. What counts is completeness: an index that ran out of room
    // cannot be compared with the text.
    reg_index_build(text.data(), text.size(), &g_index, &problem);
    EXPECT_TRUE(g_index.complete);
    return g_index;
}

// A value found in the text, after checking that its index finds the same.
RegValue value_in(const std::string& text, const char* key, const char* name) {
    RegValue in_text = reg_file_value(text.data(), text.size(), key, name);
    RegValue in_index = reg_index_value(index_of(text), key, name);
    EXPECT_EQ(static_cast<int>(in_index.type), static_cast<int>(in_text.type));
    EXPECT_EQ(in_index.line, in_text.line);
    // Compares pointers, not characters: both answers must point at the same place in the caller's
    // text. The text must therefore outlive the value returned.
    EXPECT_EQ(in_index.data, in_text.data);
    EXPECT_EQ(in_index.data_length, in_text.data_length);
    EXPECT_EQ(in_index.dword, in_text.dword);
    return in_text;
}

TEST(RegFile, ValueTellsTheTypeAndTheLineOfTheDefinitionThatAnImportKeeps) {
    const std::string other_key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n";
    // A string's data is what stands between its quotes, with the escapes kept. For Other it is
    // the rest of the line after "=", or after the name when blanks come before the "=". A value
    // over several lines shows its first line, so the multi-string ends in a comma and a
    // backslash.
    struct Case {
        const char* name;
        std::string text;
        RegValueType want_type;
        size_t want_line;
        std::string want_data;  // as written; the number for a dword
    } cases[] = {
        {"string", kHeader + kSection + "\"SMTP server\"=\"a\\\\b\"\n", RegValueType::String, 4, "a\\\\b"},
        {"dword", kHeader + kSection + "\"SMTP server\"=dword:0000002A\n", RegValueType::Dword, 4, "42"},
        {"largest dword", kHeader + kSection + "\"SMTP server\"=dword:ffffffff\n", RegValueType::Dword, 4,
         "4294967295"},
        {"dword with too few digits", kHeader + kSection + "\"SMTP server\"=dword:2a\n", RegValueType::Other, 4,
         "dword:2a"},
        {"binary", kHeader + kSection + "\"SMTP server\"=hex:61,62\n", RegValueType::Other, 4, "hex:61,62"},
        {"expandable string", kHeader + kSection + "\"SMTP server\"=hex(2):61,00,00,00\n", RegValueType::Other, 4,
         "hex(2):61,00,00,00"},
        {"multi-string over three lines",
         kHeader + kSection + "\"SMTP server\"=hex(7):61,00,\\\n  00,00,\\\n  00,00\n\"after\"=\"x\"\n",
         RegValueType::Other, 4, "hex(7):61,00,\\"},
        {"text after the closing quote", kHeader + kSection + "\"SMTP server\"=\"a\" \"b\"\n", RegValueType::Other, 4,
         "\"a\" \"b\""},
        {"blanks around =", kHeader + kSection + "\"SMTP server\" = \"a\"\n", RegValueType::Other, 4, " = \"a\""},
        {"the last definition, of another type", kHeader + kSection + "\"SMTP server\"=\"a\"\n\"smtp server\"=hex:00\n",
         RegValueType::Other, 5, "hex:00"},
        {"the last definition, in a later section",
         kHeader + kSection + "\"SMTP server\"=\"a\"\n" + other_key + kSection + "\"SMTP server\"=\"b\"\n",
         RegValueType::String, 7, "b"},
        {"missing", kHeader + kSection + "\"Sender\"=\"a\"\n", RegValueType::Missing, 0, ""},
        {"deleted value", kHeader + kSection + "\"SMTP server\"=\"a\"\n\"SMTP server\"=-\n", RegValueType::Missing, 0,
         ""},
        {"defined again after its deletion", kHeader + kSection + "\"SMTP server\"=-\n\"SMTP server\"=\"again\"\n",
         RegValueType::String, 5, "again"},
        {"key deleted",
         kHeader + kSection + "\"SMTP server\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\n",
         RegValueType::Missing, 0, ""},
        {"key above deleted", kHeader + kSection + "\"SMTP server\"=\"a\"\n[-hkey_local_machine\\software]\n",
         RegValueType::Missing, 0, ""},
        {"key below deleted",
         kHeader + kSection + "\"SMTP server\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat\\Sub]\n",
         RegValueType::String, 4, "a"},
        {"a key whose name only starts alike deleted",
         kHeader + kSection + "\"SMTP server\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Bl]\n",
         RegValueType::String, 4, "a"},
        {"key deleted, then written again",
         kHeader + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Public Domain\\Blat]\n\"SMTP server\"=\"in no key\"\n" + kSection +
             "\"SMTP server\"=\"new\"\n",
         RegValueType::String, 6, "new"},
        {"a continued line is no value", kHeader + kSection + "\"a\"=hex:00,\\\n\"SMTP server\"=\"x\"\n",
         RegValueType::Missing, 0, ""},
        {"no header", kSection + "\"SMTP server\"=\"a\"\n", RegValueType::Missing, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegValue value = value_in(c.text, kKey, "SMTP server");
        EXPECT_EQ(static_cast<int>(value.type), static_cast<int>(c.want_type));
        EXPECT_EQ(value.line, c.want_line);
        // A missing value can have a null data pointer, from which no string may be built, so it
        // becomes an empty one. A dword is read from its own field: 0000002A gives "42".
        std::string data = value.type == RegValueType::Dword ? std::to_string(value.dword)
                           : value.data                      ? std::string(value.data, value.data_length)
                                                             : std::string();
        EXPECT_EQ(data, c.want_data);
    }
}

// The result is the length without the terminator, or -1 when text and terminator do not fit. Room
// is counted after unescaping: six backslashes give three, which with the terminator fill a
// capacity of 4. On failure the buffer holds an empty string, but with capacity 0 not even that
// may be written, so it keeps "untouched".
TEST(RegFile, UnescapeCopiesWholeOrNothing) {
    struct Case {
        const char* name;
        std::string raw;
        size_t capacity;
        long want_length;
        std::string want;
    } cases[] = {
        {"escapes undone", "a\\\\b\\\"c", 16, 5, "a\\b\"c"},
        {"a lone backslash stays", "a\\b", 16, 3, "a\\b"},
        {"exactly fits", "abc", 4, 3, "abc"},
        {"too long by one", "abcd", 4, -1, ""},
        {"escapes count once", "\\\\\\\\\\\\", 4, 3, "\\\\\\"},
        {"empty", "", 1, 0, ""},
        {"no room at all", "", 0, -1, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[16] = "untouched";
        EXPECT_EQ(reg_file_unescape(c.raw.data(), c.raw.size(), out, c.capacity), c.want_length);
        EXPECT_EQ(std::string(out), c.want);
    }
}

// Stricter than the C library's strtoul: a sign, a trailing letter or a number past ULONG_MAX
// makes the whole text no number. The length is passed apart, so a byte 0 inside counts as a
// character and spoils the number.
TEST(RegFile, NumbersAreDecimalDigitsWithBlanksAround) {
    std::string largest = std::to_string(ULONG_MAX);
    std::string over = largest;
    over.back() = static_cast<char>(over.back() + 1);  // ULONG_MAX ends in 5 however wide it is
    // The literal with byte 0 is written in two pieces because "\02" in one piece would be read as
    // a single octal escape.
    struct Case {
        const char* name;
        std::string text;
        bool want_ok;
        unsigned long want;
    } cases[] = {
        {"digits", "42", true, 42},
        {"blanks around", " \t42 \t", true, 42},
        {"leading zeros", "007", true, 7},
        {"zero", "0", true, 0},
        {"largest", largest, true, ULONG_MAX},
        {"one over the largest", over, false, 0},
        {"empty", "", false, 0},
        {"blanks only", "  ", false, 0},
        {"minus", "-1", false, 0},
        {"plus", "+1", false, 0},
        {"exponent", "1e3", false, 0},
        {"hex", "0x10", false, 0},
        {"inner blank", "4 2", false, 0},
        {"trailing letter", "42a", false, 0},
        {"byte 0 inside",
         std::string("4\0"
                     "2",
                     3),
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long got = 12345;
        EXPECT_EQ(reg_file_parse_number(c.text.data(), c.text.size(), &got), c.want_ok);
        // After a failure the old 12345 must still be there, so a caller can set a default
        // beforehand and keep it.
        EXPECT_EQ(got, c.want_ok ? c.want : 12345);
    }
}

struct Listed {
    RegKeyListing result;
    std::vector<std::string> values;  // "name=data" as written, or "name:type"
};

void add_listed(void* context, const RegValue& value) {
    std::string name(value.name, value.name_length);
    std::string entry = value.type == RegValueType::String  ? name + "=" + std::string(value.data, value.data_length)
                        : value.type == RegValueType::Dword ? name + ":dword"
                                                            : name + ":other";
    static_cast<std::vector<std::string>*>(context)->push_back(entry + "@" + std::to_string(value.line));
}

// The listing of the text, after checking that its index lists the same
// (when the text fits in an index).
Listed list(const std::string& text, const char* key) {
    Listed listed;
    listed.result = reg_file_list_values(text.data(), text.size(), key, add_listed, &listed.values);
    const char* problem;
    reg_index_build(text.data(), text.size(), &g_index, &problem);
    // A text with more than the index holds is listed from the text alone, since an incomplete
    // index could lack values.
    if (g_index.complete) {
        Listed from_index;
        from_index.result = reg_index_list_values(g_index, key, add_listed, &from_index.values);
        EXPECT_EQ(static_cast<int>(from_index.result), static_cast<int>(listed.result));
        EXPECT_EQ(from_index.values, listed.values);
    }
    return listed;
}

TEST(RegFile, ListsEachValueOnceWithItsLastDefinitionInTheOrderAnImportCreatesThem) {
    const char kAliases[] = "SOFTWARE\\Tovanel\\Aliases";
    const std::string aliases = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases]\n";
    const std::string other = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel]\n";
    using V = std::vector<std::string>;
    // Listed without values and Missing are different answers. A section line makes its key even
    // when no value follows, and the keys above it too, while a value called "Aliases" in the key
    // above makes no key of that name.
    struct Case {
        const char* name;
        std::string text;
        RegKeyListing want_result;
        V want;
    } cases[] = {
        {"in file order", kHeader + aliases + "\"sales\"=\"o@x\"\n\"support\"=\"h@x, d@x\"\n", RegKeyListing::Listed,
         V{"sales=o@x@4", "support=h@x, d@x@5"}},
        {"a name twice: its first place, its last value",
         kHeader + aliases + "\"sales\"=\"one\"\n\"support\"=\"s\"\n\"SALES\"=\"two\"\n", RegKeyListing::Listed,
         V{"SALES=two@6", "support=s@5"}},
        {"names written with and without escapes are one", kHeader + aliases + "\"a\\b\"=\"one\"\n\"a\\\\b\"=\"two\"\n",
         RegKeyListing::Listed, V{"a\\\\b=two@5"}},
        {"deleted for good", kHeader + aliases + "\"sales\"=\"one\"\n\"x\"=\"y\"\n\"Sales\"=-\n", RegKeyListing::Listed,
         V{"x=y@5"}},
        {"deleted, then created again at the end",
         kHeader + aliases + "\"sales\"=\"one\"\n\"x\"=\"y\"\n\"sales\"=-\n\"sales\"=\"two\"\n", RegKeyListing::Listed,
         V{"x=y@5", "sales=two@7"}},
        {"values of other types", kHeader + aliases + "\"a\"=dword:00000001\n\"b\"=hex(7):00,00\n",
         RegKeyListing::Listed, V{"a:dword@4", "b:other@5"}},
        {"sections of the key apart",
         kHeader + aliases + "\"a\"=\"1\"\n" + other + "\"b\"=\"2\"\n" + aliases + "\"c\"=\"3\"\n",
         RegKeyListing::Listed, V{"a=1@4", "c=3@8"}},
        {"a key with no values", kHeader + aliases, RegKeyListing::Listed, V{}},
        {"a key made by a section below it", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases\\Sub]\n",
         RegKeyListing::Listed, V{}},
        {"absent", kHeader + other + "\"Aliases\"=\"a\"\n", RegKeyListing::Missing, V{}},
        {"deleted", kHeader + aliases + "\"a\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel]\n",
         RegKeyListing::Missing, V{}},
        {"deleted, then written again",
         kHeader + aliases + "\"a\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases]\n" + aliases +
             "\"b\"=\"2\"\n",
         RegKeyListing::Listed, V{"b=2@7"}},
        {"no header", aliases + "\"a\"=\"1\"\n", RegKeyListing::Missing, V{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listed got = list(c.text, kAliases);
        EXPECT_EQ(static_cast<int>(got.result), static_cast<int>(c.want_result));
        EXPECT_EQ(got.values, c.want);
    }
}

TEST(RegFile, ListingRefusesAKeyWithMoreValueLinesThanItCompares) {
    const std::string aliases = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovanel\\Aliases]\n";
    std::string text = kHeader + aliases;
    // The same 100 names come round again and again, so the number of lines reaches the bound
    // while the listing stays at 100 values.
    for (size_t i = 0; i < kRegFileMaxKeyValues; ++i)
        text += "\"a" + std::to_string(i % 100) + "\"=\"x\"\n";
    Listed at_bound = list(text, "SOFTWARE\\Tovanel\\Aliases");
    EXPECT_EQ(static_cast<int>(at_bound.result), static_cast<int>(RegKeyListing::Listed));
    EXPECT_EQ(at_bound.values.size(), 100u);

    // The bound counts lines, not names: "a0" is already there, yet one more line for it is
    // refused. The list must still be empty then, so a caller gets the whole listing or none of
    // it.
    Listed over = list(text + "\"a0\"=\"x\"\n", "SOFTWARE\\Tovanel\\Aliases");
    EXPECT_EQ(static_cast<int>(over.result), static_cast<int>(RegKeyListing::TooManyValues));
    EXPECT_TRUE(over.values.empty());
}

TEST(RegFile, AnIndexSaysWhenTheTextHoldsMoreThanItDoes) {
    std::string sections = kHeader;
    for (size_t i = 0; i < kRegIndexSections; ++i)
        sections += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K" + std::to_string(i) + "]\n";
    std::string values = kHeader + kSection;
    for (size_t i = 0; i < kRegIndexValues; ++i)
        values += "\"v" + std::to_string(i) + "\"=\"x\"\n";
    struct Case {
        const char* name;
        std::string text;
        bool want_complete;
    } cases[] = {
        {"sections at the bound", sections, true},
        {"one section more", sections + kSection, false},
        {"values at the bound", values, true},
        {"one value more", values + "\"SMTP server\"=\"x\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* problem;
        EXPECT_EQ(reg_index_build(c.text.data(), c.text.size(), &g_index, &problem), 0u);
        EXPECT_EQ(g_index.complete, c.want_complete);
    }
}

}  // namespace
