#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace karvona {

// Files written under a hidden name of their own until they are complete
// (".karvona-<UUID>.<extension>.part"), and an export's staging files in the
// temporary directory ("karvona-<UUID>.<extension>"), are known to have a
// living writer by a record it holds: "<UUID>.lock" in a folder of records, which names the
// file and stays locked (flock, which the system drops when its holder
// ends) for as long as the file is being written. A file whose record nobody
// holds, or that has none, was left by a writer that is gone.
class WriterRecord {
public:
    WriterRecord() = default;
    ~WriterRecord();
    WriterRecord(const WriterRecord&) = delete;
    WriterRecord& operator=(const WriterRecord&) = delete;

    // Creates and locks the record of `written` under `uuid`, before the
    // file itself is created. Throws PlatformError when it cannot.
    void hold(const std::filesystem::path& records, std::string_view uuid, const std::filesystem::path& written);
    // Removes the record and lets go of it, once the file has its final name
    // or is gone.
    void release();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Whether a living writer holds the record of `uuid`.
bool writerIsAlive(const std::filesystem::path& records, std::string_view uuid);

// Removes what writers that are gone were writing: for each record nobody
// holds, the file it names (only when that is one of this user's regular
// files, hidden or a "karvona-" staging file other than working audio, named
// with the record's UUID) and the hidden copies of it
// that a copy into place makes, then the record itself. Returns how many
// files went.
int removeAbandonedWrites(const std::filesystem::path& records);

}  // namespace karvona
