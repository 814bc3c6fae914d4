// What the workspace controller tells the desktop besides the page:
// notifications of what happened while the user may be looking elsewhere,
// their clicks, and the global start/stop shortcut.
#include <cmath>

#include "capture/capture_sources.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr const char* kShortcutsMissing = "This desktop offers no global shortcuts.";

// "3 minutes", "1 hour", "45 seconds".
std::string spokenDuration(double value) {
    const auto seconds = static_cast<std::int64_t>(std::llround(value));
    auto count = [](std::int64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (seconds >= 3600 && seconds % 3600 == 0) return count(seconds / 3600, "hour", "hours");
    if (seconds >= 60 && seconds % 60 == 0) return count(seconds / 60, "minute", "minutes");
    return count(seconds, "second", "seconds");
}

std::string inQuotes(const std::string& title) { return "\u201c" + title + "\u201d"; }

}  // namespace

void ViewController::notify(DesktopNotification notification) {
    if (env_.notifier) env_.notifier->notify(notification);
}

void ViewController::watchAudio(const AudioStats& stats) {
    const auto change = audioGap_.tick(stats, env_.loop->monotonic());
    if (change == AudioGapWatch::Change::None || !current_) return;
    const std::string id = stringMember(*current_, "id").value_or("");
    const std::string browser = browserName();
    // One notification per recording: the audio's return replaces its loss.
    DesktopNotification notification{"audio-" + id, "", "", id};
    if (change == AudioGapWatch::Change::Resumed) {
        notification.title = "The audio is back";
        notification.body = sentenceStart(browser) + " plays again, and the recording goes on.";
    } else if (audioGap_.heardSound()) {
        notification.title = "The audio stopped";
        notification.body = "Nothing has come from " + browser + " for " + spokenDuration(audioGap_.delaySeconds()) +
                            ". The recording goes on.";
    } else {
        notification.title = "No audio is arriving";
        notification.body = "Nothing has come from " + browser + " since the recording started. The recording goes on.";
    }
    notify(std::move(notification));
}

void ViewController::notifySessionEnd() {
    if (!stoppedByLimit_ && !stoppedForDiskSpace_ && stopReason_.empty()) return;
    const std::string id = current_ ? stringMember(*current_, "id").value_or("") : "";
    std::string body = errorMessage_;
    if (!stoppedForDiskSpace_) {
        const auto title = current_ ? stringMember(*current_, "title") : std::nullopt;
        const std::string named = title ? inQuotes(*title) : std::string("the recording");
        const std::string saved = errorMessage_.empty() ? "It was saved in your library." : errorMessage_;
        if (!stopReason_.empty())
            body = sentenceStart(named) + " stopped because " + stopReason_ + ". " + saved;
        else
            body = "The automatic stop ended " + named + " after " +
                   spokenDuration(activeLimit_ ? static_cast<double>(*activeLimit_) : 0) + ". " + saved;
    }
    notify({"recording-" + (id.empty() ? std::string("stopped") : id), "Recording stopped", body, id});
}

void ViewController::notifyRecovery(const RecoveryOutcome& outcome) {
    if (outcome.recovered == 0) return;
    notify({"recovery", outcome.recovered == 1 ? "Recording recovered" : "Recordings recovered",
            RecordingLibrary::recoveryMessage(outcome),
            outcome.recoveredIds.empty() ? std::string() : outcome.recoveredIds.front()});
}

void ViewController::exportAllFinished(const std::string& recordingId, int exportedTracks,
                                       const std::filesystem::path& folder) {
    std::string title;
    try {
        if (library_) title = stringMember(library_->readMetadata(recordingId), "title").value_or("");
    } catch (const std::exception&) {
        // The files are written; the message names the recording less precisely.
    }
    const std::string tracks = exportedTracks == 1 ? "1 track" : std::to_string(exportedTracks) + " tracks";
    // The folder's own name, also when given with a trailing slash.
    std::filesystem::path named = folder.lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    notify({"export-" + recordingId, "Export finished",
            "Exported " + tracks + (title.empty() ? std::string() : " of " + inQuotes(title)) + " to " +
                named.filename().string() + ".",
            recordingId});
}

void ViewController::exportAllFailed(const std::string& recordingId, const std::string& message) {
    notify({"export-" + recordingId, "Export failed", message, recordingId});
}

void ViewController::noticeExportAll(const std::string& recordingId, const Json& summary) {
    if (summary.value("cancelled", false)) return;
    if (summary.value("failed", 0) > 0) {
        std::string reason = "A track could not be exported.";
        for (const Json& track : summary.value("tracks", Json::array()))
            if (auto error = stringMember(track, "error")) {
                reason = *error;
                break;
            }
        return exportAllFailed(recordingId, reason);
    }
    exportAllFinished(recordingId, summary.value("exported", 0), summary.value("folder", std::string()));
}

void ViewController::openRecording(const std::string& id) {
    if (env_.activateApplication) env_.activateApplication();
    // The id comes from outside (any program on the session bus can click);
    // only a recording id reaches the page.
    if (!web_ || !isValidUUID(id)) return;
    if (pageListening_)
        showRecordingInPage(id);
    else
        pendingOpen_ = id;
}

void ViewController::pageIsListening() {
    pageListening_ = true;
    if (pendingOpen_.empty()) return;
    const std::string id = std::move(pendingOpen_);
    pendingOpen_.clear();
    showRecordingInPage(id);
}

void ViewController::showRecordingInPage(const std::string& id) {
    web_->evaluateJavaScript(
        "window.dispatchEvent(new CustomEvent('karvonaopenrecording',{detail:" + compactJSON(Json{{"id", id}}) + "}))");
}

void ViewController::toggleRecording() {
    if (state_ == SessionState::Recording)
        stopRecording();
    else
        startRecording();
}

RequestResult ViewController::handleBindShortcut(const Json&) {
    if (!env_.globalShortcut || env_.globalShortcut->state().state == kShortcutUnavailable)
        throw RecorderError(kShortcutsMissing);
    env_.globalShortcut->bind();
    return statusSnapshot();
}

void ViewController::connectDesktop() {
    handlers_["bind-shortcut"] = &ViewController::handleBindShortcut;
    if (!env_.globalShortcut) return;
    env_.globalShortcut->setHandlers(whileAlive()([this] { publishState(); }),
                                     whileAlive()([this] { toggleRecording(); }));
}

std::optional<Json> ViewController::globalShortcutStatus() const {
    if (!env_.globalShortcut) return std::nullopt;
    const GlobalShortcutState shortcut = env_.globalShortcut->state();
    return Json{{"state", shortcut.state}, {"trigger", shortcut.trigger}};
}

}  // namespace karvona
