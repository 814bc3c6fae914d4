// The recording session of the workspace controller: start, health watch,
// stop, finishing into the library, interruption and quitting while busy.
#include <cmath>
#include <cstdio>

#include "capture/capture_sources.h"
#include "common/text.h"
#include "common/recorder_error.h"
#include "common/uuid.h"
#include "workspace/view_controller.h"

namespace karvona {
namespace {

constexpr double kHealthInterval = 0.5;
constexpr double kMeterInterval = 0.1;
constexpr double kGraceSeconds = 5;
constexpr float kSilenceThreshold = 0.00001f;
constexpr const char* kDiskFullStopping = N_("The disk is almost full. Stopping the recording to save it.");
constexpr const char* kDiskFullSaved =
    N_("The recording stopped because the disk is almost full. It was saved in your library.");
constexpr const char* kDiskFullNothingSaved =
    N_("The disk is almost full, so the recording stopped before any audio was saved. Free some space, then try "
       "again.");

// TRANSLATORS: a new recording's title; %s is the browser's name ("Firefox") or "your browser".
std::string defaultTitle(const std::string& browser) { return sentenceStart(formatText(_("%s recording"), browser)); }

// "30 seconds", "1 second".
std::string seconds(std::int64_t n) { return formatText(P_("%d second", "%d seconds", n), n); }

// A document's plain note is stored in English, as a mark the page knows;
// in a longer note it reads in the user's language.
std::string savedNote(const std::optional<std::string>& note) {
    return !note || *note == "Saved" ? std::string(_("Saved")) : *note;
}
// A tab's title as a recording's title: on one line, without blanks around
// it. The link has already refused control characters but for tabs.
std::string tidyTabTitle(std::string title) {
    for (char& c : title)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    const auto first = title.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return title.substr(first, title.find_last_not_of(' ') - first + 1);
}

bool isAccessDeclined(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const PlatformError& platform) {
        return platform.domain() == kCaptureErrorDomain && platform.code() == kCaptureAccessDeclined;
    } catch (...) {
    }
    return false;
}

}  // namespace

std::string ViewController::startFailureMessage(const std::exception_ptr& error, const std::string& browser) {
    std::string message = formatText(_("Could not start: %s"), errorDescription(error));
    if (isAccessDeclined(error))
        message += "\n" + formatText(_("Check that the sound server is running and that %s is playing."),
                                     browser.empty() ? std::string(_(kUnknownBrowserName)) : browser);
    return message;
}

std::string ViewController::browserName() const { return recorder_->sourceName().value_or(_(kUnknownBrowserName)); }

std::string ViewController::defaultSessionTitle() const {
    if (recordedTab_ && !recordedTab_->title.empty()) return recordedTab_->title;
    return defaultTitle(browserName());
}

void ViewController::setSessionError(std::string message, std::string code) {
    errorMessage_ = std::move(message);
    errorCode_ = {std::move(code), errorMessage_};
}

std::string ViewController::errorCode() const {
    return !errorMessage_.empty() && errorCode_.second == errorMessage_ ? errorCode_.first : std::string();
}

void ViewController::sourceChanged() {
    if (state_ != SessionState::Recording || !current_) return;
    // Only a title nobody chose follows the browser that turned out to play.
    if (stringMember(*current_, "title") != defaultTitle(_(kUnknownBrowserName))) return;
    (*current_)["title"] = defaultSessionTitle();
    try {
        requireLibrary().writeMetadata(withMediaMarks(*current_));
    } catch (...) {
        // The document is written again when the recording is saved.
    }
    publishState();
}

