#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <deque>
#include <variant>
#include <vector>

#include "capture/browser_recorder.h"
#include "common/text.h"
#include "common/disk_space.h"
#include "common/json_helpers.h"
#include "common/keyed_queue.h"
#include "common/log.h"
#include "common/main_loop.h"
#include "library/recording_library.h"
#include "workspace/audio_gap_watch.h"
#include "workspace/autostart_entry.h"
#include "workspace/recording_schedules.h"
#include "workspace/desktop_notifier.h"
#include "workspace/desktop_services.h"
#include "workspace/global_shortcut.h"
#include "export/export_pipeline.h"
#include "identify/online_lookup.h"
#include "identify/track_matcher.h"
#include "capture/media_players.h"
#include "workspace/extension_messenger.h"
#include "workspace/media_marks.h"
#include "workspace/preference_store.h"
#include "workspace/preferences.h"
#include "export/batch_export.h"
#include "workspace/folder_dialog.h"
#include "workspace/save_dialog.h"
#include "workspace/web_view.h"

namespace karvona {

// String preference naming the audio client to record (its application.id or
// binary name); unset, empty or the historical default choose a browser
// automatically.
inline constexpr const char* kCaptureBundleIdentifierKey = "captureBundleIdentifier";
// The folder the last export of every track went to.
inline constexpr const char* kExportAllFolderKey = "exportAllFolder";

// Why requests that need the library fail when it could not be opened.
inline constexpr const char* kLibraryUnavailable =
    N_("The recording library could not be opened. Check that the library folder can be created, then "
       "reopen Karvona.");

inline constexpr const char* kIdentifyBusyMessage = N_("Finish recording or exporting before identifying a track.");
inline constexpr const char* kInvalidIdentificationRequestMessage = N_("Invalid or busy identification request.");
// What "identify" answers when there is no catalogue to match against.
Json unavailableIdentificationResult();

// The export save dialog's suggested name: "/" made "-", the extension
// replaced by the format's.
std::string suggestedExportName(const std::string& filename, const AudioExportFormat& format);
// The format a request's "format" key ("wav", "mp3", "m4a", "flac", "opus")
// and kilobit rate name, or none for another key.
std::optional<AudioExportFormat> exportFormatFor(const std::string& key, std::int64_t kbps);

// How the status deliveries to the extension have gone (status_publishing.cpp).
struct DeliveryReport;

struct ViewControllerEnvironment {
    MainLoop* loop = nullptr;
    PreferenceStore* defaults = nullptr;
    DesktopServices* desktop = nullptr;
    Log* log = nullptr;
    CaptureService* captureService = nullptr;
    ExtensionMessenger* messenger = nullptr;
    // Brings the main window to the front and activates the application.
    std::function<void()> activateApplication;
    SaveDialog* saveDialog = nullptr;
    // The music recognition service; identification is unavailable without one.
    RecognitionService* recognition = nullptr;
    // The online lookup of whole tracks; not offered without one.
    OnlineLookupService* onlineLookup = nullptr;
    // Runs listings, exports, signatures and recovery off the main thread
    // (the app's bounded worker pool). Unset, the work is done at once on
    // the calling thread, as a test may want it; its results still arrive
    // on a later turn of the main loop.
    std::function<void(std::function<void()>)> runInBackground;
    WebViewFactory makeWebView;
    // The folder holding "Flow/editor.html" (share/karvona of the install tree).
    std::filesystem::path resourceDirectory;
    // The user's languages in gettext's form, most wanted first ("de_DE",
    // "de"), of which the page takes the first it has a catalogue of, and
    // the locale of its numbers and dates ("de-DE"; empty: the language's).
    std::vector<std::string> languages;
    std::string formatLocale;
    // Opens the library with its default locations; throws when it cannot.
    std::function<std::unique_ptr<RecordingLibrary>()> openLibrary;

    // The free space a recording may still fill; the system's when not set.
    const DiskSpace* diskSpace = nullptr;

