#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/files.h"
#include "common/text_stream.h"

/// A fresh directory for one test, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }
    std::string file(const std::string& name) const {
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

/// The bytes that `write` puts in a real file, where every LF becomes CR LF.
std::string written(const std::function<void(TextOut*)>& write);