void ViewController::startRecording(StartOptions options, SessionPlan plan) {
    if (isBusy_ || exportControl_) {
        publishState();
        return;
    }
    recordedTab_ = std::move(options.tab);
    if (recordedTab_) recordedTab_->title = tidyTabTitle(recordedTab_->title);
    startBrowser_.reset();
    if (options.browser && knownBrowserForIdentifier(*options.browser)) startBrowser_ = options.browser;
    errorMessage_.clear();
    stoppedForDiskSpace_ = false;
    stoppedByLimit_ = false;
    stopReason_.clear();
    activeLimit_ = preferences_.autoStopSeconds();
    if (plan.limitSeconds)
        activeLimit_ = *plan.limitSeconds > 0 ? std::optional<std::int64_t>(*plan.limitSeconds) : std::nullopt;
    sessionStops_ = preferences_.stopConditions();
    if (plan.stopOnPlayer) sessionStops_.player = *plan.stopOnPlayer;
    sessionFinish_ = plan.whenStopped.value_or(preferences_.finishSettings().action);
    playerPlayed_ = false;
    playerState_.reset();
    playerIdleSince_.reset();
    plan_ = std::move(plan);
    state_ = SessionState::Starting;
    isBusy_ = true;

    const std::string id = newUUID();
    current_ = Json{{"id", id},
                    {"title", plan_.title.empty() ? defaultTitle(_(kUnknownBrowserName)) : plan_.title},
                    {"created", env_.loop->wallClock() * 1000.0},
                    {"state", "recording"},
                    {"duration", 0},
                    {"sampleRate", 48000},
                    {"channels", 2},
                    {"envelope", Json::array()}};
    if (recordedTab_) {
        (*current_)[kTabTitleMember] = recordedTab_->title;
        (*current_)["title"] = defaultSessionTitle();
    }
    startMediaMarks(id);
    publishState();
    postToMain([this, id] { startCaptureTask(id); });
}

void ViewController::startCaptureTask(const std::string& id) {
    std::filesystem::path destination;
    try {
        destination = requireLibrary().captureAudioURL(id);
    } catch (...) {
        failStart(std::current_exception());
        return;
    }
    recorder_->start(destination, AudioExportFormat::wav(), whileAlive()([this, id](std::exception_ptr error) {
                         if (error)
                             failStart(error);
                         else
                             captureDidStart(id);
                     }));
}

void ViewController::captureDidStart(const std::string& id) {
    state_ = SessionState::Recording;
    started_ = env_.loop->monotonic();
    lastHealthFrames_ = 0;
    publishedSeconds_ = -1;
    audioGap_.start(started_, kGraceSeconds, kSilenceThreshold);
    silenceStop_.start(started_, static_cast<double>(sessionStops_.silenceSeconds),
                       static_cast<float>(std::pow(10.0, static_cast<double>(sessionStops_.silenceDb) / 20.0)));
    // A schedule's name stays; a title nobody chose follows the browser.
    if (plan_.title.empty()) (*current_)["title"] = defaultSessionTitle();
    try {
        requireLibrary().writeMetadata(withMediaMarks(*current_));
    } catch (...) {
        // The capture already runs: stop it and move what it wrote to the
        // Trash before reporting the failed start, so no capture outlives it
        // and the next start finds the recorder idle.
        auto error = std::current_exception();
        state_ = SessionState::Stopping;
        recorder_->stop(whileAlive()([this, id, error](std::optional<AudioStats>, std::optional<std::string>) {
            try {
                requireLibrary().deleteRecording(id);
            } catch (...) {
            }
            failStart(error);
        }));
        return;
    }

    timer_ =
        env_.loop->repeating(kHealthInterval, whileAlive()([this] {
                                 if (state_ != SessionState::Recording) return;
                                 recorder_->readStats(whileAlive()([this](AudioStats stats) { checkHealth(stats); }));
                             }));
    meterTimer_ = env_.loop->repeating(kMeterInterval, whileAlive()([this] { publishMeter(); }));
    publishState();
    if (quitCompletion_) stopRecording();
}