    // The desktop's notifications and its global start/stop shortcut; none
    // where the desktop layer offers them not.
    DesktopNotifier* notifier = nullptr;
    GlobalShortcut* globalShortcut = nullptr;
    // Tracks: the recorded browser's media player, whose items mark the
    // recording while it runs; none records no marks.
    MediaPlayerWatcher* mediaPlayers = nullptr;
    // Where an export of every track goes; without one it is cancelled.
    FolderDialog* folderDialog = nullptr;

    // Scheduled recordings: the file that keeps them (none without one),
    // the desktop's autostart entry that starts the application at log-in
    // while a schedule exists, and the program it starts.
    std::filesystem::path scheduleFile;
    std::filesystem::path autostartFile;
    std::filesystem::path program;
};

// What a start asks of its session beyond the preferences (a schedule's
// start does): each member given replaces the preference for this session.
struct SessionPlan {
    // The source to record ("" for the automatic choice).
    std::optional<std::string> source;
    // The automatic stop in seconds (0 for none).
    std::optional<std::int64_t> limitSeconds;
    // Stop once the player has stopped or paused (for the preference's time).
    std::optional<bool> stopOnPlayer;
    std::optional<StopAction> whenStopped;
    // The recording's title; the browser's name decides it when empty.
    std::string title;
    // The schedule that started it, if one did.
    std::string scheduleId;
};

// A recording of one browser tab, started from the toolbar; the extension
// mutes the browser's other tabs while it runs.
struct RecordedTab {
    // The extension's name for this recording, which the status carries back.
    std::string token;
    // The tab's title when the recording started.
    std::string title;
};

// What a start may say beyond "start".
struct StartOptions {
    std::optional<RecordedTab> tab;
    // The program name of the browser the start came from: the recording
    // takes that browser's sound instead of the usual choice, when it is a
    // browser this program knows.
    std::optional<std::string> browser;
};

// The document member keeping the title of the tab a recording was made of.
inline constexpr const char* kTabTitleMember = "tabTitle";

// Where the recording session is.
enum class SessionState { Idle, Starting, Recording, Stopping };
// Its name in the status: "idle", "starting", "recording", "stopping".
std::string stateName(SessionState state);

// A request's outcome: the reply value, or the error text the page sees with
// a code it may act on ("cancelled"; empty for none).
struct RequestError {
    RequestError(std::string text, std::string errorCode = {}) : message(std::move(text)), code(std::move(errorCode)) {}
    std::string message;
    std::string code;
};
using RequestResult = std::variant<ReplyValue, RequestError>;

// The controller of the main window: owns the web view, the request channel
// with the page, the library and the recording session.
class ViewController : public WebViewDelegate {
public:
    explicit ViewController(ViewControllerEnvironment environment);
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // Creates the web view, opens the library and loads the workspace page.
    void loadView();
    void reloadWorkspace();
    void showWorkspaceFailure(const std::string& reason);

    // WebViewDelegate
    void didReceiveScriptMessage(ScriptMessage message, ScriptReply reply) override;
    bool decidePolicyForNavigation(const std::string& url) override;
    void webContentProcessDidTerminate() override;
    void didFailNavigation(const std::string& errorText) override;
    void didFailProvisionalNavigation(const std::string& errorText) override;
    void pageVisibilityChanged(bool visible) override;

    // Runs one request on the main thread; done is called exactly once, maybe
    // later for the requests that wait for background work.
    void handleWorkspaceRequest(const std::string& type, const Json& body, std::function<void(RequestResult)> done);
    // Every request type served, for the protocol's documentation checks.
    std::vector<std::string> requestTypes() const;

    // Recording sessions.
    void startRecording(StartOptions options = {}, SessionPlan plan = {});
    void stopRecording();
    void checkHealth(const AudioStats& stats);
    void finishRecording(std::optional<AudioStats> stats, std::optional<std::string> warning);
    void recordingInterrupted(const std::exception_ptr& error);
    // Defers a quit until the running session or export has ended.
    void prepareForQuit(std::function<void()> completion);
    // `browser` names the program that was to be recorded.
    static std::string startFailureMessage(const std::exception_ptr& error, const std::string& browser = {});

    Json statusSnapshot() const;
    void publishState();
    void publishMeter();

