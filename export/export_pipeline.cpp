/*
 * Turns one track's time range of a recording's working audio into a file, either through
 * encodeMP3 or, for the other formats, through a loop that reads and writes PCM in chunks.
 * trackFrames first maps seconds to frames, and both routes read on from that position. Tags and
 * artwork come from the recording's metadata document. ExportCancellation holds the cancel flag
 * and progress shared between threads, but exportTrack knows nothing of it and sees only two
 * callables.
 */
#include "export/export_pipeline.h"
#include "common/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "audio/audio_file.h"
#include "audio/pcm_file_writer.h"
#include "common/recorder_error.h"
#include "export/id3_tag.h"
#include "export/mp3_encoder.h"
#include "library/recording_library.h"
#include "library/recording_metadata.h"

namespace karvona {
namespace {

// One second of audio at 48 kHz. The PCM loop checks for a cancel once per chunk, so this also
// sets how much work can pass before a cancel is noticed.
constexpr std::uint32_t kChunkFrames = 48000;
// N_ only marks the text for translation; it is translated by _() where it is thrown.
constexpr const char* kCancelledMessage = N_("Export cancelled. Your recording is still in the library.");

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Error texts are placed inside a sentence that adds its own period, so "Disk full." becomes "Disk
// full". Only one period goes, and an empty text stays empty.
std::string withoutFinalPeriod(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

ExportCancellation::ExportCancellation() : ExportCancellation(steadySeconds) {}

// clock_ is declared before began_ and so is initialised first; began_ has to call clock_, because
// monotonic has already been moved from.
ExportCancellation::ExportCancellation(Clock monotonic) : clock_(std::move(monotonic)), began_(clock_()) {}

bool ExportCancellation::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void ExportCancellation::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

void ExportCancellation::reportProgress(double value) {
    const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    // Comparing and storing under one lock means that two threads reporting 0.4 and 0.6 end at 0.6
    // in either order.
    std::lock_guard guard(lock_);
    if (clamped >= fraction_) fraction_ = clamped;
}

double ExportCancellation::fraction() const {
    std::lock_guard guard(lock_);
    return fraction_;
}

// The clock is called while the lock is held, so a Clock passed to the constructor must not call
// back into this object: the mutex is not recursive.
Json ExportCancellation::snapshot() const {
    std::lock_guard guard(lock_);
    return Json{{"active", true}, {"fraction", fraction_}, {"cancelled", cancelled_}, {"elapsed", clock_() - began_}};
}

// Gives no picture when the document names no artwork for the track or has no "id", since the
// artwork is looked up by both.
std::optional<EmbeddedPicture> RecordingLibrary::trackPicture(const Json& document, const Json* track) const {
    auto name = trackArtworkName(document, track);
    auto id = stringMember(document, "id");
    if (!name || !id) return std::nullopt;
    return readArtwork(*id, *name);
}

AudioFileMetadata RecordingLibrary::exportMetadata(const Json& document, const Json* track) const {
    AudioFileMetadata metadata;
    const Json tags = effectiveTags(document, track);
    // The canonical tag order, which the containers keep.
    for (const char* key : kTagKeys)
        if (auto value = stringMember(tags, key); value && !value->empty()) metadata.tags.emplace_back(key, *value);
    metadata.picture = trackPicture(document, track);
    return metadata;
}

FrameRange trackFrames(const Json* track, double sampleRate, std::int64_t length) {
    const double duration = static_cast<double>(length) / sampleRate;
    double start = 0;
    double end = duration;
    if (track) {
        start = numberMember(*track, "start").value_or(0.0);
        end = numberMember(*track, "end").value_or(duration);
    }
    // Written as negated comparisons so that equal ends fail too. An empty recording throws as
    // well, because its start of 0 is not below its duration of 0. An end past the duration is
    // accepted and cut to the file's length below.
    if (!std::isfinite(start) || !std::isfinite(end) || !(start >= 0) || !(start < end) || !(start < duration))
        throw RecorderError(_("Invalid track range."));

    // Times are cut down to whole frames: at 44100 Hz, 1.5 s to 2.0 s gives first 66150, last
    // 88200 and so 22050 frames.
    const auto first = std::min(static_cast<std::int64_t>(sampleRate * start), length);
    // rate × (length ÷ rate) can come out just below length; a range that
    // reaches the end of the file takes its last frame too.
    const std::int64_t last = end >= duration ? length : std::min(static_cast<std::int64_t>(sampleRate * end), length);
    // A range shorter than one frame can come out as 0 frames without an error, such as 1.0 s to
    // 1.00001 s at 44100 Hz, where both ends fall on frame 44100.
    return FrameRange{first, std::max<std::int64_t>(0, last - first)};
}

// Reads the metadata document once and takes both tags and picture from it, so the two come from
// the same state of the recording.
MP3TagContent mp3TagContent(const RecordingLibrary& library, const std::string& id, const Json* track) {
    const Json document = library.readMetadata(id);
    return MP3TagContent{tagSetFromJson(effectiveTags(document, track)), library.trackPicture(document, track)};
}

void exportTrack(const RecordingLibrary& library, const std::string& id, const Json* track,
                 const AudioExportFormat& format, bool preview, const std::filesystem::path& destination,
                 const std::function<bool()>& isCancelled, const std::function<void(double)>& reportProgress,
                 Log* log) {
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto progress = [&](double value) {
        if (reportProgress) reportProgress(value);
    };

    if (!preview) format.validateBitrate();
    auto file = AudioFileReader::open(library.audioURL(id));
    const AudioFormat processing = file->processingFormat();
    const FrameRange range = trackFrames(track, processing.sampleRate, file->length());
    file->setFramePosition(range.first);
    const std::int64_t frames = range.frames;

    if (format.kind() == AudioExportFormat::Kind::MP3) {
        if (preview) throw RecorderError(_("The bundled MP3 encoder is unavailable."));
        const MP3TagContent tag = mp3TagContent(library, id, track);
        // The bitrate goes from bits to kilobits per second, 256000 becoming 256. The picture is
        // passed as a pointer into tag, which therefore has to live until the call returns.
        // encodeMP3 does its own cancel checks and progress, so nothing is left to do here.
        encodeMP3(*file, frames, format.bitrate() / 1000, destination, tag.tags, isCancelled, reportProgress, log,
                  systemLame(), tag.picture ? &*tag.picture : nullptr, library.writerRecords());
        return;
    }

    auto writer = PCMFileWriter::create(destination, format);
    writer->expectedFrames = frames;
    writer->writerRecords = library.writerRecords();
    if (!preview && format.isTagged()) writer->metadata = library.exportMetadata(library.readMetadata(id), track);
    PCMBuffer buffer(processing, kChunkFrames);
    std::int64_t remaining = frames;
    const auto total = static_cast<double>(frames);
    while (remaining > 0) {
        if (cancelled()) throw RecorderError(_(kCancelledMessage));
        std::uint32_t got = 0;
        try {
            // Never asks for more than the range has left, so the file does not run into the next
            // track: 100000 frames are read as 48000, 48000 and 4000.
            got = file->read(buffer, static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kChunkFrames)));
        } catch (const std::exception& error) {
            // TRANSLATORS: %1$s is why, %2$s the audio's format.
            throw RecorderError(formatText(_("Could not decode working audio: %1$s. Format: %2$s"),
                                           withoutFinalPeriod(error.what()), processing.description()));
        }
        // The working audio ended early: keep what was written.
        if (got == 0) break;
        try {
            writer->write(buffer);
        } catch (const std::exception& error) {
            // TRANSLATORS: %1$s is why, %2$s the audio's format.
            throw RecorderError(formatText(_("Could not encode track: %1$s. Format: %2$s"),
                                           withoutFinalPeriod(error.what()), buffer.format().description()));
        }
        remaining -= got;
        // The last 0.02 is kept for finish(). With 100000 frames, the first chunk leaves 52000 and
        // reports 0.98 × 0.48 = 0.4704. A range of 0 frames never enters the loop, so total is not
        // 0 here.
        progress(0.98 * (1.0 - static_cast<double>(remaining) / total));
    }
    // Catches a cancel that came during the last chunk; after this the file is finished without
    // another check.
    if (cancelled()) throw RecorderError(_(kCancelledMessage));
    writer->finish();
    progress(1.0);
}

}  // namespace karvona