void ViewController::failStart(const std::exception_ptr& error) {
    stopFollowingMediaPlayer();
    state_ = SessionState::Idle;
    isBusy_ = false;
    current_.reset();
    recordedTab_.reset();
    startBrowser_.reset();
    setSessionError(startFailureMessage(error, browserName()), isAccessDeclined(error) ? "captureAccess" : "");
    publishState();
    if (!plan_.scheduleId.empty())
        notify({"schedule-" + plan_.scheduleId, _("Scheduled recording did not start"),
                (plan_.title.empty() ? std::string(_("The scheduled recording did not start."))
                                     : formatText(_("\u201c%s\u201d did not start."), plan_.title)) +
                    " " + errorMessage_,
                ""});
    else if (env_.activateApplication)
        env_.activateApplication();
    runQuitCompletion();
}

void ViewController::checkHealth(const AudioStats& stats) {
    if (state_ != SessionState::Recording) return;
    const double seconds = static_cast<double>(stats.frames) / stats.sampleRate;
    const std::string shownError = errorMessage_, shownCode = errorCode();
    if (current_) {
        (*current_)["duration"] = seconds;
        (*current_)["frames"] = stats.frames;
    }
    lastHealthFrames_ = stats.frames;
    if (lowOnDiskSpace(stats)) {
        // Stopped while there is room to finish, rather than failing later.
        stoppedForDiskSpace_ = true;
        errorMessage_ = _(kDiskFullStopping);
        publishState();
        stopRecording();
        return;
    }
    const double elapsed = env_.loop->monotonic() - started_;
    if (elapsed > kGraceSeconds && !(stats.peak > kSilenceThreshold)) {
        if (stats.frames == 0)
            setSessionError(formatText(_("No audio is arriving. Check %s playback."), browserName()), "noAudio");
        else
            setSessionError(sentenceStart(formatText(_("%s audio is arriving but is silent."), browserName())),
                            "silent");
    } else {
        errorMessage_.clear();
    }
    // The page and the toolbar show whole seconds: a check that changes
    // neither them nor the message is not published.
    const auto wholeSeconds = static_cast<std::int64_t>(seconds);
    if (wholeSeconds != publishedSeconds_ || errorMessage_ != shownError || errorCode() != shownCode) {
        publishedSeconds_ = wholeSeconds;
        publishState();
    }
    watchAudio(stats);
    announceScheduled(stats);
    if (stopConditionMet(stats)) return;
    if (activeLimit_ && seconds >= static_cast<double>(*activeLimit_)) {
        stoppedByLimit_ = true;
        stopRecording();
    }
}

void ViewController::watchPlayback(const MediaPlayerUpdate& update) {
    if (!update.playback) return;
    playerState_ = *update.playback;
    if (*update.playback == PlaybackState::Playing) {
        playerPlayed_ = true;
        playerIdleSince_.reset();
    } else if (playerPlayed_ && !playerIdleSince_) {
        // A player that paused before it ever played is one the user has
        // not started yet.
        playerIdleSince_ = update.observedAt;
    }
}

bool ViewController::stopConditionMet(const AudioStats& stats) {
    const double now = env_.loop->monotonic();
    if (sessionStops_.player && playerIdleSince_ &&
        now - *playerIdleSince_ >= static_cast<double>(sessionStops_.playerSeconds)) {
        // TRANSLATORS: why a recording stopped, after "… stopped because"; %s is a time ("30 seconds").
        stopReason_ =
            formatText(playerState_ == PlaybackState::Stopped ? _("the browser\u2019s player was stopped for %s")
                                                              : _("the browser\u2019s player was paused for %s"),
                       seconds(sessionStops_.playerSeconds));
    } else if (sessionStops_.silence && silenceStop_.tick(stats, now) == AudioGapWatch::Change::Stopped &&
               silenceStop_.heardSound()) {
        // Silence counts once sound has come: a recording that waits for the
        // browser to play is not silent but early.
        // TRANSLATORS: why a recording stopped, after "… stopped because"; %1$s is a level ("50"), %2$s a time.
        stopReason_ = formatText(_("it was silent (below \u2212%1$s dB) for %2$s"),
                                 std::to_string(-sessionStops_.silenceDb), seconds(sessionStops_.silenceSeconds));
    } else {
        return false;
    }
    stopRecording();
    return true;
}