    // The desktop's side: a click on a notification, the global shortcut.
    // Brings the window forward and has the page open that recording.
    void openRecording(const std::string& id);
    // Starts a recording when idle, stops the one running.
    void toggleRecording();
    // An export of all tracks of a recording ended; tells the desktop when
    // the user is not looking. `folder` is where the files went.
    void exportAllFinished(const std::string& recordingId, int exportedTracks, const std::filesystem::path& folder);
    void exportAllFailed(const std::string& recordingId, const std::string& message);
    // A click on the notification of tracks exported by themselves: opens
    // the folder they went to (only one this run wrote).
    void openExportFolder(const std::string& recordingId);
    // Recordings being split and exported by themselves, or waiting to be.
    bool finishing() const { return !finishQueue_.empty(); }
    // The notice for an export of all tracks, from its summary: nothing when
    // the user cancelled it, a failure when a track could not be written.
    void noticeExportAll(const std::string& recordingId, const Json& summary);

    // The workspace page in the install tree, when it is there.
    std::optional<std::filesystem::path> workspacePage() const;
    std::string workspacePageURL(const std::filesystem::path& page) const;

    // Observers for tests and the shell.
    // "idle", "starting", "recording" or "stopping", as the status tells it.
    std::string state() const { return stateName(state_); }
    const std::string& errorMessage() const { return errorMessage_; }
    // What kind of problem the message tells, for the page to act on
    // ("noAudio", "silent", "captureAccess"), or empty.
    std::string errorCode() const;
    bool hasLibrary() const { return library_ != nullptr; }
    bool isBusy() const { return isBusy_; }
    bool exportRunning() const { return exportControl_ != nullptr; }
    bool exportRequestActive() const { return exportRequestActive_; }
    void setErrorMessage(std::string message) { errorMessage_ = std::move(message); }
    const std::optional<Json>& current() const { return current_; }
    BrowserRecorder& recorder() { return *recorder_; }
    WebView* web() const { return web_.get(); }
    Preferences& preferences() { return preferences_; }

private:
    using Handler = RequestResult (ViewController::*)(const Json& body);
    using Reply = std::function<void(RequestResult)>;
    // Requests that wait for background work or the user.
    using WaitingHandler = void (ViewController::*)(const Json& body, Reply done);

    RecordingLibrary& requireLibrary() const;
    bool clearingGuard() const;
    void loadWorkspacePage();
    void hookUpCapture();
    void startCaptureTask(const std::string& id);
    void captureDidStart(const std::string& id);
    void failStart(const std::exception_ptr& error);
    void endSession();
    void cancelTimers();
    // The recorded program's name, "your browser" while it is not known.
    std::string browserName() const;
    // The title a recording gets unless someone chose one.
    std::string defaultSessionTitle() const;
    void setSessionError(std::string message, std::string code);
    void sourceChanged();
    void runQuitCompletion();

    // Lets work that outlives a turn of the main loop find out whether the
    // controller still lives: made on the main thread, copied anywhere.
    class WhileAlive {
    public:
        WhileAlive(MainLoop* loop, std::weak_ptr<bool> alive) : loop_(loop), alive_(std::move(alive)) {}
        // `task` as a callback for the main thread that does nothing once the
        // controller is gone.
        template <class Task>
        auto operator()(Task task) const {
            return [alive = alive_, task = std::move(task)](auto&&... arguments) mutable {
                if (auto a = alive.lock(); a && *a) task(std::forward<decltype(arguments)>(arguments)...);
            };
        }
        // Runs task on a later turn of the main loop while the controller
        // lives; from any thread.
        void post(std::function<void()> task) const { loop_->post((*this)(std::move(task))); }

    private:
        MainLoop* loop_;
        std::weak_ptr<bool> alive_;
    };
    WhileAlive whileAlive() const { return WhileAlive(env_.loop, alive_); }
    // Runs task on a later turn of the main loop while the controller lives.
    void postToMain(std::function<void()> task) { whileAlive().post(std::move(task)); }
    // Runs job through the environment's runner.
    void runInBackground(std::function<void()> job);

