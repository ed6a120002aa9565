/*
 * Exercises the file that remembers recent submissions, so that a second copy within a time window
 * is recognised. A claim looks up the content and client: it either takes an entry and reports a
 * first copy, or names the copy that came before. The claim is later marked as mailed or not, and
 * a copy that was not mailed frees its entry. The fixture tests this on an open file handle; the
 * last test goes through duplicate_guard and duplicate_settle, which turn the result into a
 * verdict.
 */
#include "guards/duplicates.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/file_lock.h"
#include "test_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const uint64_t kNow = 1800000000;
const unsigned long kWindow = 60;

// Another process's handle on the file, without the gateway's checks.
FileHandle open_file(const std::string& path) {
#ifdef _WIN32
    // Both share modes are needed, as the tests open, read and write the file while another handle
    // on it is open.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed open is turned into kNoFile, so callers have one value to test on either platform.
    return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
#else
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd < 0 ? kNoFile : fd;
#endif
}

// Wraps the digest in a struct because a bare array cannot be returned from a function.
struct Content {
    unsigned char bytes[kSha256Bytes];
};

Content content_of(const std::string& text) {
    Content c;
    EXPECT_TRUE(crypto_sha256(text.data(), text.size(), c.bytes));
    return c;
}

// Gives each test its own directory and an open, still empty file, so the first claim also has to
// lay the file out. The handle stays open while tests replace the contents by path, so a claim
// must go by what the file holds now.
class DuplicateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path = scratch.file(kDuplicateFileName);
        file = open_file(path);
        ASSERT_NE(file, kNoFile);
    }
    void TearDown() override {
        file_close(file);
    }

    // Claims for the digest of the text with the fixed window. Pass taken when the claim is to be
    // marked later; otherwise it is dropped and its entry stays pending.
    DuplicateVerdict claim(const std::string& text, const char* client, uint64_t now, const char* name,
                           DuplicateClaim* taken = nullptr) {
        Content c = content_of(text);
        DuplicateClaim local;
        DuplicateClaim* out = taken ? taken : &local;
        // Cleared so that a name left by an earlier claim cannot pass for the result of this one.
        first[0] = '\0';
        return duplicate_claim(file, c.bytes, client, now, kWindow, name, out, first, &why);
    }

    ScratchDir scratch;
    std::string path;
    FileHandle file = kNoFile;
    char first[kDuplicateNameCapacity + 1];
    FailReason why;
};

TEST_F(DuplicateFile, ASecondCopyWithinTheWindowIsADuplicateOfTheFirst) {
    DuplicateClaim taken;
    // The entry keeps the file name without its directory.
    ASSERT_EQ(claim("a", "192.0.2.1", kNow, "/spool/Tovanel1.txt", &taken), DuplicateVerdict::First);
    EXPECT_TRUE(taken.taken);
    EXPECT_STREQ(taken.name, "Tovanel1.txt");
    EXPECT_EQ(read_file(path).size(), kDuplicateFileSize);
    // Pending: its mailer may still run.
    EXPECT_EQ(claim("a", "192.0.2.1", kNow + 1, "/spool/Tovanel2.txt"), DuplicateVerdict::Duplicate);
    EXPECT_STREQ(first, "Tovanel1.txt");
    ASSERT_TRUE(duplicate_mark(file, taken, true, &why));
    // Exactly sixty seconds later still counts as within the window, and being marked as mailed
    // keeps the entry in force.
    EXPECT_EQ(claim("a", "192.0.2.1", kNow + kWindow, "/spool/Tovanel3.txt"), DuplicateVerdict::Duplicate);
    EXPECT_STREQ(first, "Tovanel1.txt");
}

TEST_F(DuplicateFile, PastTheWindowOtherContentAndOtherClientsAreFirstCopies) {
    ASSERT_EQ(claim("a", "192.0.2.1", kNow, "T1.txt"), DuplicateVerdict::First);
    EXPECT_EQ(claim("b", "192.0.2.1", kNow, "T2.txt"), DuplicateVerdict::First);
    EXPECT_EQ(claim("a", "192.0.2.2", kNow, "T3.txt"), DuplicateVerdict::First);
    // Sixty-one seconds is the first moment past the window.
    EXPECT_EQ(claim("a", "192.0.2.1", kNow + kWindow + 1, "T4.txt"), DuplicateVerdict::First);
    // The entry taken past the window starts it again.
    EXPECT_EQ(claim("a", "192.0.2.1", kNow + kWindow + 2, "T5.txt"), DuplicateVerdict::Duplicate);
    EXPECT_STREQ(first, "T4.txt");
    // A clock that went back finds nothing from its future.
    EXPECT_EQ(claim("b", "192.0.2.1", kNow - 10, "T6.txt"), DuplicateVerdict::First);
}

