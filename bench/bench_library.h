#pragma once

// A library in a scratch folder of the benchmark's own, with the temporary
// directory inside it so that staging files stay on its file system;
// removed with the object.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "library/recording_library.h"
#include "library/trash.h"

namespace karvona::bench {

class ScratchLibrary {
public:
    explicit ScratchLibrary(const std::string& name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
        dir = pattern;
        ::setenv("TMPDIR", dir.c_str(), 1);
        LibraryEnvironment env{dir / "Recordings", std::make_shared<HomeTrash>(dir / "Trash"),
                               std::make_shared<RenameFileMover>(), [] { return 0.0; }};
        library = std::make_shared<RecordingLibrary>(env);
    }
    ~ScratchLibrary() {
        library.reset();
        std::filesystem::remove_all(dir);
    }
    ScratchLibrary(const ScratchLibrary&) = delete;
    ScratchLibrary& operator=(const ScratchLibrary&) = delete;

    std::filesystem::path dir;
    std::shared_ptr<RecordingLibrary> library;
};

}  // namespace karvona::bench