    // Recovery at launch and the disk-space watch of a recording.
    void beginLaunchRecovery();
    void warmLibraryList();
    void finishLaunchRecovery(const AbandonedWork& work);
    void reportUnreadableDocument(const std::string& message);
    bool lowOnDiskSpace(const AudioStats& stats) const;

    // Notifications of the session's and the launch's events.
    void notify(DesktopNotification notification);
    void watchAudio(const AudioStats& stats);
    void notifySessionEnd();
    void notifyRecovery(const RecoveryOutcome& outcome);
    RequestResult handleBindShortcut(const Json& body);
    void connectDesktop();
    std::optional<Json> globalShortcutStatus() const;
    // A recording to open waits until the page has shown that it runs.
    void pageIsListening();
    void showRecordingInPage(const std::string& id);

    RequestResult handleStatus(const Json& body);
    RequestResult handleStart(const Json& body);
    RequestResult handleStop(const Json& body);
    RequestResult handlePreferences(const Json& body);
    void handleList(const Json& body, Reply done);
    // Document requests run on the workers, one at a time per recording in
    // the order they came, and answer on the main loop.
    void onDocument(const std::string& id, std::function<RequestResult()> work, Reply done);
    void handleGet(const Json& body, Reply done);
    void handleUpdate(const Json& body, Reply done);
    void handleDelete(const Json& body, Reply done);
    RequestResult handleSample(const Json& body);
    void handleLibraryStorage(const Json& body, Reply done);
    // Preparing and clearing see the library as the document requests before
    // them leave it, and those after them wait: none writes a document back
    // into a cleared library. They run on the main loop.
    void afterDocuments(std::function<RequestResult()> work, Reply done);
    void handlePrepareLibraryClear(const Json& body, Reply done);
    RequestResult handleCancelLibraryClear(const Json& body);
    void handleClearLibrary(const Json& body, Reply done);
    RequestResult handleSetExportBitrate(const Json& body);
    RequestResult handleSelectDuration(const Json& body);
    RequestResult handlePermissions(const Json& body);
    RequestResult handleUnsupported(const Json& body);
    RequestResult handleExportStatus(const Json& body);
    RequestResult handleCancelExport(const Json& body);
    void handleExport(const Json& body, Reply done);
    void handlePreview(const Json& body, Reply done);
    void startExport(const Json& body, bool preview, Reply done);
    void renderExport(const std::string& id, std::optional<Json> track, const AudioExportFormat& format, bool preview,
                      const std::filesystem::path& destination, Reply done);
    void endExport();
    void handleIdentify(const Json& body, Reply done);
    bool acceptsIdentificationRequest(const std::string& requestId) const;
    // What an identify request names: the recording's audio, the track and
    // the request's own id.
    struct IdentificationRequest {
        std::filesystem::path audio;
        std::optional<Json> track;
        std::string requestId;
    };
    // Reads it from the body, or answers done with why not.
    std::optional<IdentificationRequest> readIdentificationRequest(const Json& body, const Reply& done);
    // The signature of the track and the matcher's answer; the request id is
    // registered with its matcher and removed when done is called.
    void identifyOffline(const std::filesystem::path& audio, std::optional<Json> track, const std::string& requestId,
                         std::shared_ptr<TrackMatcher> matcher, Reply done);
    // Online identification of whole tracks and its settings.
    void handleIdentifyOnline(const Json& body, Reply done);
    void lookUpOnline(const std::filesystem::path& audio, std::optional<Json> track, const std::string& requestId,
                      std::shared_ptr<TrackMatcher> matcher, Reply done);
    void fallBackOffline(const std::filesystem::path& audio, std::optional<Json> track, const std::string& requestId,
                         std::shared_ptr<TrackMatcher> matcher, std::string onlineMessage, Reply done);
    void cancelOnlineLookup(const std::string& requestId);
    RequestResult handleIdentificationSettings(const Json& body);
    RequestResult handleSetIdentificationSettings(const Json& body);
    RequestResult handleCancelIdentification(const Json& body);
    RequestResult handleOpenIdentificationLink(const Json& body);
    void abandonExportRequest(std::string message, const Reply& done, std::string code = {});
    void handleSources(const Json& body, Reply done);
    RequestResult handleSetSource(const Json& body);
    // The saved source choice, or none for the automatic one.
    std::optional<std::string> savedSource() const;

