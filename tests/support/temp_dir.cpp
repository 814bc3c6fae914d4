/*
 * Gives each test its own uniquely named directory through mkdtemp, and writes the text files
 * tests put there.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace karvona::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "karvona-test-XXXXXX").string();
    // Replaces the X's in place, so pattern then holds the real name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking an error code keeps remove_all from throwing file system errors out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace karvona::testing
