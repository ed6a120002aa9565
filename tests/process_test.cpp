/*
 * Starts a small child program through process_run and checks that its arguments arrive byte for
 * byte. The child writes each argument as a line of hex into an output file, and run_child decodes
 * that file, so quotes, tabs and spaces cannot be confused with the output's own layout. SetUp
 * copies the child into a scratch folder and makes that the working directory; TearDown goes back,
 * so a test must not rely on relative paths of the start folder.
 */
#include "common/process.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// ctest starts the tests in the build's tests folder, where the child that
// prints its arguments is built into a folder of its own.
const char kFixtureFolder[] = "process-fixture";

// Each pair of digits becomes one byte: "2d73" gives "-s". An empty line gives an empty string,
// which is how an empty argument comes back.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

class ProcessRun : public ::testing::Test {
  protected:
    // start_dir_ is set before the first check, because TearDown also runs after a failed SetUp
    // and needs a folder to return to.
    void SetUp() override {
        start_dir_ = fs::current_path();
        fs::path fixtures = start_dir_ / kFixtureFolder;
        ASSERT_TRUE(fs::is_directory(fixtures)) << "run by ctest from the build's tests folder: no " << fixtures;
        // The child is found in the working directory, as the mailer is.
        for (const fs::directory_entry& entry : fs::directory_iterator(fixtures)) {
            fs::copy_file(entry.path(), scratch_.path() / entry.path().filename());
            expected_files_.insert(entry.path().filename().string());
        }
        fs::current_path(scratch_.path());
    }

    // Runs before the members are destroyed, so the process has left the scratch folder by the
    // time scratch_ goes.
    void TearDown() override {
        fs::current_path(start_dir_);
    }

    // Runs the child with `values` after argv[0] and returns the arguments
    // it printed, argv[0] included.
    std::vector<std::string> run_child(const std::vector<std::string>& values) {
        // These pointers borrow from `values`, which must outlive the call to process_run. The
        // list ends with a null pointer.
        std::vector<const char*> argv{"print_args"};
        for (const std::string& value : values)
            argv.push_back(value.c_str());
        argv.push_back(nullptr);

        std::string output_path = scratch_.file("child.out");
        FileHandle output = file_open_private(output_path.c_str(), true);
        EXPECT_NE(output, kNoFile);
        // Starts as a failed end, so a process_run that leaves it untouched cannot pass the checks
        // below.
        ProcessEnd end{false, -1};
        EXPECT_TRUE(process_run("print_args", argv.data(), output, &end));
        file_close(output);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.code, 0);

        std::vector<std::string> got;
        std::istringstream lines(read_file(output_path));
        for (std::string line; std::getline(lines, line);) {
            // Hex digits never include a carriage return, so one at the end belongs to the line
            // ending and can go.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            got.push_back(from_hex(line));
        }
        return got;
    }

    std::set<std::string> files_here() const {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(scratch_.path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path start_dir_;
    ScratchDir scratch_;
    // Names that SetUp copied in; a file beyond these and the child's output was made by the run.
    std::set<std::string> expected_files_;
};

struct Value {
    const char* name;
    std::string bytes;
};

// Values that break when quoting or a shell gets at them. The redirection and command chain
// entries would create made.txt if a shell read them.
const Value kValues[] = {
    {"plain", "webmaster"},
    {"spaces", "two words  and more"},
    {"tabs", "\tleading and trailing\t"},
    {"double quotes", "say \"hi\" \"\""},
    {"lone double quote", "\""},
    {"backslash before a quote", "a\\\"b"},
    {"three backslashes before a quote", "a\\\\\\\"b"},
    {"trailing backslash", "C:\\temp\\"},
    {"trailing backslash with a space", "C:\\my dir\\"},
    {"two trailing backslashes", "x y\\\\"},
    {"lone backslash", "\\"},
    {"shell characters", "a&b|c<d>e^f%PATH%g"},
    {"redirection", "> made.txt"},
    {"command chain", "x & echo made > made.txt"},
    {"empty", ""},
    {"space alone", " "},
    {"option-like", "-server"},
};

TEST_F(ProcessRun, EveryValueArrivesWholeAndNoFileAppears) {
    std::vector<std::string> values;
    for (const Value& v : kValues)
        values.push_back(v.bytes);
    std::vector<std::string> got = run_child(values);
    // Fatal on a mismatch, since the loop below indexes got[i + 1] for each value.
    ASSERT_EQ(got.size(), values.size() + 1) << "an argument was split or lost";
    EXPECT_EQ(got[0], "print_args");
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(got[i + 1], values[i]) << kValues[i].name;

    std::set<std::string> want = expected_files_;
    want.insert("child.out");
    EXPECT_EQ(files_here(), want);
}

// With the value on both sides of "-s", a quoting slip in the first one shows as a swallowed or
// split neighbour.
TEST_F(ProcessRun, EachValueArrivesWholeBeforeAndAfterAnother) {
    for (const Value& v : kValues) {
        SCOPED_TRACE(v.name);
        std::vector<std::string> got = run_child({v.bytes, "-s", v.bytes});
        EXPECT_EQ(got, (std::vector<std::string>{"print_args", v.bytes, "-s", v.bytes}));
    }
}

// A program that cannot be found must give false and a reason that names it, not a child that ends
// with an error code.
TEST_F(ProcessRun, MissingProgramIsReported) {
    FileHandle output = file_open_private(scratch_.file("child.out").c_str(), true);
    ASSERT_NE(output, kNoFile);
    const char* const argv[] = {"no_such_program", nullptr};
    ProcessEnd end{false, -1};
    FailReason why{};
    EXPECT_FALSE(process_run("no_such_program", argv, output, &end, &why));
    EXPECT_NE(std::string(why.text).find("no_such_program"), std::string::npos) << why.text;
    file_close(output);
}

}  // namespace