    ViewControllerEnvironment env_;
    Preferences preferences_;
    std::unique_ptr<BrowserRecorder> recorder_;

    // Shared with the export running in the background.
    std::shared_ptr<RecordingLibrary> library_;
    std::unique_ptr<WebView> web_;
    std::optional<Json> current_;
    // Monotonic seconds when the session entered "recording".
    double started_ = 0;
    std::optional<std::int64_t> activeLimit_;
    // The tab the running session records alone, and the browser it was
    // started from, when the toolbar said so.
    std::optional<RecordedTab> recordedTab_;
    std::optional<std::string> startBrowser_;
    MainLoop::TimerId timer_ = 0;
    MainLoop::TimerId meterTimer_ = 0;
    std::function<void()> quitCompletion_;
    std::string publishedLibraryState_;
    // Made at the first delivery; completions may outlive the controller.
    std::shared_ptr<DeliveryReport> deliveryReport_;
    SessionState state_ = SessionState::Idle;
    std::string errorMessage_;
    // The code of the message it was set with; stale once the message changes.
    std::pair<std::string, std::string> errorCode_;
    std::int64_t lastHealthFrames_ = 0;
    // The whole seconds of audio the last health check published.
    std::int64_t publishedSeconds_ = -1;
    // A change the hidden page has not been told of yet.
    bool pageChangePending_ = false;
    // The meter reading the page was last sent, as it draws it, and when.
    std::string pageMeterShown_;
    double pageMeterSent_ = -1e9;
    bool isBusy_ = false;
    std::shared_ptr<ExportCancellation> exportControl_;
    bool exportRequestActive_ = false;
    // Identifications in flight, by the page's request id.
    std::map<std::string, std::shared_ptr<TrackMatcher>> identificationRequests_;
    // Online lookups waiting for the service, by request id: the queue's
    // ticket and the request's reply.
    std::map<std::string, std::pair<OnlineLookupService::Ticket, Reply>> onlineLookups_;

    KeyedQueue documents_;

    std::map<std::string, Handler> handlers_;
    std::map<std::string, WaitingHandler> waitingHandlers_;
    // Lets tasks posted to the loop notice that the controller is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Tracks from the recorded browser's media player (media_following.cpp)
    // and the requests of suggested tracks and pictures (track_requests.cpp).
    void startMediaMarks(const std::string& id);
    void followMediaPlayer(const CaptureApplication& client);
    void stopFollowingMediaPlayer();
    void placeMediaMark(double observedAt, std::function<void(double seconds)> place);
    void mediaMarksChanged();
    // The document with the session's marks, when there are any.
    Json withMediaMarks(Json document) const;
    void handleSuggestTracks(const Json& body, Reply done);
    void handleSetTrackArt(const Json& body, Reply done);
    RequestResult handleArtwork(const Json& body);
    std::unique_ptr<MediaMarks> mediaMarks_;
    std::unique_ptr<MediaPlayerFollowing> mediaFollowing_;

    // Exporting every track of a recording (export_all_requests.cpp).
    struct PendingBatch {
        std::string token;
        std::string id;
        AudioExportFormat format = AudioExportFormat::wav();
        std::filesystem::path folder;
        std::vector<BatchTrack> tracks;
        double prepared = 0;
        // Whether its end is told to the desktop (a finish tells its own).
        bool notices = true;
    };
    void handleExportAll(const Json& body, Reply done);
    void askForExportFolder(PendingBatch batch, Reply done);
    void startBatch(PendingBatch batch, CollisionChoice collisions, Reply done);
    // The answer to files already in the chosen folder.
    std::optional<PendingBatch> pendingBatch_;
    std::shared_ptr<BatchExport> batch_;