TEST_F(DuplicateFile, AFirstCopyThatWasNotMailedLeavesTheNextOneFree) {
    DuplicateClaim taken;
    ASSERT_EQ(claim("a", "c", kNow, "T1.txt", &taken), DuplicateVerdict::First);
    // False says that the copy was not mailed, so someone who sends the form again must not be
    // told that it is a duplicate.
    ASSERT_TRUE(duplicate_mark(file, taken, false, &why));
    DuplicateClaim retry;
    EXPECT_EQ(claim("a", "c", kNow + 1, "T2.txt", &retry), DuplicateVerdict::First);
    // The retry takes over the same slot. The old claim now points at an entry that is no longer
    // its own, which is what the second mark below relies on.
    EXPECT_EQ(retry.slot, taken.slot);
    EXPECT_EQ(claim("a", "c", kNow + 2, "T3.txt"), DuplicateVerdict::Duplicate);
    EXPECT_STREQ(first, "T2.txt");
    // The first claim's entry is T2's now: marking it changes nothing.
    ASSERT_TRUE(duplicate_mark(file, taken, false, &why));
    // Had the stale mark freed the entry, this would be a first copy.
    EXPECT_EQ(claim("a", "c", kNow + 3, "T4.txt"), DuplicateVerdict::Duplicate);
}

TEST_F(DuplicateFile, AFileCutShortKeepsItsSaltAndFindsItsSlotsFree) {
    ASSERT_EQ(claim("a", "c", kNow, "T1.txt"), DuplicateVerdict::First);
    std::string image = read_file(path);
    // Only the header is left. The salt in it survives but the entries are gone, so the same
    // content is a first copy once more.
    write_file(path, image.substr(0, kDuplicateHeaderSize));
    EXPECT_EQ(claim("a", "c", kNow, "T2.txt"), DuplicateVerdict::First);
    EXPECT_EQ(read_file(path).substr(16, kDuplicateSaltSize), image.substr(16, kDuplicateSaltSize));
    EXPECT_EQ(claim("a", "c", kNow, "T3.txt"), DuplicateVerdict::Duplicate);
    EXPECT_STREQ(first, "T2.txt");
}

TEST_F(DuplicateFile, AFileNotOursIsWrittenAfreshWithANewSalt) {
    // An empty file, one too short for a header, and one of the right size with the wrong
    // beginning: the size alone must not make a file acceptable.
    for (std::string planted : {std::string(), std::string("junk"), std::string(kDuplicateFileSize, 'x')}) {
        write_file(path, planted);
        EXPECT_EQ(claim("a", "c", kNow, "T1.txt"), DuplicateVerdict::First);
        std::string image = read_file(path);
        ASSERT_EQ(image.size(), kDuplicateFileSize);
        EXPECT_EQ(image.compare(0, 8, kDuplicateMagic, 8), 0);
        // The rewritten file must work at once, not merely look right.
        EXPECT_EQ(claim("a", "c", kNow, "T2.txt"), DuplicateVerdict::Duplicate);
    }
    std::string one = read_file(path).substr(16, kDuplicateSaltSize);
    write_file(path, "");
    // Run only to have the file laid out again; the comparison below is about its salt.
    claim("a", "c", kNow, "T1.txt");
    EXPECT_NE(read_file(path).substr(16, kDuplicateSaltSize), one);
}

TEST_F(DuplicateFile, TheFileHoldsNeitherTheClientNorTheContent) {
    ASSERT_EQ(claim("a message of its own", "198.51.100.77", kNow, "T1.txt"), DuplicateVerdict::First);
    std::string image = read_file(path);
    EXPECT_EQ(image.find("198.51.100.77"), std::string::npos);
    Content c = content_of("a message of its own");
    // Looks for just the first eight bytes of the digest, so a shortened copy of it would be found
    // too. A plain digest would let a reader of the file confirm a guessed message.
    EXPECT_EQ(image.find(std::string(reinterpret_cast<const char*>(c.bytes), 8)), std::string::npos);
}

TEST_F(DuplicateFile, AFullNeighbourhoodGivesUpItsOldestEntry) {
    // Many contents of one client: each probe run fills, and the oldest goes.
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(claim("m" + std::to_string(i), "c", kNow + static_cast<uint64_t>(i) / 100, "T.txt"),
                  DuplicateVerdict::First);
    EXPECT_EQ(read_file(path).size(), kDuplicateFileSize);
    // The newest entry must have survived, and the file must not have grown.
    EXPECT_EQ(claim("m4999", "c", kNow + 50, "T.txt"), DuplicateVerdict::Duplicate);
}

