// The export and preview requests of the workspace controller.

#include "common/base64.h"
#include "common/text.h"
#include "export/preview.h"
#include "common/recorder_error.h"
#include "common/temp_files.h"
#include "common/uuid.h"
#include "workspace/export_messages.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

using export_messages::kBusy;
using export_messages::kCancelledCode;
using export_messages::kUnsupportedFormat;
constexpr const char* kDialogCancelled = export_messages::kCancelled;

// Maps an export format to the MIME type handed to the save dialog. The return after the switch
// covers a kind outside the listed ones, which is treated as WAV.
std::string mimeType(const AudioExportFormat& format) {
    switch (format.kind()) {
        case AudioExportFormat::Kind::MP3: return "audio/mpeg";
        case AudioExportFormat::Kind::AAC: return "audio/mp4";
        case AudioExportFormat::Kind::WAV: return "audio/wav";
        case AudioExportFormat::Kind::FLAC: return "audio/flac";
        case AudioExportFormat::Kind::Opus: return "audio/ogg";
    }
    return "audio/wav";
}

}  // namespace

// An unknown key gives nothing, which startExport turns into a refusal. The bitrate arrives in
// kbit/s and the formats take bit/s, so 192 becomes 192000; WAV and FLAC ignore it.
std::optional<AudioExportFormat> exportFormatFor(const std::string& key, std::int64_t kbps) {
    if (key == "wav") return AudioExportFormat::wav();
    if (key == "mp3") return AudioExportFormat::mp3(kbps * 1000);
    if (key == "m4a") return AudioExportFormat::aac(kbps * 1000);
    if (key == "flac") return AudioExportFormat::flac();
    if (key == "opus") return AudioExportFormat::opus(kbps * 1000);
    return std::nullopt;
}

// Slashes are replaced before the path is built, because stem() would otherwise keep only what
// follows the last one: "AC/DC.wav" becomes "AC-DC" plus the format's extension, not "DC".
std::string suggestedExportName(const std::string& filename, const AudioExportFormat& format) {
    std::string name = filename;
    for (char& c : name)
        if (c == '/') c = '-';
    return std::filesystem::path(name).stem().string() + "." + format.fileExtension();
}

RequestResult ViewController::handleExportStatus(const Json&) {
    // With no export running the reply holds only the inactive flag, so a caller has to expect the
    // other members to be absent.
    if (!exportControl_) return Json{{"active", false}};
    Json snapshot = exportControl_->snapshot();
    // An export of every track shows each of them.
    if (batch_) snapshot["tracks"] = batch_->progress()["tracks"];
    return snapshot;
}

RequestResult ViewController::handleCancelExport(const Json&) {
    // This only asks for the end: the running job polls the same control and its own request is
    // answered later. Without an export the call still succeeds.
    if (exportControl_) exportControl_->cancel();
    return Json{{"ok", true}};
}

void ViewController::handleExport(const Json& body, Reply done) { startExport(body, false, std::move(done)); }
void ViewController::handlePreview(const Json& body, Reply done) { startExport(body, true, std::move(done)); }

