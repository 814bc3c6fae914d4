#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace karvona {

// The user's temporary directory: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temporaryDirectory();

// <temporary directory>/<prefix><new UUID><suffix>, e.g.
// temporaryFilePath("karvona-", ".caf").
std::filesystem::path temporaryFilePath(std::string_view prefix, std::string_view suffix);

// A sibling of target for an atomic replace: ".<name>.<UUID>.tmp".
std::filesystem::path siblingTemporaryPath(const std::filesystem::path& target);

// Whether a file name has the form siblingTemporaryPath gives.
bool isSiblingTemporaryName(std::string_view name);

// Removes the regular files of folder that this user owns, that were last
// changed more than maxAgeSeconds ago and whose names `ours` accepts:
// leftovers of runs that ended before cleaning up. Failures are ignored.
// Returns how many files went.
int removeStaleFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& ours,
                     double maxAgeSeconds);

// Writes bytes to a temporary sibling, flushes them to disk and renames it over
// target, so readers see the old or the new content, never a partial one.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file; throws PlatformError on failure.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace karvona
