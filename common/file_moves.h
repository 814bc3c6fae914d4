#pragma once

#include <filesystem>

namespace karvona {

// Writes all `count` bytes to fd, going on after interruptions. Throws the
// file error "Could not write “<to>”: …".
void writeAll(int fd, const void* data, std::size_t count, const std::filesystem::path& to);

// Writes every byte of the file `from` to fd at its position, unflushed.
// Throws the file error naming `from` (reading) or `to` (writing).
void appendFile(const std::filesystem::path& from, int fd, const std::filesystem::path& to);

// rename(2) that never replaces an existing entry and never copies: a move to
// another file system fails with EXDEV. Returns 0, or -1 with errno set.
// Where the file system lacks RENAME_NOREPLACE, files move by hard link and
// folders after an existence check.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file without ever replacing an existing destination: a rename on
// one file system; across file systems a copy into a destination created
// exclusively, flushed to disk, then the source removed. Throws PlatformError
// ("Could not move the recording to …" and the like); a failed copy removes
// its partial destination and keeps the source.
void moveFileWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts a copy of `from` at `to` only once it is complete: the bytes go to a
// file of to's folder that has no name yet (or, where the file system cannot
// do that, a hidden sibling), are flushed to disk and then renamed over `to`.
// An interrupted or failed copy leaves `to` as it was and no file behind
// (except a hidden sibling whose process died). Throws PlatformError.
void replaceWithCopy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace karvona