void ViewController::cancelTimers() {
    if (timer_) env_.loop->cancel(timer_);
    if (meterTimer_) env_.loop->cancel(meterTimer_);
    timer_ = meterTimer_ = 0;
}

void ViewController::stopRecording() {
    if (state_ != SessionState::Recording) {
        publishState();
        return;
    }
    state_ = SessionState::Stopping;
    cancelTimers();
    stopFollowingMediaPlayer();
    publishState();
    postToMain([this] {
        recorder_->stop(whileAlive()([this](std::optional<AudioStats> stats, std::optional<std::string> warning) {
            finishRecording(stats, std::move(warning));
        }));
    });
}

void ViewController::finishRecording(std::optional<AudioStats> stats, std::optional<std::string> warning) {
    auto id = current_ ? stringMember(*current_, "id") : std::nullopt;
    if (stats && id) {
        try {
            auto& library = requireLibrary();
            std::string title = stringMember(*current_, "title").value_or(defaultSessionTitle());
            double created = numberMember(*current_, "created").value_or(0);
            auto tabTitle = stringMember(*current_, kTabTitleMember);
            current_ = library.makeMetadata(*id, title, *stats, created, browserName());
            if (tabTitle) (*current_)[kTabTitleMember] = *tabTitle;
            if (warning)
                (*current_)["note"] = formatText(_("Saved available audio. %s"), *warning);
            else if (!stopReason_.empty())
                (*current_)["note"] = formatText(_("%1$s. Stopped because %2$s."),
                                                 savedNote(stringMember(*current_, "note")), stopReason_);
            library.writeMetadata(withMediaMarks(*current_));
            if (stats->peak > kSilenceThreshold)
                errorMessage_.clear();
            else
                setSessionError(_("This recording appears silent. It remains in your library."), "silent");
            if (stoppedForDiskSpace_) errorMessage_ = _(kDiskFullSaved);
            // Tracks would not fit beside it either.
            if (sessionFinish_ == StopAction::SplitAndExport && !stoppedForDiskSpace_) queueFinish(*id, stopReason_);
        } catch (const std::exception& error) {
            errorMessage_ = formatText(_("Could not finish the library recording: %s"), error.what());
        }
    } else {
        // A start that never saw a frame failed for want of audio, not of disk.
        if (stoppedForDiskSpace_)
            errorMessage_ = _(kDiskFullNothingSaved);
        else
            setSessionError(warning.value_or(_("No audio arrived; nothing was saved.")),
                            lastHealthFrames_ == 0 ? "noAudio" : "");
        if (id && library_) {
            try {
                library_->deleteRecording(*id);
            } catch (...) {
            }
        }
        current_.reset();
    }
    notifySessionEnd();
    endSession();
}

void ViewController::endSession() {
    state_ = SessionState::Idle;
    isBusy_ = false;
    recordedTab_.reset();
    startBrowser_.reset();
    publishState();
    // A recording that finishes by itself, or that a schedule started, is
    // told of by its notification; the window stays where the user left it.
    if (env_.activateApplication && sessionFinish_ != StopAction::SplitAndExport && plan_.scheduleId.empty())
        env_.activateApplication();
    if (!quitCompletion_) resumeFinish();
    runQuitCompletion();
}

void ViewController::runQuitCompletion() {
    if (!quitCompletion_) return;
    auto completion = std::move(quitCompletion_);
    quitCompletion_ = nullptr;
    completion();
}

void ViewController::recordingInterrupted(const std::exception_ptr& error) {
    if (state_ != SessionState::Recording) return;
    errorMessage_ = formatText(_("Recording interrupted: %s"), errorDescription(error));
    stopRecording();
}

void ViewController::prepareForQuit(std::function<void()> completion) {
    quitCompletion_ = std::move(completion);
    if (exportControl_) {
        // The export notices at its next check; its end runs the completion.
        exportControl_->cancel();
        return;
    }
    if (state_ == SessionState::Recording) stopRecording();
}

}  // namespace karvona