// Runs on two paths: a preview goes straight to rendering, an export first asks for a destination.
// Both pass the same format and bitrate checks, with mp3 at 128 when the body names neither.
void ViewController::startExport(const Json& body, bool preview, Reply done) {
    // Answered directly and not through abandonExportRequest, which would clear the flag that
    // belongs to the request already under way.
    if (isBusy_ || exportControl_ || exportRequestActive_) return done(RequestError{_(kBusy)});
    // Holds the slot while the save dialog is open, when exportControl_ is not set yet and a
    // second request would otherwise get in.
    exportRequestActive_ = true;
    // Takes done by reference, so it may be used only before done is moved into the dialog's
    // callback or into renderExport.
    auto refuse = [this, &done](std::string message) { abandonExportRequest(std::move(message), done); };

    const std::string id = stringMember(body, "id").value_or("");
    const std::string key = stringMember(body, "format").value_or("mp3");
    const std::int64_t kbps = integerMember(body, "bitrate").value_or(128);
    if (!exportFormatFor(key, kbps)) return refuse(_(kUnsupportedFormat));
    if (kbps != 128 && kbps != 192 && kbps != 256 && kbps != 320) return refuse(_(kUnsupportedFormat));
    if (!library_) return refuse(_(kLibraryUnavailable));

    // Copied because the dialog's callback can run after this call has returned, when body may no
    // longer exist.
    std::optional<Json> track;
    if (const Json* t = objectMember(body, "track")) track = *t;

    if (preview) {
        // A preview is AAC at 128000 bit/s whatever the body asked for, and has no destination.
        renderExport(id, std::move(track), AudioExportFormat::aac(128000), true, {}, std::move(done));
        return;
    }

    auto format = *exportFormatFor(key, kbps);
    try {
        // Throws when the format does not accept the bitrate; the exception's text becomes the
        // reply.
        format.validateBitrate();
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    if (!env_.saveDialog) return refuse(_(kDialogCancelled));
    env_.saveDialog->runSaveDialog(
        suggestedExportName(stringMember(body, "filename").value_or(_("Recording")), format), mimeType(format),
        whileAlive()([this, id, track = std::move(track), format,
                      done = std::move(done)](std::optional<std::filesystem::path> chosen) mutable {
            if (!chosen || chosen->empty()) {
                abandonExportRequest(_(kDialogCancelled), done, kCancelledCode);
                return;
            }
            renderExport(id, std::move(track), format, false, *chosen, std::move(done));
        }));
}

// Renders in the background and replies on the main thread. The control is shared by both sides:
// the job polls it and reports progress to it, while the status and cancel requests reach it
// through exportControl_. Its presence there also marks an export as running until endExport.
void ViewController::renderExport(const std::string& id, std::optional<Json> track, const AudioExportFormat& format,
                                  bool preview, const std::filesystem::path& destination, Reply done) {
    MainLoop* loop = env_.loop;
    auto control = std::make_shared<ExportCancellation>([loop] { return loop->monotonic(); });
    exportControl_ = control;
    publishState();

    // The job takes its own copies of the library pointer, track and destination, so no controller
    // member is read off the main thread; this is used only in the part posted back.
    auto job = [this, main = whileAlive(), library = library_, control, id, track = std::move(track), format, preview,
                destination, log = env_.log, done = std::move(done)]() mutable {
        std::optional<std::string> failure;
        std::string base64;
        auto isCancelled = [control] { return control->isCancelled(); };
        auto reportProgress = [control](double value) { control->reportProgress(value); };
        try {
            // A preview is read back here too, off the main thread.
            if (preview)
                base64 = renderPreview(*library, id, track ? &*track : nullptr, isCancelled, reportProgress);
            else
                exportTrack(*library, id, track ? &*track : nullptr, format, false, destination, isCancelled,
                            reportProgress, log);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        main.post([this, control, failure, preview, base64 = std::move(base64), done = std::move(done)] {
            RequestResult result = Json{{"ok", true}};
            // The cancelled code is given only when rendering failed. A cancel that comes after
            // the work has finished leaves the result a success.
            if (failure)
                result = RequestError{*failure, control->isCancelled() ? kCancelledCode : ""};
            else if (preview)
                result = Json{{"base64", base64}};
            endExport();
            exportRequestActive_ = false;
            done(std::move(result));
        });
    };
    runInBackground(std::move(job));
}

// Ends a request that never reached rendering. The flag is cleared before the reply, so a caller
// may start another export from within it; the check afterwards holds back the quit if that export
// is now running.
void ViewController::abandonExportRequest(std::string message, const Reply& done, std::string code) {
    exportRequestActive_ = false;
    done(RequestError{std::move(message), std::move(code)});
    // A quit that waited for this request would otherwise never go ahead.
    if (!isBusy_ && !exportControl_) runQuitCompletion();
}

void ViewController::endExport() {
    // Cleared before resumeFinish, since a hands-free finish goes on waiting for as long as
    // exportControl_ is set. When a quit is pending, no waiting finish is resumed.
    exportControl_.reset();
    publishState();
    if (!quitCompletion_) resumeFinish();
    runQuitCompletion();
}

}  // namespace karvona
