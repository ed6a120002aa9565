/*
 * Gives tests real files to work on: a uniquely named directory under the system's temporary one,
 * and whole-file reads and writes in binary mode, so that no line ending is translated on the way.
 */
#include "test_files.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

// The clock value tells runs apart, and the counter tells apart directories made within one clock
// tick.
ScratchDir::ScratchDir() {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << "tovanel-test-" << stamp << "-" << counter++;
    path_ = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string written(const std::function<void(TextOut*)>& write) {
    ScratchDir dir;
    std::string path = dir.file("answer.txt");
    FileHandle file;
    EXPECT_EQ(file_create_new(path.c_str(), &file), CreateResult::Created);
    TextOut out;
    text_out_open(&out, file);
    write(&out);
    // The flush must come before the close and the read, or buffered bytes would be missing from
    // the result.
    EXPECT_TRUE(text_flush(&out));
    file_close(file);
    return read_file(path);
}
