#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "common/json_helpers.h"
#include "export/id3_tag.h"

namespace karvona {

class AudioExportFormat;
class Log;
class RecordingLibrary;

// Writes the track's time range ("start", "end" in seconds; the whole
// recording without a track) of a recording's working audio to destination
// in format. A preview skips the bitrate check and refuses MP3. Call off the
// main thread; the callables may be empty. Throws RecorderError with the
// user's message, or passes file errors through. The MP3 run writes its
// "MP3Export" line to log when given.
void exportTrack(const RecordingLibrary& library, const std::string& id, const Json* track,
                 const AudioExportFormat& format, bool preview, const std::filesystem::path& destination,
                 const std::function<bool()>& isCancelled, const std::function<void(double)>& reportProgress,
                 Log* log);

// The frames of working audio of `length` frames at `sampleRate` that a
// track's "start" and "end" (seconds; the whole recording without a track)
// cover. Throws RecorderError "Invalid track range.".
struct FrameRange {
    std::int64_t first = 0;
    std::int64_t frames = 0;
};
FrameRange trackFrames(const Json* track, double sampleRate, std::int64_t length);

// What a track's MP3 file carries in its ID3 tag.
struct MP3TagContent {
    TagSet tags;
    std::optional<EmbeddedPicture> picture;
};
MP3TagContent mp3TagContent(const RecordingLibrary& library, const std::string& id, const Json* track);

// Cancel flag, progress and start time of one running export or preview,
// shared between the pipeline's thread and the main thread. Every operation
// holds the one lock for its whole duration.
class ExportCancellation {
public:
    // Seconds on a clock that never jumps.
    using Clock = std::function<double()>;

    // Starts now on the steady clock.
    ExportCancellation();
    explicit ExportCancellation(Clock monotonic);
    ExportCancellation(const ExportCancellation&) = delete;
    ExportCancellation& operator=(const ExportCancellation&) = delete;

    bool isCancelled() const;
    // Once set, stays set.
    void cancel();
    // Clamps to 0...1 (NaN counts as 0) and keeps the larger of it and the
    // current fraction, so progress never goes back.
    void reportProgress(double value);
    double fraction() const;
    // {"active": true, "fraction", "cancelled", "elapsed" (seconds since
    // creation)}, read in one step.
    Json snapshot() const;

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    double fraction_ = 0;
    Clock clock_;
    double began_;
};

}  // namespace karvona