TEST_F(DuplicateFile, ALockHeldElsewhereMakesItUnavailable) {
    // A second handle in the same process has to be shut out, so the lock must belong to the open
    // handle and not to the process.
    FileHandle other = open_file(path);
    ASSERT_NE(other, kNoFile);
    ASSERT_TRUE(file_lock_exclusive(other, 0));
    EXPECT_EQ(claim("a", "c", kNow, "T1.txt"), DuplicateVerdict::Unavailable);
    EXPECT_NE(std::strstr(why.text, "not locked within"), nullptr) << why.text;
    file_unlock(other);
    file_close(other);
    // Being unavailable is a passing state: once the lock is gone, the same claim succeeds, and
    // the failed attempt has left no entry behind.
    EXPECT_EQ(claim("a", "c", kNow, "T1.txt"), DuplicateVerdict::First);
}

TEST(DuplicateGuard, OffASharedSpoolOrAFileThatCannotBeUsedLetsItPass) {
    ScratchDir scratch;
    Content c = content_of("a");
    RequestTime now{2027, 1, 3, 0, 20, 0, 0};
    DuplicateClaim claim;
    char first[kDuplicateNameCapacity + 1];
    FailReason why;
    std::string dir = scratch.path().string();
    // A window of zero switches the check off, and then not even the file may be created.
    Verdict off = duplicate_guard({0, nullptr}, dir.c_str(), nullptr, c.bytes, now, "T1.txt", &claim, first, &why);
    EXPECT_EQ(off.kind, VerdictKind::Pass);
    EXPECT_FALSE(claim.taken);
    EXPECT_FALSE(file_exists(scratch.file(kDuplicateFileName).c_str()));

    FailReason shared;
    fail_reason_format(&shared, "/tmp: is writable by group or others");
    // A reason not to trust the directory lets the submission pass but is logged, so trouble with
    // this check does not cost anyone their message.
    Verdict v = duplicate_guard({60, nullptr}, dir.c_str(), &shared, c.bytes, now, "T1.txt", &claim, first, &why);
    EXPECT_EQ(v.kind, VerdictKind::PassLogged);
    EXPECT_STREQ(why.text, "duplicates not looked for: /tmp: is writable by group or others");

    // A directory in the file's place makes it impossible to open as a file, whatever rights the
    // test runs with.
    std::filesystem::create_directory(scratch.file(kDuplicateFileName));
    v = duplicate_guard({60, nullptr}, dir.c_str(), nullptr, c.bytes, now, "T1.txt", &claim, first, &why);
    EXPECT_EQ(v.kind, VerdictKind::PassLogged);
    EXPECT_EQ(std::string(why.text).rfind("duplicates not looked for: ", 0), 0u) << why.text;
    std::filesystem::remove(scratch.file(kDuplicateFileName));

    v = duplicate_guard({60, nullptr}, dir.c_str(), nullptr, c.bytes, now, "/x/T1.txt", &claim, first, &why);
    EXPECT_EQ(v.kind, VerdictKind::Pass);
    ASSERT_TRUE(claim.taken);
    DuplicateClaim again;
    v = duplicate_guard({60, nullptr}, dir.c_str(), nullptr, c.bytes, now, "/x/T2.txt", &again, first, &why);
    EXPECT_EQ(v.kind, VerdictKind::Hold);
    EXPECT_EQ(v.outcome, Outcome::Held);
    EXPECT_FALSE(again.taken);
    EXPECT_STREQ(why.text, "duplicate of T1.txt");
    // A duplicate took no entry, so settling it has nothing to do and still reports success. A
    // caller need not ask first which verdict it got.
    EXPECT_TRUE(duplicate_settle(again, true, &why));

    // Marked not mailed, the first copy leaves the next one free.
    ASSERT_TRUE(duplicate_settle(claim, false, &why));
    // T3 becomes the first copy. Once it is settled as mailed, the next one must be reported
    // against T3 and no longer against T1.
    v = duplicate_guard({60, nullptr}, dir.c_str(), nullptr, c.bytes, now, "/x/T3.txt", &claim, first, &why);
    EXPECT_EQ(v.kind, VerdictKind::Pass);
    ASSERT_TRUE(duplicate_settle(claim, true, &why));
    v = duplicate_guard({60, nullptr}, dir.c_str(), nullptr, c.bytes, now, "/x/T4.txt", &again, first, &why);
    EXPECT_STREQ(why.text, "duplicate of T3.txt");
}

}  // namespace
