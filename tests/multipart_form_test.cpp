#include "request/multipart_form.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

// A floor no file system keeps stands for the disk that other submissions
// filled while this one was written: the record, measured after its first
// MiB, takes no more parts and says why it ends. Kept line breaks make the
// record three times its text, so that it passes a MiB within the budget.
TEST(MultipartRecord, ARecordThatReachesItsFloorEndsWithItsCutLineAndTheReason) {
    ScratchDir dir;
    std::string body;
    const size_t kParts = 600;
    for (size_t i = 0; i < kParts; ++i)
        body += "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
                std::string(850, '\n') + std::string(850, 'v') + "\r\n";
    body += "--B--\r\n";
    write_file(dir.file("body"), body);
    FileHandle input = file_open_regular(dir.file("body").c_str());
    ASSERT_NE(input, kNoFile);

    static MessageFile message;
    std::string dir_name = dir.path().string();
    message_build_name(&message, dir_name.c_str(), RequestTime{2026, 12, 18, 5, 1, 2, 3});
    message_create(&message);
    message_watch_floor(&message, SpaceFloor{UINT64_MAX / 4, 0, dir_name.c_str()});
    static std::vector<char> buffer(kFormBufferSize);
    static FormFields fields{};
    static FieldPresence presence{};
    static UploadSet uploads;
    static MultipartReport report{};
    uploads_open(&uploads, message.name, 0);
    DecodeWatch watch{nullptr, &presence, true, nullptr, nullptr, nullptr};
    multipart_decode(input, body.size(), "B", buffer.data(), kMostFormBytes, &fields, &message, watch, &uploads,
                     &report);
    file_close(input);
    message_close(&message);

    std::string record = read_file(message.name);
    size_t lines = 0;
    for (size_t at = record.find(" = "); at != std::string::npos; at = record.find(" = ", at + 1))
        ++lines;
    EXPECT_LT(lines, kParts) << "parts after the floor are not recorded";
    EXPECT_GT(lines, 250u) << "those before it are";
    size_t cut = record.rfind("Tovanel-Cut = ");
    ASSERT_NE(cut, std::string::npos) << record.substr(record.size() - 200);
    std::string tail = record.substr(cut);
    EXPECT_EQ(tail.find("Tovanel-Cut = kept "), 0u) << tail;
    EXPECT_NE(tail.find(" MiB free \r\n"), std::string::npos) << tail;
}

}  // namespace
