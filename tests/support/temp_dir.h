#pragma once

#include <filesystem>
#include <string>

namespace karvona::testing {

// A fresh directory under the system temp folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes text to a file, creating or replacing it.
void writeTextFile(const std::filesystem::path& path, const std::string& text);

}  // namespace karvona::testing
