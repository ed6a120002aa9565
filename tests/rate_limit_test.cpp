/*
 * Checks the counter behind rate_count, which keeps submissions per client and minute in a file of
 * a header and fixed slots. The helpers read and write that layout byte by byte, so a test can
 * plant a state, count through the real code and compare both the verdict and the stored bytes.
 * Each fixture has its own file, and what one call leaves there is what the next one finds. The
 * later tests turn to locks, handles with too few rights, threads and, where fork exists,
 * processes. The hash and the random source are tested by themselves first.
 */
#include "guards/rate_limit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_lock.h"
#include "common/random.h"
#include "guards/client_address.h"
#include "test_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const uint32_t kMinute = 29616000;
// Far above what the tests that use it reach: the busiest client there gets 8 workers times 25
// calls, or 200.
const unsigned long kNoLimit = 1000000;

enum class Access { ReadWrite, ReadOnly, WriteOnly };

// The gateway opens the rate file with its own checks; the tests need no
// more than a handle of their own, as another process would have.
FileHandle open_file(const std::string& path, Access access) {
#ifdef _WIN32
    DWORD rights = access == Access::ReadWrite  ? GENERIC_READ | GENERIC_WRITE
                   : access == Access::ReadOnly ? GENERIC_READ
                                                : GENERIC_WRITE;
    // Several handles are open on the file at once in these tests, so each must share reading and
    // writing, or the next open would fail. OPEN_ALWAYS creates a missing file empty.
    HANDLE handle = CreateFileA(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
#else
    int flags = access == Access::ReadWrite ? O_RDWR : access == Access::ReadOnly ? O_RDONLY : O_WRONLY;
    // A missing file is created empty, which lets a test start without planting one and leaves the
    // formatting to the code under test.
    int fd = open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
    return fd < 0 ? kNoFile : fd;
#endif
}

// Numbers are stored lowest byte first: 01 02 00 00 reads as 513, and put32 writes 513 back as the
// same four bytes. The cast to uint8_t matters where char is signed, since a byte of 0x80 or more
// would otherwise spread ones over the higher bits.
uint32_t get32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// The low half comes first, so the eight bytes are lowest byte first as a whole; put64 keeps the
// same order.
uint64_t get64(const std::string& bytes, size_t at) {
    return static_cast<uint64_t>(get32(bytes, at + 4)) << 32 | get32(bytes, at);
}

void put32(std::string* bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

void put64(std::string* bytes, size_t at, uint64_t value) {
    put32(bytes, at, static_cast<uint32_t>(value));
    put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

// The salt follows 8 bytes of magic, the version at 8 and the number of slots at 12.
std::string salt_of(const std::string& image) {
    return image.substr(16, kRateSaltSize);
}

// The salt is the hash key, so the same client has another hash, and mostly another slot, in a
// file with another salt. siphash24 gets a bare pointer and reads 16 bytes, which the salt must
// therefore hold.
uint64_t hash_of(const std::string& salt, const std::string& client) {
    return siphash24(reinterpret_cast<const uint8_t*>(salt.data()), client.data(), client.size());
}

size_t slot_offset(uint32_t index) {
    return kRateHeaderSize + index * kRateSlotSize;
}

// A rate file as the header documents it, its slots all empty.
std::string planted_file(const std::string& salt) {
    std::string image(kRateFileSize, '\0');
    image.replace(0, sizeof kRateMagic, kRateMagic, sizeof kRateMagic);
    put32(&image, 8, kRateVersion);
    put32(&image, 12, kRateSlotCount);
    // The salt must be exactly kRateSaltSize bytes long; another length would shift the slots
    // behind it and change the size of the image.
    image.replace(16, kRateSaltSize, salt);
    return image;
}

// Overwrites one slot: the hash in its first 8 bytes, the minute at 8 and the count at 12. Callers
// use hash % kRateSlotCount as the index, the first place where the client is looked for.
void plant_slot(std::string* image, uint32_t index, uint64_t hash, uint32_t minute, uint32_t count) {
    put64(image, slot_offset(index), hash);
    put32(image, slot_offset(index) + 8, minute);
    put32(image, slot_offset(index) + 12, count);
}

// What the file holds for `client` in `minute`, read by the documented
// layout: 0 when no slot of the client's has it.
uint32_t count_in(const std::string& image, const std::string& client, uint32_t minute) {
    uint64_t hash = hash_of(salt_of(image), client);
    // The search covers kRateProbeSlots neighbouring slots and wraps round: after the last slot of
    // the file comes slot 0.
    for (uint32_t probe = 0; probe < kRateProbeSlots; ++probe) {
        uint32_t index = static_cast<uint32_t>((hash + probe) % kRateSlotCount);
        // The minute must match as well as the hash, so a count left from another minute is passed
        // over, not returned.
        if (get64(image, slot_offset(index)) == hash && get32(image, slot_offset(index) + 8) == minute)
            return get32(image, slot_offset(index) + 12);
    }
    return 0;
}

// Names make a failed comparison readable. The switch has no default, so a compiler that warns
// about unhandled enum values can point here when a verdict is added; the "?" is for a value
// outside the enum.
const char* verdict_name(RateVerdict verdict) {
    switch (verdict) {
    case RateVerdict::Allowed:
        return "Allowed";
    case RateVerdict::Refused:
        return "Refused";
    case RateVerdict::Unavailable:
        return "Unavailable";
    }
    return "?";
}

// GoogleTest builds a new fixture for each test, so every test starts with no file at path_.
// Handles from open() stay open until TearDown, which runs before the members are destroyed, while
// count() closes its own at once.
class RateFile : public ::testing::Test {
  protected:
    void TearDown() override {
        for (FileHandle handle : handles_)
            file_close(handle);
    }

    FileHandle open(Access access = Access::ReadWrite) {
        FileHandle handle = open_file(path_, access);
        EXPECT_NE(handle, kNoFile) << path_;
        handles_.push_back(handle);
        return handle;
    }

    // Counts through a handle of its own, as each gateway process has.
    std::string count(const std::string& client, uint32_t minute, unsigned long limit) {
        FileHandle handle = open_file(path_, Access::ReadWrite);
        EXPECT_NE(handle, kNoFile) << path_;
        FailReason reason = {""};
        RateVerdict verdict = rate_count(handle, client.c_str(), minute, limit, &reason);
        file_close(handle);
        // A reason must be given exactly when the verdict is Unavailable. The text is emptied
        // before the call, so anything in it comes from rate_count.
        EXPECT_EQ(verdict == RateVerdict::Unavailable, reason.text[0] != '\0')
            << "reason.text \"" << reason.text << "\"";
        return verdict_name(verdict);
    }

    // Reads the file anew on each call, so a result kept from earlier serves as a snapshot to
    // compare with.
    std::string bytes() const {
        return read_file(path_);
    }

    ScratchDir scratch_;
    // Initialised from scratch_, which must therefore stay declared before it.
    std::string path_ = scratch_.file("tovanel.rate");
    std::vector<FileHandle> handles_;
};

TEST(SipHash24, MatchesTheReferenceVectors) {
    // Key 00 01 .. 0f; message i is the bytes 00 01 .. (i - 1).
    const uint64_t want[64] = {
        0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
        0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
        0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
        0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
        0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
        0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
        0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
        0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
        0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
        0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
        0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
        0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
        0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
    };
    uint8_t key[16];
    uint8_t message[64];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 64; ++i)
        message[i] = static_cast<uint8_t>(i);
    // SipHash takes its input in 8-byte words, and lengths 0 to 63 cover each possible number of
    // leftover bytes several times, the empty message included.
    for (size_t length = 0; length < 64; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        EXPECT_EQ(siphash24(key, message, length), want[length]);
    }
}

// Two equal draws of 32 random bytes are too unlikely to matter, while a source that wrote nothing
// would leave both buffers zero and fail. Asking for no bytes counts as success.
TEST(RandomBytes, FillsWithFreshBytes) {
    uint8_t first[32] = {};
    uint8_t second[32] = {};
    ASSERT_TRUE(random_bytes(first, sizeof first));
    ASSERT_TRUE(random_bytes(second, sizeof second));
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    EXPECT_TRUE(random_bytes(first, 0));
}

// Refused submissions are counted too: with a limit of 5, the sixth and seventh are refused and
// the file then holds 7. A limit of 0 refuses the very first.
TEST_F(RateFile, TheSubmissionPastTheLimitIsRefused) {
    struct Case {
        unsigned long limit;
        int allowed;
    } cases[] = {{1, 1}, {5, 5}, {37, 37}, {0, 0}};
    uint32_t minute = kMinute;
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        // A minute of its own for each row keeps the counts of the row before out of this one, as
        // both use the same file and client.
        ++minute;
        for (int i = 1; i <= c.allowed; ++i)
            EXPECT_EQ(count("192.0.2.7", minute, c.limit), "Allowed") << "submission " << i;
        EXPECT_EQ(count("192.0.2.7", minute, c.limit), "Refused") << "submission " << c.allowed + 1;
        EXPECT_EQ(count("192.0.2.7", minute, c.limit), "Refused") << "submission " << c.allowed + 2;
        EXPECT_EQ(count_in(bytes(), "192.0.2.7", minute), static_cast<uint32_t>(c.allowed + 2));
    }
}

// Three calls use up the limit and the fourth is refused. A minute later the stored count is 1,
// not 5, so nothing was carried over.
TEST_F(RateFile, ANewMinuteStartsAgain) {
    for (int i = 0; i < 3; ++i)
        count("192.0.2.7", kMinute, 3);
    EXPECT_EQ(count("192.0.2.7", kMinute, 3), "Refused");
    EXPECT_EQ(count("192.0.2.7", kMinute + 1, 3), "Allowed");
    EXPECT_EQ(count_in(bytes(), "192.0.2.7", kMinute + 1), 1u);
}

// The planted count is raised first and then compared: 5 becomes 6 and is over the limit of 5,
// while 4 becomes 5 and still passes. A slot from another minute, earlier or later, starts again
// at 1 even though its hash matches.
TEST_F(RateFile, APlantedCountHoldsOnlyInItsOwnMinute) {
    struct Case {
        const char* name;
        uint32_t planted_minute;
        uint32_t planted_count;
        const char* want;
        uint32_t want_count;
    } cases[] = {
        {"this minute, at the limit", kMinute, 5, "Refused", 6}, {"this minute, under it", kMinute, 4, "Allowed", 5},
        {"the minute before", kMinute - 1, 1000, "Allowed", 1},  {"a minute long gone", 7, 1000, "Allowed", 1},
        {"a minute ahead", kMinute + 1, 1000, "Allowed", 1},
    };
    const std::string salt = "0123456789abcdef";
    const std::string client = "203.0.113.9";
    uint64_t hash = hash_of(salt, client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = planted_file(salt);
        plant_slot(&image, static_cast<uint32_t>(hash % kRateSlotCount), hash, c.planted_minute, c.planted_count);
        write_file(path_, image);
        EXPECT_EQ(count(client, kMinute, 5), c.want);
        EXPECT_EQ(count_in(bytes(), client, kMinute), c.want_count);
    }
}

// The empty name is a client like the others, with a count of its own. The first client ends at 3
// because its refused call was counted as well.
TEST_F(RateFile, ClientsAreCountedApart) {
    for (int i = 0; i < 2; ++i)
        count("192.0.2.7", kMinute, 2);
    EXPECT_EQ(count("192.0.2.7", kMinute, 2), "Refused");
    EXPECT_EQ(count("192.0.2.8", kMinute, 2), "Allowed");
    EXPECT_EQ(count("", kMinute, 2), "Allowed");
    EXPECT_EQ(count("2001:db8::/64", kMinute, 2), "Allowed");
    std::string image = bytes();
    EXPECT_EQ(count_in(image, "192.0.2.7", kMinute), 3u);
    EXPECT_EQ(count_in(image, "192.0.2.8", kMinute), 1u);
    EXPECT_EQ(count_in(image, "", kMinute), 1u);
}

// The first three addresses agree in their first 64 bits, so they share one count and the third
// exceeds the limit of 2; neither capitals nor the zone after % make a difference. The next has
// another /64 and starts afresh. An IPv4 address mapped into IPv6 is the same client as the plain
// one, which a limit of 1 brings out.
TEST_F(RateFile, AnIpv6ClientIsCountedByItsSlash64) {
    auto key = [](const char* remote_addr) {
        char out[64];
        client_key(remote_addr, nullptr, nullptr, out, sizeof out);
        return std::string(out);
    };
    EXPECT_EQ(count(key("2001:db8:1:2::5"), kMinute, 2), "Allowed");
    EXPECT_EQ(count(key("2001:db8:1:2:ffff:ffff:ffff:ffff"), kMinute, 2), "Allowed");
    EXPECT_EQ(count(key("2001:DB8:1:2:0:0:0:9%eth0"), kMinute, 2), "Refused");
    EXPECT_EQ(count(key("2001:db8:1:3::5"), kMinute, 2), "Allowed");
    EXPECT_EQ(count(key("::ffff:192.0.2.7"), kMinute, 1), "Allowed");
    EXPECT_EQ(count(key("192.0.2.7"), kMinute, 1), "Refused");
}

TEST_F(RateFile, TheFileKeepsItsSizeItsSaltAndNoAddress) {
    EXPECT_EQ(count("192.0.2.7", kMinute, kNoLimit), "Allowed");
    std::string first = bytes();
    ASSERT_EQ(first.size(), kRateFileSize);
    EXPECT_EQ(first.substr(0, 8), "TOVRATE1");
    EXPECT_EQ(get32(first, 8), kRateVersion);
    EXPECT_EQ(get32(first, 12), kRateSlotCount);
    EXPECT_NE(salt_of(first), std::string(kRateSaltSize, '\0'));

    // A few clients of the same minute leave the first one's count alone;
    // many, over later minutes, may take its slot, which a later minute
    // frees.
    for (int i = 0; i < 10; ++i)
        count("203.0.113." + std::to_string(i), kMinute, kNoLimit);
    EXPECT_EQ(count_in(bytes(), "192.0.2.7", kMinute), 1u);
    // With the one client and the ten before, 211 clients have now been counted, spread over three
    // minutes, and the file must not have grown.
    for (int i = 0; i < 200; ++i)
        count("198.51.100." + std::to_string(i), kMinute + static_cast<uint32_t>(i % 3), kNoLimit);
    std::string later = bytes();
    ASSERT_EQ(later.size(), kRateFileSize);
    EXPECT_EQ(salt_of(later), salt_of(first));
    // The search is for the text of the addresses. A slot stores a client as a salted hash, so no
    // address should turn up in the file.
    EXPECT_EQ(later.find("192.0.2"), std::string::npos);
    EXPECT_EQ(later.find("198.51.100"), std::string::npos);
}

// rate_salt may be the first to touch a file, so it has to format one that is empty or foreign by
// itself. rate_count must then accept that file as it is; if it formatted it again, the salt
// already handed out would no longer match the stored one.
TEST_F(RateFile, TheSaltIsTheFilesOwnAndAnEmptyFileGetsOne) {
    struct Case {
        const char* name;
        std::string planted;
        bool keeps_salt;
    } cases[] = {
        {"a file as the gateway leaves it", planted_file("0123456789abcdef"), true},
        {"an empty file", "", false},
        {"a short file", "TOVRATE1", false},
        {"another format", std::string(kRateFileSize, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path_, c.planted);
        uint8_t salt[kRateSaltSize];
        FailReason reason = {""};
        ASSERT_TRUE(rate_salt(open(), salt, &reason)) << reason.text;
        std::string after = bytes();
        ASSERT_EQ(after.size(), kRateFileSize);
        // The salt handed back must be the one in the file, not merely a fresh one that was never
        // written.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(salt), kRateSaltSize), salt_of(after));
        if (c.keeps_salt) {
            EXPECT_EQ(after, c.planted) << "a good file is only read";
        } else {
            EXPECT_EQ(after.substr(0, 8), "TOVRATE1");
            EXPECT_NE(salt_of(after), std::string(kRateSaltSize, '\0'));
        }
        // What rate_count then reads is the same salt.
        count("192.0.2.7", kMinute, kNoLimit);
        EXPECT_EQ(salt_of(bytes()), salt_of(after));
    }
}

// The filler reads as a minute of 0xA5A5A5A5, far from kMinute, so the slots count as free to
// take. One call may then change bytes within a single slot and nowhere else, neither in the
// header nor in a neighbour.
TEST_F(RateFile, OtherSlotsAreLeftAsTheyWere) {
    const std::string salt = "fedcba9876543210";
    std::string image = planted_file(salt);
    // Every other slot holds bytes that no count would leave there.
    for (size_t at = kRateHeaderSize; at < image.size(); ++at)
        image[at] = static_cast<char>(0xA5);
    write_file(path_, image);
    EXPECT_EQ(count("192.0.2.7", kMinute, 5), "Allowed");
    std::string after = bytes();
    ASSERT_EQ(after.size(), image.size());
    // The bounds start crossed, from past the end and to 0, so the first difference found sets
    // both. If nothing was written, changed_from keeps the image size and the assertion below
    // stops the test.
    size_t changed_from = image.size();
    size_t changed_to = 0;
    for (size_t at = 0; at < image.size(); ++at) {
        if (after[at] != image[at]) {
            changed_from = std::min(changed_from, at);
            changed_to = at;
        }
    }
    ASSERT_LT(changed_from, image.size()) << "nothing written";
    EXPECT_LE(changed_to - changed_from, kRateSlotSize - 1) << "written from " << changed_from << " to " << changed_to;
    // The length of the span does not settle it: with 16-byte slots, changes from byte 8 to byte
    // 23 would be short enough yet touch two slots. Both ends must have the same slot index.
    EXPECT_EQ((changed_from - kRateHeaderSize) / kRateSlotSize, (changed_to - kRateHeaderSize) / kRateSlotSize);
    EXPECT_EQ(count_in(after, "192.0.2.7", kMinute), 1u);
}

TEST_F(RateFile, EachNewFileGetsASaltOfItsOwn) {
    count("192.0.2.7", kMinute, 5);
    std::string first = salt_of(bytes());
    // count() has closed its handle by now, which Windows needs for the removal. The next count()
    // creates the file again, empty, and so it has to be given a new salt.
    file_remove(path_.c_str());
    count("192.0.2.7", kMinute, 5);
    std::string second = salt_of(bytes());
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::string(kRateSaltSize, '\0'));
}

TEST_F(RateFile, AFileNotInTheFormatIsWrittenAfresh) {
    const std::string client = "192.0.2.7";
    const std::string salt = "0123456789abcdef";
    uint64_t hash = hash_of(salt, client);
    // A full count of the client's in each, which must not survive.
    std::string good = planted_file(salt);
    plant_slot(&good, static_cast<uint32_t>(hash % kRateSlotCount), hash, kMinute, 1000);
    // Each variant departs from the good image in one header field alone, so every field is shown
    // to be checked by itself.
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    std::string bad_version = good;
    put32(&bad_version, 8, 2);
    std::string bad_slot_count = good;
    put32(&bad_slot_count, 12, kRateSlotCount / 2);
    struct Case {
        const char* name;
        std::string planted;
    } cases[] = {
        {"empty", ""},
        {"a few bytes", "TOVR"},
        {"the header alone", good.substr(0, kRateHeaderSize)},
        {"one byte short", good.substr(0, kRateFileSize - 1)},
        {"another magic", bad_magic},
        {"another version", bad_version},
        {"another number of slots", bad_slot_count},
        {"text", std::string(kRateFileSize, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path_, c.planted);
        // Had the planted count survived, this would be submission 1001 against a limit of 5 and
        // would be refused.
        EXPECT_EQ(count(client, kMinute, 5), "Allowed");
        std::string after = bytes();
        ASSERT_EQ(after.size(), kRateFileSize);
        EXPECT_EQ(after.substr(0, 8), "TOVRATE1");
        // A new salt shows that the header was made again, not just mended. count_in hashes with
        // the salt it finds in the image, so it still finds the client.
        EXPECT_NE(salt_of(after), salt);
        EXPECT_EQ(count_in(after, client, kMinute), 1u);
    }
}

// A file that is too long is still in the format, unlike one that is too short. The planted 5
// turns this call into the sixth and gets it refused, which would not happen if the file had been
// formatted again.
TEST_F(RateFile, BytesPastTheSlotsAreLeftAlone) {
    const std::string salt = "0123456789abcdef";
    uint64_t hash = hash_of(salt, "192.0.2.7");
    std::string image = planted_file(salt);
    plant_slot(&image, static_cast<uint32_t>(hash % kRateSlotCount), hash, kMinute, 5);
    image += "trailing bytes";
    write_file(path_, image);
    EXPECT_EQ(count("192.0.2.7", kMinute, 5), "Refused");
    std::string after = bytes();
    EXPECT_EQ(after.size(), image.size());
    EXPECT_EQ(salt_of(after), salt);
    EXPECT_EQ(after.substr(kRateFileSize), "trailing bytes");
}

TEST_F(RateFile, AFullProbeRunGivesUpItsSmallestCount) {
    // Clients whose slots all start at one place, found with the file's salt.
    EXPECT_EQ(count("seed", kMinute - 1, 5), "Allowed");
    // The seed call makes the file get its salt. It is counted in the minute before, so its slot
    // is free again for the counts at kMinute.
    std::string salt = salt_of(bytes());
    std::vector<std::string> clients;
    uint32_t start = kRateSlotCount;
    // Collects one client more than a probe run has slots. The number i is spread over the
    // address, so that 70000 gives 10.1.17.112. The cap ends the search, and the assertion after
    // it reports a list that stayed too short.
    for (int i = 0; clients.size() < kRateProbeSlots + 1 && i < 1000000; ++i) {
        std::string client =
            "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        uint32_t index = static_cast<uint32_t>(hash_of(salt, client) % kRateSlotCount);
        // kRateSlotCount is no valid index and so marks that no start is chosen yet. The first
        // client sets it and is thereby the first in the list.
        if (start == kRateSlotCount)
            start = index;
        if (index == start)
            clients.push_back(client);
    }
    ASSERT_EQ(clients.size(), kRateProbeSlots + 1);

    // The counts are laid out to leave one clear minimum: clients[0] stops at 3, while each of the
    // others gets 4 allowed calls and a refused one and stands at 5.
    const unsigned long limit = 4;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(count(clients[0], kMinute, limit), "Allowed");
    for (uint32_t k = 1; k < kRateProbeSlots; ++k) {
        for (unsigned long i = 0; i < limit; ++i)
            count(clients[k], kMinute, limit);
        EXPECT_EQ(count(clients[k], kMinute, limit), "Refused") << clients[k];
    }
    // The newcomer takes the slot of the smallest count, clients[0]'s.
    EXPECT_EQ(count(clients[kRateProbeSlots], kMinute, limit), "Allowed");
    std::string image = bytes();
    // The client that gave up its slot has lost its count, and the newcomer starts at 1 without
    // inheriting the 3. Those over the limit keep their slots, so they stay refused.
    EXPECT_EQ(count_in(image, clients[0], kMinute), 0u);
    EXPECT_EQ(count_in(image, clients[kRateProbeSlots], kMinute), 1u);
    for (uint32_t k = 1; k < kRateProbeSlots; ++k) {
        EXPECT_EQ(count_in(image, clients[k], kMinute), limit + 1) << clients[k];
        EXPECT_EQ(count(clients[k], kMinute, limit), "Refused") << clients[k];
    }
}

TEST_F(RateFile, ALockHeldElsewhereMakesItUnavailable) {
    EXPECT_EQ(count("192.0.2.7", kMinute, 5), "Allowed");
    std::string before = bytes();
    // Both handles belong to this process, and still the lock of one must keep the other out,
    // because it goes with the handle and not with the process. The threads further down depend on
    // this.
    FileHandle holder = open();
    ASSERT_TRUE(file_lock_exclusive(holder, 0));

    FileHandle other = open();
    EXPECT_FALSE(file_lock_exclusive(other, 0));
    EXPECT_FALSE(file_lock_exclusive(other, 20));
    FailReason reason = {""};
    EXPECT_EQ(verdict_name(rate_count(other, "192.0.2.7", kMinute, 5, &reason)), std::string("Unavailable"));
    EXPECT_NE(std::string(reason.text).find("not locked"), std::string::npos) << "got \"" << reason.text << "\"";

    // The lock has to be released before the same call can succeed through the other handle. The
    // final count of 2 is the first call and this last one; the one that found the file locked
    // added nothing.
    file_unlock(holder);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(verdict_name(rate_count(other, "192.0.2.7", kMinute, 5, &reason)), std::string("Allowed"));
    EXPECT_EQ(count_in(bytes(), "192.0.2.7", kMinute), 2u);
}

// The file starts out empty, so the read-only handle already fails when the format has to be
// written, and the write-only one fails on reading.
TEST_F(RateFile, AHandleThatCannotReadOrWriteMakesItUnavailable) {
    struct Case {
        const char* name;
        Access access;
        const char* want_reason;
    } cases[] = {
        {"read-only", Access::ReadOnly, "cannot write"},
        {"write-only", Access::WriteOnly, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This handle stays open until TearDown, so the count through a second handle can succeed
        // only if rate_count itself released the lock, not because a close did.
        FileHandle handle = open(c.access);
        FailReason reason = {""};
        EXPECT_EQ(verdict_name(rate_count(handle, "192.0.2.7", kMinute, 5, &reason)), std::string("Unavailable"));
        EXPECT_NE(std::string(reason.text).find(c.want_reason), std::string::npos) << "got \"" << reason.text << "\"";
        // The lock is given back on failure too.
        EXPECT_EQ(count("192.0.2.7", kMinute, 5), "Allowed");
    }
}

// Each worker counts a client of its own and one that they all share; what
// the workers were told was counted must be in the file, no more, no less.
const int kWorkers = 8;
// Calls alternate, so each worker makes 25 for the shared client and 25 for its own.
const int kCallsEach = 50;
const char kSharedClient[] = "192.0.2.7";

// Holds what one worker was told was counted, to be compared later with what the file holds.
struct Tally {
    int shared = 0;
    int own = 0;
};

std::string worker_client(int worker) {
    return "198.51.100." + std::to_string(worker);
}

// Runs in a thread or in a forked child and opens its own handle, which is what makes the lock
// work between workers. If the file cannot be opened, the empty tally is returned.
Tally run_worker(const std::string& path, int worker) {
    Tally tally;
    FileHandle handle = open_file(path, Access::ReadWrite);
    if (handle == kNoFile)
        return tally;
    const std::string own = worker_client(worker);
    FailReason reason;
    for (int i = 0; i < kCallsEach; ++i) {
        bool shared = i % 2 == 0;
        const char* client = shared ? kSharedClient : own.c_str();
        // A call may find the lock taken for too long and report Unavailable. It is left out of
        // the tally, so contention does not fail the test, while a lost or doubled count does.
        // Refused would be tallied, since such calls are counted as well.
        if (rate_count(handle, client, kMinute, kNoLimit, &reason) != RateVerdict::Unavailable)
            ++(shared ? tally.shared : tally.own);
    }
    file_close(handle);
    return tally;
}

// Each worker's own count must match its tally, and the shared count must match the sum of the
// workers' shared calls. A lost update, where two workers read the same count and both write it
// back plus one, would leave the file below that sum.
void expect_exact_totals(const std::string& image, const std::vector<Tally>& tallies) {
    ASSERT_EQ(image.size(), kRateFileSize);
    ASSERT_EQ(tallies.size(), static_cast<size_t>(kWorkers));
    uint32_t shared = 0;
    for (int worker = 0; worker < kWorkers; ++worker) {
        SCOPED_TRACE("worker " + std::to_string(worker));
        const Tally& tally = tallies[static_cast<size_t>(worker)];
        EXPECT_EQ(count_in(image, worker_client(worker), kMinute), static_cast<uint32_t>(tally.own));
        shared += static_cast<uint32_t>(tally.shared);
    }
    // If every call had been Unavailable, both sides would be 0 and the comparisons would prove
    // nothing.
    EXPECT_GT(shared, 0u) << "no call was counted";
    EXPECT_EQ(count_in(image, kSharedClient, kMinute), shared);
}

TEST_F(RateFile, ThreadsWithHandlesOfTheirOwnCountExactly) {
    std::vector<Tally> tallies(kWorkers);
    std::vector<std::thread> threads;
    // Each thread writes one element of a vector that already has its full size, so the tallies
    // need no lock; they are read after the joins. The worker number is captured by value, as the
    // loop goes on changing its own.
    for (int worker = 0; worker < kWorkers; ++worker)
        threads.emplace_back([&, worker] { tallies[static_cast<size_t>(worker)] = run_worker(path_, worker); });
    for (std::thread& thread : threads)
        thread.join();
    expect_exact_totals(bytes(), tallies);
}

#ifdef _WIN32

TEST_F(RateFile, ProcessesCountExactly) {
    GTEST_SKIP() << "no fork on Windows; the threads above hold handles of their own, which Windows locks apart";
}

TEST_F(RateFile, ALockHeldByAnotherProcessMakesItUnavailable) {
    GTEST_SKIP() << "no fork on Windows; a lock held through another handle is shown above";
}

#else

TEST_F(RateFile, ProcessesCountExactly) {
    // Sent through the pipe as raw bytes, which works because both ends are the same program and
    // the struct holds nothing but integers.
    struct Report {
        int worker;
        Tally tally;
    };
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    std::vector<pid_t> children;
    for (int worker = 0; worker < kWorkers; ++worker) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child opens the file itself: a descriptor inherited across
        // fork is the parent's open file, and so shares its lock.
        if (child == 0) {
            // The child must leave through _exit: returning would run the rest of the tests a
            // second time and tear down its copy of the fixture. Its exit status says whether the
            // whole report was written.
            Report report = {worker, run_worker(path_, worker)};
            // One write smaller than PIPE_BUF is never interleaved.
            _exit(write(reports[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report) ? 0 : 1);
        }
        children.push_back(child);
    }
    // The parent has to close its own writing end, or the read loop below would never see the end
    // of the pipe and would wait for ever after the last child.
    close(reports[1]);
    std::vector<Tally> tallies(kWorkers);
    Report report;
    int reported = 0;
    // Reports arrive in whatever order the children finish, so the worker number in each one says
    // where it belongs. The loop ends when the last writing end is closed and read returns 0.
    while (read(reports[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
        tallies[static_cast<size_t>(report.worker)] = report.tally;
        ++reported;
    }
    close(reports[0]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A child that ended without reporting is noticed here; its empty tally would otherwise be
    // compared with counts it did make.
    ASSERT_EQ(reported, kWorkers);
    expect_exact_totals(bytes(), tallies);
}

TEST_F(RateFile, ALockHeldByAnotherProcessMakesItUnavailable) {
    EXPECT_EQ(count("192.0.2.7", kMinute, 5), "Allowed");
    // Two pipes set the order: the child tells over the first whether it got the lock, and holds
    // it until a byte comes over the second. The parent therefore counts at a time when the lock
    // is certainly held, without sleeping.
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileHandle handle = open_file(path_, Access::ReadWrite);
        char done = handle != kNoFile && file_lock_exclusive(handle, 0) ? 'L' : 'F';
        ssize_t ignored = write(locked[1], &done, 1);
        (void)ignored;
        char wait_for = 0;
        // Blocks with the lock held. The exit that follows closes the handle, and the lock goes
        // with it.
        ignored = read(release[0], &wait_for, 1);
        _exit(0);
    }
    char state = 0;
    ASSERT_EQ(read(locked[0], &state, 1), 1);
    ASSERT_EQ(state, 'L') << "the child could not lock the file";

    std::string before = bytes();
    EXPECT_EQ(count("192.0.2.7", kMinute, 5), "Unavailable");
    EXPECT_EQ(bytes(), before);

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // The child has surely given up the lock only once it has ended, so the next count must wait
    // for that; going on right after the write could still find the file locked.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (int fd : {locked[0], locked[1], release[0], release[1]})
        close(fd);
    EXPECT_EQ(count("192.0.2.7", kMinute, 5), "Allowed");
    // The call before the lock and the one after it make 2; the one turned away in between is not
    // in the count.
    EXPECT_EQ(count_in(bytes(), "192.0.2.7", kMinute), 2u);
}

#endif

}  // namespace
