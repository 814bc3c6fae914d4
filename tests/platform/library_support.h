#pragma once

// A recording library of the test's own, for tests and benches that drive the
// workspace controller: it only needs the core.

#include <filesystem>
#include <memory>

#include "library/recording_library.h"
#include "library/trash.h"

namespace karvona::testing {

// The library at `root`, trashing into a folder beside it, with a clock that
// stands at zero so that what it writes does not depend on the time.
inline std::unique_ptr<RecordingLibrary> openFolderLibrary(const std::filesystem::path& root) {
    LibraryEnvironment library;
    library.root = root;
    library.trash = std::make_shared<HomeTrash>(root.parent_path() / "Trash");
    library.mover = std::make_shared<RenameFileMover>();
    library.now = [] { return 0.0; };
    return std::make_unique<RecordingLibrary>(library);
}

}  // namespace karvona::testing