    // While the files of an earlier run are being recovered.
    bool recoveryRunning_ = false;
    // The session was stopped because the disk was almost full.
    bool stoppedForDiskSpace_ = false;
    // The session reached its automatic stop.
    bool stoppedByLimit_ = false;
    // Why a stop condition ended the session ("" when none did).
    std::string stopReason_;
    // What the running session was started with.
    SessionPlan plan_;
    StopConditions sessionStops_;
    StopAction sessionFinish_ = StopAction::Keep;
    // The player's last state and, while it is paused or stopped after it
    // played, since when (monotonic seconds).
    bool playerPlayed_ = false;
    std::optional<PlaybackState> playerState_;
    std::optional<double> playerIdleSince_;
    AudioGapWatch silenceStop_;
    void watchPlayback(const MediaPlayerUpdate& update);
    // The stop conditions' check at each health tick; true when one stopped
    // the session.
    bool stopConditionMet(const AudioStats& stats);

    // Splitting and exporting a saved recording by itself
    // (hands_free_finish.cpp): each step goes through the page's own
    // requests, one recording after another.
    struct FinishJob {
        enum Step { Suggest, LookUp, Export };
        std::string id;
        std::string title;
        FinishSettings settings;
        std::string stopReason;
        Step step = Suggest;
        // The tracks "suggest-tracks" gave, the document once they are
        // applied with what it held before, and its tracks as the export
        // takes them.
        Json suggested;
        Json document;
        Json before;
        std::vector<Json> tracks;
        std::size_t lookedUp = 0;
        int identified = 0;
        // Held until the session and the exporter are idle.
        bool waiting = false;
    };
    void connectHandsFree();
    // Scheduled recordings (schedule_requests.cpp).
    void loadSchedules();
    void checkSchedules();
    void armScheduleTimer();
    void startScheduled(const RecordingSchedules::Start& start);
    void reportMissed(const Schedule& schedule, double at, int count, const std::string& reason);
    void keepAutostart();
    // The first health tick of a scheduled session tells the desktop it runs.
    void announceScheduled(const AudioStats& stats);
    Json schedulesReply() const;
    RequestResult handleSchedules(const Json& body);
    RequestResult handleSetSchedule(const Json& body);
    RequestResult handleDeleteSchedule(const Json& body);
    std::unique_ptr<RecordingSchedules> schedules_;
    std::unique_ptr<AutostartEntry> autostart_;
    MainLoop::TimerId scheduleTimer_ = 0;
    // A start that waits for an export to end, within the start's grace.
    std::optional<RecordingSchedules::Start> waitingStart_;
    // What this run found missed, for the page.
    Json missed_ = Json::array();
    std::string autostartProblem_;
    bool scheduleAnnounced_ = false;
    RequestResult handleSetStopConditions(const Json& body);
    RequestResult handleSetWhenStopped(const Json& body);
    void handleChooseFinishFolder(const Json& body, Reply done);
    RequestResult handleOpenExportFolder(const Json& body);
    void queueFinish(const std::string& id, const std::string& stopReason);
    void runFinish();
    // One request of the finish at the front; a refusal ends it, unless
    // `refused` says what to do instead.
    void askForFinish(const std::string& type, Json body, std::function<void(Json)> next,
                      std::function<void()> refused = nullptr);
    // Holds the finish until the session and the exporter are idle.
    void waitToFinish();
    MainLoop::TimerId finishRetry_ = 0;
    void finishSuggested(Json suggestion);
    void finishLookUp();
    void finishExport();
    // "done", "kept" or "failed": the status says so and the desktop is told.
    void finishEnded(const std::string& state, const std::string& title, const std::string& message,
                     Json details = nullptr);
    // Resumes a finish that waits while a session or an export is busy.
    void resumeFinish();
    std::deque<FinishJob> finishQueue_;
    // The last finish's outcome, for the status ("finish").
    std::optional<Json> finishOutcome_;
    // Folders the finishes of this run wrote to, by recording id.
    std::map<std::string, std::filesystem::path> exportFolders_;
    // An export of all tracks into `folder` without asking: names that are
    // taken are kept and the new files numbered.
    void exportAllInto(const Json& body, const std::filesystem::path& folder, Reply done);
    std::optional<PendingBatch> prepareBatch(const Json& body, const Reply& done);
    // When the running session's audio went silent, and came back.
    AudioGapWatch audioGap_;
    bool pageListening_ = false;
    std::string pendingOpen_;
};

}  // namespace karvona
