// What the workspace controller tells the desktop besides the page:
// notifications of what happened while the user may be looking elsewhere,
// their clicks, and the global start/stop shortcut.
#include <cmath>

#include "capture/capture_sources.h"
#include "common/recorder_error.h"
#include "common/text.h"
#include "common/uuid.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr const char* kShortcutsMissing = N_("This desktop offers no global shortcuts.");

// "3 minutes", "1 hour", "45 seconds".
std::string spokenDuration(double value) {
    const auto seconds = static_cast<std::int64_t>(std::llround(value));
    if (seconds >= 3600 && seconds % 3600 == 0)
        return formatText(P_("%d hour", "%d hours", seconds / 3600), seconds / 3600);
    if (seconds >= 60 && seconds % 60 == 0)
        return formatText(P_("%d minute", "%d minutes", seconds / 60), seconds / 60);
    return formatText(P_("%d second", "%d seconds", seconds), seconds);
}

// TRANSLATORS: a recording's title in quotation marks.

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
        notification.title = _("The audio is back");
        // TRANSLATORS: %s is the browser's name ("Firefox") or "your browser".
        notification.body = sentenceStart(formatText(_("%s plays again, and the recording goes on."), browser));
    } else if (audioGap_.heardSound()) {
        notification.title = _("The audio stopped");
        // TRANSLATORS: %1$s is the browser's name or "your browser", %2$s a time ("5 seconds").
        notification.body = formatText(_("Nothing has come from %1$s for %2$s. The recording goes on."), browser,
                                       spokenDuration(audioGap_.delaySeconds()));
    } else {
        notification.title = _("No audio is arriving");
        notification.body =
            formatText(_("Nothing has come from %s since the recording started. The recording goes on."), browser);
    }
    notify(std::move(notification));
}

void ViewController::notifySessionEnd() {
    if (!stoppedByLimit_ && !stoppedForDiskSpace_ && stopReason_.empty()) return;
    const std::string id = current_ ? stringMember(*current_, "id").value_or("") : "";
    std::string body = errorMessage_;
    if (!stoppedForDiskSpace_) {
        const auto title = current_ ? stringMember(*current_, "title") : std::nullopt;
        const std::string saved =
            errorMessage_.empty() ? std::string(_("It was saved in your library.")) : errorMessage_;
        if (!stopReason_.empty()) {
            const std::string named = title ? inQuotes(*title) : std::string(_("the recording"));
            // TRANSLATORS: %1$s is the recording's title in quotation marks or "the recording", %2$s why it
            // stopped ("it was silent (below −50 dB) for 10 seconds").
            body = sentenceStart(formatText(_("%1$s stopped because %2$s."), named, stopReason_)) + " " + saved;
        } else {
            const std::string after = spokenDuration(activeLimit_ ? static_cast<double>(*activeLimit_) : 0);
            // TRANSLATORS: %1$s is the recording's title in quotation marks, %2$s a time ("1 hour").
            body = (title ? formatText(_("The automatic stop ended %1$s after %2$s."), inQuotes(*title), after)
                          : formatText(_("The automatic stop ended the recording after %s."), after)) +
                   " " + saved;
        }
    }
    notify({"recording-" + (id.empty() ? std::string("stopped") : id), _("Recording stopped"), body, id});
}

void ViewController::notifyRecovery(const RecoveryOutcome& outcome) {
    if (outcome.recovered == 0) return;
    notify({"recovery", P_("Recording recovered", "Recordings recovered", outcome.recovered),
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
    // The folder's own name, also when given with a trailing slash.
    std::filesystem::path named = folder.lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    const std::string where = named.filename().string();
    // TRANSLATORS: %1$d is a number of tracks, %2$s the recording's title in quotation marks, %3$s a folder's name.
    std::string body =
        title.empty() ? formatText(P_("Exported %1$d track to %2$s.", "Exported %1$d tracks to %2$s.", exportedTracks),
                                   exportedTracks, where)
                      : formatText(P_("Exported %1$d track of %2$s to %3$s.", "Exported %1$d tracks of %2$s to %3$s.",
                                      exportedTracks),
                                   exportedTracks, inQuotes(title), where);
    notify({"export-" + recordingId, _("Export finished"), body, recordingId});
}

void ViewController::exportAllFailed(const std::string& recordingId, const std::string& message) {
    notify({"export-" + recordingId, _("Export failed"), message, recordingId});
}

void ViewController::noticeExportAll(const std::string& recordingId, const Json& summary) {
    if (summary.value("cancelled", false)) return;
    if (summary.value("failed", 0) > 0) {
        std::string reason = _("A track could not be exported.");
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
        throw RecorderError(_(kShortcutsMissing));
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
