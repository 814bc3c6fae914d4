#pragma once

// Shared by the fuzz targets: a private scratch folder for files a target
// must hand to the code by path, and a way to stop on a finding that is not
// a crash (two readers disagreeing, a reply that is not JSON).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace karvona::fuzzing {

// <TMPDIR or /tmp>/karvona-fuzz-<pid>, made once and removed at exit.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path path =
            std::filesystem::path(tmp && tmp[0] == '/' ? tmp : "/tmp") / ("karvona-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return path;
    }();
    return folder;
}

// Replaces the file with exactly these bytes.
inline void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

// A finding: printed, then the process aborts so libFuzzer keeps the input.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

}  // namespace karvona::fuzzing
