#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/recorder_error.h"
#include "library/recording_library.h"
#include "library/trash.h"
#include "support/recorder_error_of.h"
#include "support/temp_dir.h"

namespace karvona::testing {

// Renames like the real mover, except that the moves whose 1-based numbers are
// listed fail.
class ScriptedMover : public FileMover {
public:
    void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override {
        ++moves;
        if (failing.count(moves))
            throw PlatformError(kPosixErrorDomain, EIO, "Simulated failure of move " + std::to_string(moves) + ".");
        RenameFileMover().moveItem(from, to);
    }

    std::set<int> failing;
    int moves = 0;
};

// The home trash in a test folder, except that the calls whose 1-based
// numbers are listed fail.
class ScriptedTrash : public Trash {
public:
    explicit ScriptedTrash(std::filesystem::path directory) : inner(std::move(directory)) {}

    std::filesystem::path trashItem(const std::filesystem::path& item) override {
        ++calls;
        if (failing.count(calls)) throw PlatformError(kPosixErrorDomain, EACCES, "The Trash refused the item.");
        return inner.trashItem(item);
    }

    HomeTrash inner;
    std::set<int> failing;
    int calls = 0;
};

inline constexpr const char* kIdA = "0F8FAD5B-D9CB-469F-A165-70867728950E";
inline constexpr const char* kIdB = "1A2B3C4D-0000-4000-8000-000000000001";
inline constexpr const char* kIdLower = "4a2b3c4d-0000-4000-8000-00000000000a";

// A library in <temp>/Karvona/Recordings with its Trash in <temp>/Trash, a
// scripted mover and a clock the test sets.
class LibraryTest : public ::testing::Test {
protected:
    LibraryTest()
        : trashDir(dir / "Trash"),
          trash(std::make_shared<ScriptedTrash>(trashDir)),
          mover(std::make_shared<ScriptedMover>()) {
        LibraryEnvironment env{dir / "Karvona" / "Recordings", trash, mover, [this] { return clock; }};
        library = std::make_unique<RecordingLibrary>(env);
    }

    std::filesystem::path file(const std::string& name) const { return library->root() / name; }
    void put(const std::string& name, const std::string& text = "x") const { writeTextFile(file(name), text); }

    // Names of the entries of a folder, sorted.
    static std::vector<std::string> entries(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    std::filesystem::path trashDir;
    std::shared_ptr<ScriptedTrash> trash;
    std::shared_ptr<ScriptedMover> mover;
    double clock = 1'700'000'000.0;
    std::unique_ptr<RecordingLibrary> library;
};

}  // namespace karvona::testing
