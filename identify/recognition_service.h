#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/serial_queue.h"
#include "identify/catalogue_index.h"
#include "identify/recognition.h"

namespace karvona {

// String preference naming the folder of music to identify against; the
// user's music folder when unset or empty.
inline constexpr const char* kIdentificationCatalogueFolderKey = "identificationCatalogueFolder";

// The hosts result links point at, the only ones "open-identification-link"
// may open.
inline constexpr std::array<const char*, 3> kIdentificationLinkHosts = {"musicbrainz.org", "www.musicbrainz.org",
                                                                        "beta.musicbrainz.org"};

// $XDG_MUSIC_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Music.
std::filesystem::path defaultMusicFolder();
// The preference's folder when it names one, else defaultMusicFolder().
std::filesystem::path identificationCatalogueFolder(const std::optional<std::string>& preference);
// $XDG_CACHE_HOME/karvona, else ~/.cache/karvona.
std::filesystem::path identificationCacheDirectory();
// The music database's recording search for a title and artist; nullopt
// when both are missing.
std::optional<std::string> musicDatabaseSearchURL(const std::optional<std::string>& title,
                                                  const std::optional<std::string>& artist);

// The music database's page of the recording with this id, when it is a
// UUID (as the database writes them, in lower case).
std::optional<std::string> musicDatabaseRecordingURL(std::string_view recordingId);

// The file extensions (lower case, with the dot) of the music files indexed.
bool isCatalogueMusicFile(const std::filesystem::path& path);

struct CatalogueOptions {
    std::filesystem::path musicFolder;
    // The index file; identificationCacheDirectory()/"identification-catalogue.idx"
    // when empty.
    std::filesystem::path indexFile;
    // Index on an idle-priority thread (scheduling and disk).
    bool lowPriority = true;
};

// Identification against the user's own music: the files of one folder are
// decoded and fingerprinted in the background into a flat inverted index in
// the cache folder, checked again at each start by path, size and time; the
// music folder itself is only read. Matching runs on a queue of its own and
// answers the delegate from there.
class CatalogueRecognitionService : public RecognitionService {
public:
    explicit CatalogueRecognitionService(CatalogueOptions options);
    // Stops indexing (between two buffers of decoded audio) and waits for it.
    ~CatalogueRecognitionService() override;
    CatalogueRecognitionService(const CatalogueRecognitionService&) = delete;
    CatalogueRecognitionService& operator=(const CatalogueRecognitionService&) = delete;

    // Starts a pass: load the saved index, scan the folder, index what is new
    // or changed, drop what is gone. Returns at once; a pass already running
    // is left alone and a new pass runs after it.
    void startIndexing();
    // Blocks until no pass runs or is due (for tests and tools).
    void waitUntilIndexed();

    // True once the catalogue holds at least one indexed track.
    bool isIdentificationAvailable() const override;
    void match(const Signature& signature, std::weak_ptr<RecognitionDelegate> delegate) override;

    // The catalogue as it stands; never null.
    std::shared_ptr<const CatalogueIndex> index() const;
    // Matching on the calling thread.
    std::optional<CatalogueMatch> identify(const Signature& signature) const;
    const std::filesystem::path& indexFile() const { return options_.indexFile; }

    // The suggestion for a track of the catalogue.
    static MediaItem mediaItem(const CatalogueTrack& track);

private:
    void indexingThread();
    void runPass();
    void publish(std::shared_ptr<const CatalogueIndex> index);

    CatalogueOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<const CatalogueIndex> index_;
    bool passRequested_ = false;
    bool passRunning_ = false;
    bool stopping_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> available_{false};
    std::thread indexer_;
    // Last, so that it finishes its queued matches before the rest goes.
    std::unique_ptr<SerialQueue> matching_;
};

}  // namespace karvona
