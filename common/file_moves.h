#pragma once

#include <filesystem>

namespace karvona {

// rename(2) that never replaces an existing entry and never copies: a move to
// another file system fails with EXDEV. Returns 0, or -1 with errno set.
// Where the file system lacks RENAME_NOREPLACE, files move by hard link and
// folders after an existence check.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace karvona
